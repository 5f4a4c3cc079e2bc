// Test doubles for the page's logic: a storage in memory and a core whose every answer the
// test decides, and when.

import type { KeyValueStorage } from "./chat";
import type { AskArgs, Commands } from "./commands";
import type { ChatAnswer, ChatTurn, ImportResult, LmModel, LmStatus, SystemInfo, WikiSummary } from "./types";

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

export type { AskArgs };
