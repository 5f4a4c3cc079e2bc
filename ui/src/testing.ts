// Test doubles for the page's logic: a storage in memory and a core whose every answer the
// test decides, and when.

import type { KeyValueStorage } from "./chat";
import type { AskArgs, Commands } from "./commands";
import type {
  ChatAnswer,
  ChatTurn,
  DocumentEntry,
  ImportResult,
  LmModel,
  LmStatus,
  PassagePreview,
  PreviewPage,
  SavedSettings,
  SearchItem,
  SystemInfo,
  WikiSummary,
} from "./types";

export class MemoryStorage implements KeyValueStorage {
  readonly items = new Map<string, string>();
  writes = 0;
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.writes += 1;
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
  json(key: string): unknown {
    const text = this.items.get(key);
    return text === undefined ? undefined : JSON.parse(text);
  }
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Lets every pending promise callback run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 10; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}

export type Call = { name: keyof Commands; args: unknown[] };

// A core whose methods answer through `answers` (a function per method, returning a value or
// a promise, or throwing); every call is recorded in order.
export function fakeCommands(answers: Partial<{ [K in keyof Commands]: (...args: Parameters<Commands[K]>) => unknown }>) {
  const calls: Call[] = [];
  const defaults: { [K in keyof Commands]: (...args: never[]) => unknown } = {
    systemInfo: () => MACHINE,
    lmStatus: () => OFFLINE,
    listModels: () => [],
    createWiki: () => {
      throw "non previsto";
    },
    latestWiki: () => null,
    listWikis: () => [],
    chatHistory: () => [],
    syncChatHistory: () => null,
    clearChatHistory: () => null,
    importDocuments: () => RESULT,
    cancelImport: () => true,
    ask: () => ANSWER,
    openSource: () => null,
    showInFolder: () => null,
    searchPassages: () => ({ items: [], hasMore: false }),
    listDocuments: () => ({ documents: [] }),
    readNote: () => {
      throw "non previsto";
    },
    wikiIndex: () => ({ markdown: "" }),
    previewPassage: () => TEXT_PREVIEW,
    previewCitation: () => TEXT_PREVIEW,
    previewPage: (_wikiId: number, _documentId: number, page: number) => pdfPage(page),
    syncWiki: () => RESULT,
    watchWiki: () => true,
    removeDocument: (_wikiId: number, documentId: number) => ({ documentId, name: `documento ${documentId}` }),
    rereadDocument: () => RESULT,
    renameWiki: (wikiId: number, name: string) => ({ ...wiki(wikiId), name }),
    deleteWiki: (wikiId: number, files: boolean) => ({ wikiId, filesRemoved: files ? 4 : 0, folderKept: !files }),
    loadSettings: () => NO_SETTINGS,
    saveSettings: () => ({ tokenStore: "keyring" }),
    cancelAnswer: () => true,
    saveChatTranscript: () => null,
  };
  const commands = {} as Commands;
  for (const name of Object.keys(defaults) as (keyof Commands)[]) {
    (commands as unknown as Record<string, unknown>)[name] = async (...args: unknown[]) => {
      calls.push({ name, args });
      const answer = (answers[name] ?? defaults[name]) as (...a: unknown[]) => unknown;
      return answer(...args);
    };
  }
  return { commands, calls, names: () => calls.map((c) => c.name) };
}

export const MACHINE: SystemInfo = {
  os: "Linux",
  osVersion: "12",
  architecture: "x86_64",
  totalMemoryBytes: 8 * 1073741824,
  availableDiskBytes: 500 * 1073741824,
  chip: "Xeon",
};

export const NO_SETTINGS: SavedSettings = { endpoint: null, model: null, token: null, tokenStore: "keyring" };

export const OFFLINE: LmStatus = {
  cliFound: false,
  appFound: true,
  serverReachable: false,
  endpoint: "http://127.0.0.1:1234",
  message: "LM Studio installato; avvia il server locale",
};

export const ONLINE: LmStatus = { ...OFFLINE, serverReachable: true, message: "API REST v1 disponibile" };

export function model(key: string, modelType = "llm"): LmModel {
  return { key, displayName: key, modelType, quantization: "Q4_K_M", params: "8B", sizeBytes: 1, loaded: false };
}

export function wiki(id: number, name = `Wiki ${id}`): WikiSummary {
  return { id, name, language: "Italiano", rootPath: `/srv/wiki/w${id}`, documentCount: 2, chunkCount: 10 };
}

export const ANSWER: ChatAnswer = {
  answer: "Il bilancio chiude in utile [Fonte 1].",
  citations: [{ documentName: "Bilancio.pdf", documentPath: "/d/Bilancio.pdf", page: 3, section: null, excerpt: "utile", wikiPath: null }],
  insufficientSources: false,
};

export const RESULT: ImportResult = {
  imported: 0,
  skipped: 0,
  failed: [],
  chunks: 0,
  items: [],
  notReached: 0,
  interrupted: null,
};

export function answered(id: string): ChatTurn {
  return { id, question: "domanda " + id, answer: { ...ANSWER, answer: "risposta " + id }, error: null, createdAt: "2025-01-01T00:00:0" + id + ".000Z" };
}

export function failedTurn(id: string): ChatTurn {
  return { id, question: "domanda " + id, error: "Risposta non disponibile: provider AI: LM Studio non risponde", createdAt: "2025-01-01T00:00:0" + id + ".000Z" };
}

// Passage `n` of a search: one per document `n % 3`, its text naming the number.
export function searchItem(n: number, extra: Partial<SearchItem> = {}): SearchItem {
  return {
    documentId: n % 3,
    documentName: `doc-${n % 3}.pdf`,
    documentPath: `/d/doc-${n % 3}.pdf`,
    page: n + 1,
    section: null,
    chunkId: 100 + n,
    snippet: `passaggio ${n} sul canone`,
    highlights: [[String(`passaggio ${n} sul `).length, String(`passaggio ${n} sul canone`).length]],
    ...extra,
  };
}

export function documentEntry(id: number, name: string, extra: Partial<DocumentEntry> = {}): DocumentEntry {
  const kind = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "";
  return {
    id,
    name,
    path: `/d/${name}`,
    kind,
    pages: kind === "pdf" ? 3 : null,
    passages: 4,
    importedAt: "2025-03-04 10:20:30",
    status: "presente",
    notePath: `/srv/wiki/w1/sources/source-${id}.md`,
    ...extra,
  };
}

export const TEXT_PREVIEW: PassagePreview = {
  documentId: 5,
  documentName: "nota.md",
  documentPath: "/d/nota.md",
  kind: "md",
  page: null,
  pageCount: null,
  view: "text",
  missing: false,
  message: null,
  blocks: [
    { text: "Scadenze", kind: "heading", passage: false },
    { text: "Il canone si paga entro il 5 del mese.", kind: "paragraph", passage: true },
    { text: "Le spese sono a parte.", kind: "paragraph", passage: false },
  ],
};

export const PDF_PREVIEW: PassagePreview = {
  documentId: 7,
  documentName: "Bilancio.pdf",
  documentPath: "/d/Bilancio.pdf",
  kind: "pdf",
  page: 3,
  pageCount: 5,
  view: "pdf",
  missing: false,
  message: null,
};

export function pdfPage(page: number, words: [number, number, number, number][] = [[0.1, 0.2, 0.5, 0.25]]): PreviewPage {
  return {
    page,
    pageCount: 5,
    width: 595,
    height: 842,
    image: `corvia://app/preview/1/7/${page}.png`,
    words,
    recognized: false,
  };
}

export type { AskArgs };
