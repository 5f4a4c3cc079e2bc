// The one way the page calls the core: a typed method per command, with the argument keys
// the core's command table expects. Every method resolves with the command's JSON result or
// rejects with the core's error message as it arrived.

import { invoke as bridgeInvoke } from "./bridge";
import type {
  ChatAnswer,
  ChatTurn,
  DeletedWiki,
  DocumentEntry,
  ImportResult,
  LmModel,
  LmStatus,
  NoteText,
  PassagePreview,
  PreviewPage,
  Ranking,
  RemovedDocument,
  SavedSettings,
  SearchPage,
  SystemInfo,
  TokenStore,
  WikiSummary,
} from "./types";

export type Invoke = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface AskArgs {
  wikiId: number;
  question: string;
  model: string;
  endpoint: string;
  token: string;
  history: ChatTurn[];
  turnId: string;
  createdAt: string;
  ranking: Ranking;
}

export interface Commands {
  systemInfo(): Promise<SystemInfo>;
  lmStatus(endpoint: string, token: string): Promise<LmStatus>;
  listModels(endpoint: string, token: string): Promise<LmModel[]>;
  createWiki(name: string, language: string, rootPath: string): Promise<WikiSummary>;
  latestWiki(): Promise<WikiSummary | null>;
  listWikis(): Promise<WikiSummary[]>;
  chatHistory(wikiId: number): Promise<ChatTurn[]>;
  syncChatHistory(wikiId: number, turns: ChatTurn[]): Promise<null>;
  clearChatHistory(wikiId: number): Promise<null>;
  importDocuments(wikiId: number, paths: string[]): Promise<ImportResult>;
  // Asks the imports running into the wiki to stop at their next file; true when one ran.
  // It answers at once: the import itself then returns its report so far.
  cancelImport(wikiId: number): Promise<boolean>;
  ask(args: AskArgs): Promise<ChatAnswer>;
  openSource(path: string): Promise<null>;
  // Opens the file manager on the folder that holds `path`, the file selected.
  showInFolder(path: string): Promise<null>;
  // The passages of a wiki that hold the words of `query`, best first, `limit` from `offset`.
  searchPassages(wikiId: number, query: string, offset: number, limit: number): Promise<SearchPage>;
  listDocuments(wikiId: number): Promise<{ documents: DocumentEntry[] }>;
  readNote(wikiId: number, documentId: number): Promise<NoteText>;
  wikiIndex(wikiId: number): Promise<{ markdown: string }>;
  previewPassage(wikiId: number, chunkId: number): Promise<PassagePreview>;
  // A citation stored with an answer names its document, page and excerpt but no passage:
  // the core finds the passage by them.
  previewCitation(wikiId: number, documentPath: string, page: number | null, excerpt: string): Promise<PassagePreview>;
  previewPage(wikiId: number, documentId: number, page: number, chunkId: number | null): Promise<PreviewPage>;
  // Brings the wiki in line with its remembered folders and files; the reply is an import's
  // report with the sync's own statuses and counters. Stopped by `cancelImport` as an import.
  syncWiki(wikiId: number): Promise<ImportResult>;
  // The window watches the folders of this wiki (null: of none) and sends "sync-report".
  watchWiki(wikiId: number | null): Promise<boolean>;
  removeDocument(wikiId: number, documentId: number): Promise<RemovedDocument>;
  // One document read again even when its file has not changed; an import's report.
  rereadDocument(wikiId: number, documentId: number): Promise<ImportResult>;
  renameWiki(wikiId: number, name: string): Promise<WikiSummary>;
  // `files`: also the files the wiki itself wrote in its folder; never the person's own.
  deleteWiki(wikiId: number, files: boolean): Promise<DeletedWiki>;
  loadSettings(): Promise<SavedSettings>;
  saveSettings(endpoint: string, model: string | null, token: string): Promise<{ tokenStore: TokenStore }>;
  // Stops the answer being written for the turn; true when one was running. The question
  // itself then fails with «Risposta interrotta.».
  cancelAnswer(turnId: string): Promise<boolean>;
  // The save dialog, then the stored conversation written as Markdown; null when cancelled.
  saveChatTranscript(wikiId: number): Promise<{ path: string } | null>;
}

// The token field is optional for the user; the core reads an empty token as a header to
// send, so "no token" travels as null.
export function tokenArg(token: string): string | null {
  return token === "" ? null : token;
}

export function createCommands(invoke: Invoke = bridgeInvoke): Commands {
  const call = <T,>(name: string, args?: Record<string, unknown>) => invoke(name, args) as Promise<T>;
  return {
    systemInfo: () => call("system_info"),
    lmStatus: (endpoint, token) => call("lm_status", { endpoint, token: tokenArg(token) }),
    listModels: (endpoint, token) => call("list_models", { endpoint, token: tokenArg(token) }),
    createWiki: (name, language, rootPath) => call("create_wiki", { name, language, rootPath }),
    latestWiki: () => call("latest_wiki"),
    listWikis: () => call("list_wikis"),
    chatHistory: (wikiId) => call("chat_history", { wikiId }),
    syncChatHistory: (wikiId, turns) => call("sync_chat_history", { wikiId, turns }),
    clearChatHistory: (wikiId) => call("clear_chat_history", { wikiId }),
    importDocuments: (wikiId, paths) => call("import_documents", { wikiId, paths }),
    cancelImport: (wikiId) => call("cancel_import", { wikiId }),
    ask: (a) =>
      call("ask_wiki", {
        wikiId: a.wikiId,
        question: a.question,
        model: a.model,
        endpoint: a.endpoint,
        token: tokenArg(a.token),
        history: a.history,
        turnId: a.turnId,
        createdAt: a.createdAt,
        ranking: a.ranking,
      }),
    openSource: (path) => call("open_source", { path }),
    showInFolder: (path) => call("show_in_folder", { path }),
    searchPassages: (wikiId, query, offset, limit) => call("search_passages", { wikiId, query, offset, limit }),
    listDocuments: (wikiId) => call("list_documents", { wikiId }),
    readNote: (wikiId, documentId) => call("read_note", { wikiId, documentId }),
    wikiIndex: (wikiId) => call("wiki_index", { wikiId }),
    previewPassage: (wikiId, chunkId) => call("preview_passage", { wikiId, chunkId }),
    previewCitation: (wikiId, documentPath, page, excerpt) =>
      call("preview_citation", { wikiId, documentPath, page, excerpt }),
    previewPage: (wikiId, documentId, page, chunkId) => call("preview_page", { wikiId, documentId, page, chunkId }),
    syncWiki: (wikiId) => call("sync_wiki", { wikiId }),
    watchWiki: (wikiId) => call("watch_wiki", { wikiId }),
    removeDocument: (wikiId, documentId) => call("remove_document", { wikiId, documentId }),
    rereadDocument: (wikiId, documentId) => call("reread_document", { wikiId, documentId }),
    renameWiki: (wikiId, name) => call("rename_wiki", { wikiId, name }),
    deleteWiki: (wikiId, files) => call("delete_wiki", { wikiId, files }),
    loadSettings: () => call("load_settings", {}),
    saveSettings: (endpoint, model, token) => call("save_settings", { endpoint, model, token: tokenArg(token) }),
    cancelAnswer: (turnId) => call("cancel_answer", { turnId }),
    saveChatTranscript: (wikiId) => call("save_chat_transcript", { wikiId }),
  };
}
