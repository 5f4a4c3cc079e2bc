// The records the page exchanges with the core, in the JSON form the commands use.

export interface WikiSummary {
  id: number;
  name: string;
  language: string;
  rootPath: string;
  documentCount: number;
  chunkCount: number;
}

export interface Citation {
  documentName: string;
  documentPath: string;
  page?: number | null;
  section?: string | null;
  excerpt: string;
  wikiPath?: string | null;
}

export interface ChatAnswer {
  answer: string;
  citations: Citation[];
  insufficientSources: boolean;
}

// A turn as the page holds it: pending (no answer, no error), answered or failed. Turns
// from the core carry all five keys with null for what is absent; turns made here carry
// only the keys they have.
// How the core finds a question's passages: "italian" (its default) reduces Italian words to
// their stems and corrects misspelt ones; "classic" searches the exact words, as the first
// versions did («Ricerca esatta (classica)»).
export type Ranking = "italian" | "classic";

export interface ChatTurn {
  id: string;
  question: string;
  answer?: ChatAnswer | null;
  error?: string | null;
  createdAt: string;
  // The person stopped the answer («Interrompi»): kept on screen and in the local copy as a
  // question without an answer; the core stores nothing for it.
  stopped?: boolean;
}

// The core's "import-progress" event. The first four keys are all an older core sends;
// a newer one adds the rest (its work in its own unit, which may grow as files reveal their
// pages; the counts of the wiki after the last stored file).
export interface ImportProgress {
  phase: string;
  processed: number;
  total: number;
  currentFile: string;
  wikiId?: number;
  filesDone?: number;
  filesTotal?: number;
  workDone?: number;
  workTotal?: number;
  currentPage?: number | null;
  currentPages?: number | null;
  documentCount?: number;
  chunkCount?: number;
}

export interface ImportItem {
  name: string;
  status: string;
  message: string;
}

export interface ImportResult {
  imported: number;
  skipped: number;
  failed: string[];
  chunks: number;
  items: ImportItem[];
  // Files found but not handled because the import ended early.
  notReached: number;
  // Why it ended early (the core's Italian text: the person's stop, a full disk, the wiki's
  // database failing); null when every file was handled. What was stored before stays.
  interrupted: string | null;
  // A sync's reply adds these (an import's has none): documents whose file was deleted, files
  // found at a new path, remembered folders or files that could not be reached at all.
  removed?: number;
  moved?: number;
  unreachable?: number;
}

// The core's "sync-report" event: the watch of the wiki's folders ran a sync that changed
// something.
export interface SyncReport {
  wikiId: number;
  report: ImportResult;
}

// Where the token lives: the desktop keyring, or (no keyring answering) the core's memory
// until the application closes.
export type TokenStore = "keyring" | "memoria";

// What `load_settings` gives: null for what was never saved.
export interface SavedSettings {
  endpoint: string | null;
  model: string | null;
  token: string | null;
  tokenStore: TokenStore;
}

export interface RemovedDocument {
  documentId: number;
  name: string;
}

export interface DeletedWiki {
  wikiId: number;
  filesRemoved: number;
  folderKept: boolean;
}

export interface LmStatus {
  cliFound: boolean;
  appFound: boolean;
  serverReachable: boolean;
  endpoint: string;
  message: string;
}

export interface LmModel {
  key: string;
  displayName: string;
  modelType: string;
  quantization: string | null;
  params: string | null;
  sizeBytes: number;
  loaded: boolean;
}

export interface SystemInfo {
  os: string;
  osVersion: string;
  architecture: string;
  totalMemoryBytes: number;
  availableDiskBytes: number;
  chip: string;
}

// One passage found by `search_passages`. `highlights` are [start, end) pairs of code-point
// offsets into `snippet` (not UTF-16 indices: see highlightParts).
export interface SearchItem {
  documentId: number;
  documentName: string;
  documentPath: string;
  page: number | null;
  section: string | null;
  chunkId: number;
  snippet: string;
  highlights: [number, number][];
}

export interface SearchPage {
  items: SearchItem[];
  hasMore: boolean;
}

// A row of `list_documents`: "presente" when the file is still where it was imported from.
export interface DocumentEntry {
  id: number;
  name: string;
  path: string;
  kind: string;
  pages: number | null;
  passages: number;
  importedAt: string;
  status: "presente" | "mancante" | string;
  notePath: string;
}

export interface NoteText {
  name: string;
  path: string;
  markdown: string;
}

export interface PreviewBlock {
  text: string;
  kind: "heading" | "paragraph" | "table-row" | "page" | string;
  passage: boolean;
}

// What `preview_passage` and `preview_citation` give for one passage. A PDF ("pdf") is shown
// by its pages (`preview_page`); everything else ("text") by the blocks of its source note.
export interface PassagePreview {
  documentId: number;
  documentName: string;
  documentPath: string;
  kind: string;
  page: number | null;
  pageCount: number | null;
  view: "pdf" | "text";
  missing: boolean;
  message: string | null;
  blocks?: PreviewBlock[];
  // The passage the core found for a citation, when it says which (a citation stored with
  // an answer has no passage id of its own).
  chunkId?: number | null;
}

// One PDF page: the image served by the window's own scheme, and the boxes to highlight in
// fractions of the page's width and height from its top-left corner.
export interface PreviewPage {
  page: number;
  pageCount: number;
  width: number;
  height: number;
  image: string;
  words: [number, number, number, number][];
  recognized: boolean;
}
