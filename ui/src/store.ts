// The page's state and everything it does with the core. The components only read the
// state and call these actions, so the rules (what is called, with what, in which order,
// and what a late answer may still change) are tested here without a browser.

import { errorText, type DialogAnswer, type OpenDialogOptions } from "./bridge";
import {
  type KeyValueStorage,
  makeCreatedAt,
  makeTurnId,
  mergeTurns,
  readLocalCopy,
  recentHistory,
  removeLocalCopy,
  settleTurn,
  writeLocalCopy,
} from "./chat";
import type { Commands } from "./commands";
import { type ImportSource, importNotice, parentFolder } from "./format";
import { type ProgressTrack, advanceTrack, readProgress, startTrack } from "./progress";
import { readRanking, writeRanking } from "./settings";
import type { DocumentColumn, DocumentSort } from "./sources";
import type {
  ChatTurn,
  Citation,
  DocumentEntry,
  ImportProgress,
  ImportResult,
  LmModel,
  LmStatus,
  PassagePreview,
  PreviewPage,
  Ranking,
  SearchItem,
  SystemInfo,
  WikiSummary,
} from "./types";

export type Step = 0 | 1 | 2 | 3 | 4;
export const STEP_LABELS = ["Privacy", "Sistema", "Modello", "Crea Wiki", "Workspace"] as const;

export interface UiState {
  step: Step;
  machineInfo: SystemInfo;
  serverStatus: LmStatus;
  models: LmModel[];
  endpoint: string;
  token: string;
  selectedModel: string;
  // How questions search the sources; «Ricerca esatta (classica)» is "classic". Kept in
  // local storage, read back at start.
  ranking: Ranking;
  wikiName: string;
  wikiLanguage: string;
  storageFolder: string;
  activeWiki: WikiSummary | null;
  wikis: WikiSummary[];
  draft: string;
  turns: ChatTurn[];
  historyWikiId: number | null;
  asking: boolean;
  chatStage: string | null;
  busy: boolean;
  // The imports by the wiki they write into: running ones, and ended ones whose report is
  // still to be shown or is on screen. Only its own wiki shows an import and is locked by it.
  imports: Readonly<Record<number, WikiImport>>;
  notice: string;
  // The tab of the workspace's card: the conversation, the wiki as it is on disk, the
  // passages found without a model.
  tab: Tab;
  search: SearchState;
  library: LibraryState;
  // The passage shown beside the card; null when the panel is closed.
  preview: PreviewState | null;
}

export type Tab = "ibrida" | "wiki" | "fonti";
export const TAB_LABELS: Record<Tab, string> = { ibrida: "Ibrida", wiki: "Wiki", fonti: "Fonti originali" };

// Passages asked for at once, and by each «more» (on scroll).
export const SEARCH_PAGE = 20;

export interface SearchState {
  // As typed.
  query: string;
  // The query whose results `items` holds (trimmed); "" when none is shown.
  shown: string;
  items: SearchItem[];
  hasMore: boolean;
  // Where the next page starts among the core's results (duplicates dropped from `items`
  // still count there).
  nextOffset: number;
  // "loading": a newer query is on its way (the older results stay on screen meanwhile).
  status: "idle" | "loading" | "done" | "error";
  loadingMore: boolean;
  error: string | null;
}

export interface LibraryState {
  wikiId: number | null;
  index: { status: "loading" | "done" | "error"; markdown: string; error: string | null };
  documents: { status: "loading" | "done" | "error"; list: DocumentEntry[]; error: string | null };
  filter: string;
  sort: DocumentSort;
  note: NoteState | null;
}

export interface NoteState {
  document: DocumentEntry;
  status: "loading" | "done" | "error";
  markdown: string;
  error: string | null;
}

export interface PreviewState {
  status: "loading" | "done" | "error";
  error: string | null;
  // What was clicked, named while the passage loads.
  title: string;
  passage: PassagePreview | null;
  // The passage whose words the pages highlight, when known.
  chunkId: number | null;
  // For a PDF: the page asked for last, and the page on screen (it stays until the next one
  // has come).
  pageNumber: number | null;
  page: PreviewPage | null;
  pageStatus: "idle" | "loading" | "done" | "error";
  pageError: string | null;
  zoom: number;
}

// The zoom steps of a PDF page, 1 being the panel's width.
export const ZOOM_STEPS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3] as const;

export function emptySearch(): SearchState {
  return { query: "", shown: "", items: [], hasMore: false, nextOffset: 0, status: "idle", loadingMore: false, error: null };
}

export function emptyLibrary(wikiId: number | null = null): LibraryState {
  return {
    wikiId,
    index: { status: "loading", markdown: "", error: null },
    documents: { status: "loading", list: [], error: null },
    filter: "",
    sort: { column: "name", descending: false },
    note: null,
  };
}

export interface WikiImport {
  wikiId: number;
  wikiName: string;
  running: boolean;
  // «Interrompi» was pressed: the import ends at its next file and returns its report.
  stopping: boolean;
  // What the import was given, for the report's advice on completing it.
  source: ImportSource;
  track: ProgressTrack;
  result: ImportResult | null;
  // The report has been on screen: choosing a wiki again puts it away.
  seen: boolean;
}

export function importOf(state: UiState, wikiId: number | null | undefined): WikiImport | null {
  return wikiId === null || wikiId === undefined ? null : (state.imports[wikiId] ?? null);
}

// Whether the wiki shown is the one an import is writing into: its chat and import buttons
// wait; every other wiki stays usable.
export function importingHere(state: UiState): boolean {
  return importOf(state, state.activeWiki?.id)?.running ?? false;
}

export const DEFAULT_ENDPOINT = "http://127.0.0.1:1234";
export const PREVIEW_MESSAGE = "Anteprima interfaccia: apri l’app desktop per la diagnostica completa";

export const INITIAL_MACHINE: SystemInfo = {
  os: "macOS",
  osVersion: "—",
  architecture: "Apple Silicon",
  totalMemoryBytes: 17179869184,
  availableDiskBytes: 0,
  chip: "Apple Silicon",
};

export const INITIAL_SERVER: LmStatus = {
  cliFound: false,
  appFound: false,
  serverReachable: false,
  endpoint: DEFAULT_ENDPOINT,
  message: "Verifica in corso…",
};

export function initialState(): UiState {
  return {
    step: 0,
    machineInfo: INITIAL_MACHINE,
    serverStatus: INITIAL_SERVER,
    models: [],
    endpoint: DEFAULT_ENDPOINT,
    token: "",
    selectedModel: "",
    ranking: "italian",
    wikiName: "La mia Wiki",
    wikiLanguage: "Italiano",
    storageFolder: "",
    activeWiki: null,
    wikis: [],
    draft: "",
    turns: [],
    historyWikiId: null,
    asking: false,
    chatStage: null,
    busy: false,
    imports: {},
    notice: "",
    tab: "ibrida",
    search: emptySearch(),
    library: emptyLibrary(),
    preview: null,
  };
}

export const DOCUMENT_EXTENSIONS = [
  "pdf", "txt", "md", "markdown", "csv", "tsv", "xls", "xlsx", "xlsm", "xlsb", "ods",
  "docx", "docm", "dotx", "odt", "ott", "pptx", "odp",
  // web pages and e-books
  "html", "htm", "xhtml", "epub",
  // older Word documents, RTF and mail
  "doc", "dot", "rtf", "eml", "mbox",
];

export interface StoreDeps {
  commands: Commands | null; // null: the page runs outside the application (preview)
  openDialog: (options: OpenDialogOptions) => Promise<DialogAnswer>;
  storage: KeyValueStorage | null;
  now?: () => number;
  random?: () => number;
  // Runs a job once the screen shows the change that asked for it. Writing the local copy
  // of a long conversation (the whole list as JSON) takes milliseconds the first frame after
  // a question or an answer should not wait for; without it the copy is written at once.
  later?: (job: () => void) => void;
}

// Keys whose change may make the local copy out of date; and the wiki shown, when another
// one is (its counts change with every event of an import and leave the copy alone: writing
// a long conversation for each of them would cost the page its frames).
const COPY_KEYS: (keyof UiState)[] = ["turns", "asking", "historyWikiId"];

export class Store {
  state: UiState = initialState();
  private readonly listeners = new Set<() => void>();
  private readonly commands: Commands | null;
  private readonly deps: StoreDeps;
  // Each load of a conversation takes a number; only the latest may change `turns`.
  private loadNumber = 0;
  // Local copies the page must not overwrite with what it shows: after a failed load or
  // sync the screen is empty while the copy may hold turns the core does not. While a wiki
  // is here, what is written for it is that copy followed by the turns added since; an
  // unreadable copy (null) is left exactly as it is.
  private readonly keptCopies = new Map<number, ChatTurn[] | null>();
  // Wikis whose core held nothing while the move of their local copy into it failed. The
  // move is tried again before the next question: otherwise the core would store that
  // question alone, and from the next start on its list would win over the copy.
  private readonly unsynced = new Set<number>();
  // Local copies to write, the latest list of each wiki, taken when it changed: a write that
  // waits must not pick up the conversation of the wiki shown by then.
  private readonly pendingCopies = new Map<number, ChatTurn[]>();
  private flushQueued = false;
  // The running imports' wikis in the order they started. An event of an older core names
  // no wiki: it belongs to the import started last.
  private readonly importOrder: number[] = [];
  // Each query typed takes a number; only the latest one's replies change the results. At
  // most one first page is asked of the core at a time: keys typed meanwhile leave only
  // their last query waiting, sent when the one out answers.
  private searchSerial = 0;
  private searchOut = false;
  private searchWaiting: { serial: number; wikiId: number; query: string } | null = null;
  // Likewise for the wiki tab's loads, the note opened and the preview's passage and page.
  private librarySerial = 0;
  private noteSerial = 0;
  private previewSerial = 0;
  private pageSerial = 0;

  constructor(deps: StoreDeps) {
    this.deps = deps;
    this.commands = deps.commands;
    this.state = { ...this.state, ranking: readRanking(deps.storage) };
  }

  get preview(): boolean {
    return this.commands === null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  set(patch: Partial<UiState>): void {
    const before = this.state;
    this.state = { ...before, ...patch };
    const beforeId = before.activeWiki?.id ?? null;
    const afterId = this.state.activeWiki?.id ?? null;
    if (COPY_KEYS.some((k) => k in patch) || afterId !== beforeId) this.keepLocalCopy();
    for (const listener of [...this.listeners]) listener();
    if (afterId !== null && afterId !== beforeId) {
      void this.loadConversation(afterId);
      this.wikiChanged(afterId);
    }
  }

  // Another wiki: what the tabs and the preview showed belonged to the one before.
  private wikiChanged(wikiId: number): void {
    this.previewSerial += 1;
    this.noteSerial += 1;
    const query = this.state.search.query;
    this.set({ preview: null, library: emptyLibrary(wikiId), search: { ...emptySearch(), query } });
    if (this.state.tab === "wiki") this.loadLibrary();
    if (query.trim() !== "") this.runSearch(query);
    else this.searchSerial += 1;
  }

  // --- start-up and events -------------------------------------------------------------

  start(): void {
    void this.runDiagnostics();
    const commands = this.commands;
    if (!commands) return;
    Promise.all([commands.latestWiki(), commands.listWikis()]).then(
      ([latest, list]) => {
        this.set({ wikis: list });
        if (latest) this.selectWiki(latest);
      },
      (error) => this.set({ notice: "Ripristino della Wiki non riuscito: " + errorText(error) }),
    );
  }

  // An event goes to its wiki's import. One that arrives after its import has answered
  // changes nothing: the next import would otherwise start from the last one's figures.
  onImportProgress = (payload: ImportProgress): void => {
    const reading = readProgress(payload);
    const id = reading.wikiId ?? this.importOrder.at(-1) ?? null;
    const entry = importOf(this.state, id);
    if (id === null || !entry?.running) return;
    const track = advanceTrack(entry.track, reading, this.now());
    const patch: Partial<UiState> = { imports: { ...this.state.imports, [id]: { ...entry, track } } };
    // The wiki's counts grow as its files land, in the library and in its header.
    if (reading.documentCount !== null && reading.chunkCount !== null) {
      Object.assign(patch, this.countsPatch(id, reading.documentCount, reading.chunkCount));
    }
    this.set(patch);
  };
  onChatProgress = (payload: string): void => this.set({ chatStage: payload });

  // --- setup ---------------------------------------------------------------------------

  async runDiagnostics(): Promise<void> {
    this.set({ busy: true, notice: "" });
    const commands = this.commands;
    if (!commands) {
      this.set({ serverStatus: { ...INITIAL_SERVER, message: PREVIEW_MESSAGE }, busy: false });
      return;
    }
    const { endpoint, token } = this.state;
    try {
      const [machineInfo, serverStatus] = await Promise.all([commands.systemInfo(), commands.lmStatus(endpoint, token)]);
      this.set({ machineInfo, serverStatus });
      if (serverStatus.serverReachable) {
        const models = await commands.listModels(endpoint, token);
        const first = models.find((m) => m.modelType === "llm");
        this.set(first ? { models, selectedModel: first.key } : { models });
      } else {
        this.set({ models: [] });
      }
    } catch (error) {
      this.set({ notice: "Diagnostica non disponibile: " + errorText(error) });
    }
    this.set({ busy: false });
  }

  // «Ricerca esatta (classica)»: the next questions search with this ranking, and the
  // choice is kept for the next start.
  setRanking(ranking: Ranking): void {
    writeRanking(this.deps.storage, ranking);
    this.set({ ranking });
  }

  goToStep(step: Step): void {
    // Later steps are reached by the buttons of the steps before them, not by the list.
    if (step > this.state.step) return;
    this.set({ step });
  }

  // --- wikis ---------------------------------------------------------------------------

  selectWiki(wiki: WikiSummary): void {
    // A report already seen is put away; one that ended while its wiki was not shown is
    // shown now, on its wiki.
    const imports: Record<number, WikiImport> = {};
    for (const entry of Object.values(this.state.imports)) {
      if (!entry.running && entry.seen) continue;
      imports[entry.wikiId] = entry.wikiId === wiki.id && !entry.running ? { ...entry, seen: true } : entry;
    }
    // The library's entry carries the counts an import may have grown since it was read.
    const listed = this.state.wikis.find((w) => w.id === wiki.id);
    const shown =
      listed && (listed.documentCount !== wiki.documentCount || listed.chunkCount !== wiki.chunkCount)
        ? { ...wiki, documentCount: listed.documentCount, chunkCount: listed.chunkCount }
        : wiki;
    this.set({
      activeWiki: shown,
      wikiName: wiki.name,
      wikiLanguage: wiki.language,
      storageFolder: wiki.rootPath,
      imports,
      step: 4,
    });
  }

  startNewWiki(): void {
    const active = this.state.activeWiki;
    this.set({
      wikiName: "Nuova Wiki",
      wikiLanguage: "Italiano",
      storageFolder: active ? parentFolder(active.rootPath) : "",
      step: 3,
    });
  }

  async pickStorageFolder(): Promise<void> {
    const answer = await this.dialog({ directory: true, multiple: false, title: "Dove salvare la Wiki" });
    if (typeof answer === "string") this.set({ storageFolder: answer });
  }

  async submitNewWiki(): Promise<void> {
    const name = this.state.wikiName.trim();
    if (name === "" || this.state.storageFolder === "") {
      this.set({ notice: "Inserisci un nome e scegli una cartella di conservazione." });
      return;
    }
    const commands = this.commands;
    if (!commands) return;
    this.set({ busy: true });
    try {
      const wiki = await commands.createWiki(name, this.state.wikiLanguage, this.state.storageFolder);
      this.selectWiki(wiki);
      this.set({ wikis: await commands.listWikis() });
      this.set({ notice: "Wiki creata. Ora puoi importare le prime fonti." });
    } catch (error) {
      this.set({ notice: "Creazione non riuscita: " + errorText(error) });
    }
    this.set({ busy: false });
  }

  // --- import --------------------------------------------------------------------------

  private importStartFolder(): string | undefined {
    const active = this.state.activeWiki;
    return active ? parentFolder(active.rootPath) : undefined;
  }

  async pickDocuments(): Promise<void> {
    const answer = await this.dialog({
      directory: false,
      multiple: true,
      title: "Scegli i documenti",
      filters: [{ name: "Documenti", extensions: DOCUMENT_EXTENSIONS }],
      defaultPath: this.importStartFolder(),
      canCreateDirectories: false,
    });
    const paths = typeof answer === "string" ? [answer] : Array.isArray(answer) ? answer : [];
    await this.importPaths(paths, "documents");
  }

  async pickImportFolder(): Promise<void> {
    const answer = await this.dialog({
      directory: true,
      multiple: false,
      title: "Scegli una cartella da importare",
      defaultPath: this.importStartFolder(),
      canCreateDirectories: false,
    });
    if (typeof answer === "string") await this.importPaths([answer], "folder");
  }

  async importPaths(paths: string[], source: ImportSource = "documents"): Promise<void> {
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    if (!wiki || paths.length === 0 || !commands) return;
    const id = wiki.id;
    // One import at a time per wiki; other wikis may run their own.
    if (importOf(this.state, id)?.running) return;
    this.importOrder.push(id);
    const start = { documentCount: wiki.documentCount, chunkCount: wiki.chunkCount };
    this.set({
      imports: {
        ...this.state.imports,
        [id]: {
          wikiId: id,
          wikiName: wiki.name,
          running: true,
          stopping: false,
          source,
          track: startTrack(this.now(), id),
          result: null,
          seen: false,
        },
      },
      notice: "Importazione e indicizzazione in corso… Le cartelle grandi possono richiedere alcuni minuti.",
    });
    let result: ImportResult | null = null;
    let failure = "";
    try {
      result = await commands.importDocuments(id, paths);
    } catch (error) {
      failure = errorText(error);
    }
    this.importOrder.splice(this.importOrder.indexOf(id), 1);
    const entry = importOf(this.state, id);
    const here = this.state.step === 4 && this.state.activeWiki?.id === id;
    // Told on the wiki itself; elsewhere the notice names it.
    const where = here ? "" : `Wiki «${wiki.name}»: `;
    const imports = { ...this.state.imports };
    delete imports[id];
    if (result === null || entry === null) {
      this.set({ imports, notice: where + "Importazione non riuscita: " + failure });
      return;
    }
    // The counts of the last event are the wiki's own after its last stored file; an older
    // core sends none, and the report's figures are added to the counts at the start.
    const last = entry.track.reading;
    const counts =
      last.documentCount !== null && last.chunkCount !== null
        ? { documentCount: last.documentCount, chunkCount: last.chunkCount }
        : { documentCount: start.documentCount + result.imported, chunkCount: start.chunkCount + result.chunks };
    imports[id] = { ...entry, running: false, stopping: false, result, seen: here };
    this.set({
      imports,
      ...this.countsPatch(id, counts.documentCount, counts.chunkCount),
      notice: where + importNotice(result),
    });
  }

  // The counts of wiki `id` in the library and, when it is the one shown, in its header.
  private countsPatch(id: number, documentCount: number, chunkCount: number): Partial<UiState> {
    const patch: Partial<UiState> = {};
    const counted = (entry: WikiSummary): WikiSummary =>
      entry.documentCount === documentCount && entry.chunkCount === chunkCount
        ? entry
        : { ...entry, documentCount, chunkCount };
    const { wikis, activeWiki } = this.state;
    if (wikis.some((w) => w.id === id && counted(w) !== w)) {
      patch.wikis = wikis.map((w) => (w.id === id ? counted(w) : w));
    }
    if (activeWiki?.id === id && counted(activeWiki) !== activeWiki) patch.activeWiki = counted(activeWiki);
    return patch;
  }

  // «Interrompi»: asks the running import of a wiki (the one shown unless told) to stop at
  // its next file. Its panel says it is stopping until the import answers with what it
  // stored; the answer of the stop request itself comes at once and changes nothing (false
  // only means the import was already ending).
  async stopImport(wikiId: number | undefined = this.state.activeWiki?.id): Promise<void> {
    const entry = importOf(this.state, wikiId);
    const commands = this.commands;
    if (!entry || !entry.running || entry.stopping || !commands) return;
    const id = entry.wikiId;
    this.setImport(id, { stopping: true });
    this.set({
      notice: "Interruzione in corso… L’importazione si ferma al prossimo file; quanto già salvato resta nella Wiki.",
    });
    try {
      await commands.cancelImport(id);
    } catch (error) {
      // Still running: the button comes back so that the person may try again.
      if (importOf(this.state, id)?.running) {
        this.setImport(id, { stopping: false });
        this.set({ notice: "Interruzione non riuscita: " + errorText(error) });
      }
    }
  }

  private setImport(id: number, patch: Partial<WikiImport>): void {
    const entry = importOf(this.state, id);
    if (entry) this.set({ imports: { ...this.state.imports, [id]: { ...entry, ...patch } } });
  }

  // --- chat ----------------------------------------------------------------------------

  async loadConversation(wikiId: number): Promise<void> {
    const commands = this.commands;
    if (!commands) return;
    const number = ++this.loadNumber;
    this.unsynced.delete(wikiId);
    // A load that another one has overtaken (the wiki changed again) changes nothing.
    const current = () => number === this.loadNumber && this.state.activeWiki?.id === wikiId;
    let fromCore: ChatTurn[];
    try {
      fromCore = await commands.chatHistory(wikiId);
    } catch (error) {
      if (!current()) return;
      this.keepCopyOf(wikiId);
      this.set({
        turns: [],
        historyWikiId: wikiId,
        notice: "Cronologia della Wiki non disponibile: " + errorText(error),
      });
      return;
    }
    if (!current()) return;
    if (fromCore.length > 0) {
      this.keptCopies.delete(wikiId);
      this.set({ turns: fromCore, historyWikiId: wikiId });
      return;
    }
    const copy = this.readCopy(wikiId);
    if (copy.kind === "list" && copy.turns.length > 0) {
      try {
        await commands.syncChatHistory(wikiId, copy.turns);
      } catch {
        if (!current()) return;
        this.keptCopies.set(wikiId, copy.turns);
        this.unsynced.add(wikiId);
        this.set({ turns: [], historyWikiId: wikiId });
        return;
      }
      if (!current()) return;
      this.keptCopies.delete(wikiId);
      this.set({ turns: copy.turns, historyWikiId: wikiId });
      return;
    }
    if (copy.kind === "unreadable") this.keptCopies.set(wikiId, null);
    else this.keptCopies.delete(wikiId);
    this.set({ turns: [], historyWikiId: wikiId });
  }

  private keepCopyOf(wikiId: number): void {
    const copy = this.readCopy(wikiId);
    if (copy.kind === "list") this.keptCopies.set(wikiId, copy.turns);
    else if (copy.kind === "unreadable") this.keptCopies.set(wikiId, null);
    else this.keptCopies.delete(wikiId);
  }

  // The local copy as written last, pending writes included.
  private readCopy(wikiId: number) {
    this.flushLocalCopies();
    return readLocalCopy(this.deps.storage, wikiId);
  }

  // Writes every local copy still waiting. The page calls it when it is hidden or closed, so
  // that a copy is never lost to a write that was still to come.
  flushLocalCopies(): void {
    const pending = [...this.pendingCopies];
    this.pendingCopies.clear();
    for (const [id, turns] of pending) writeLocalCopy(this.deps.storage, id, turns);
  }

  private writeCopy(id: number, turns: ChatTurn[]): void {
    const later = this.deps.later;
    if (!later) {
      writeLocalCopy(this.deps.storage, id, turns);
      return;
    }
    this.pendingCopies.set(id, turns);
    if (this.flushQueued) return;
    this.flushQueued = true;
    later(() => {
      this.flushQueued = false;
      this.flushLocalCopies();
    });
  }

  private keepLocalCopy(): void {
    const { activeWiki, historyWikiId, turns } = this.state;
    // While another wiki's conversation is still loading, `turns` is not this wiki's.
    if (!activeWiki || historyWikiId !== activeWiki.id) return;
    const id = activeWiki.id;
    if (this.keptCopies.has(id)) {
      const kept = this.keptCopies.get(id);
      if (kept === null || kept === undefined) return;
      this.writeCopy(id, mergeTurns(kept, turns));
      return;
    }
    this.writeCopy(id, turns);
  }

  setDraft(draft: string): void {
    this.set({ draft });
  }

  canSend(): boolean {
    const s = this.state;
    return (
      !s.busy &&
      !importingHere(s) &&
      !s.asking &&
      s.draft.trim() !== "" &&
      s.activeWiki !== null &&
      s.historyWikiId === s.activeWiki.id
    );
  }

  async sendQuestion(): Promise<void> {
    const s = this.state;
    const question = s.draft.trim();
    const wiki = s.activeWiki;
    const commands = this.commands;
    if (!wiki || question === "" || importingHere(s) || s.asking || !commands) return;
    // Until the wiki's conversation has loaded, a new turn would land in the list the load
    // is about to replace.
    if (s.historyWikiId !== wiki.id) return;
    if (s.selectedModel === "") {
      this.set({ notice: "Avvia LM Studio e seleziona un modello prima di inviare la domanda." });
      return;
    }
    const now = this.now();
    const turnId = makeTurnId(now, (this.deps.random ?? Math.random)());
    const createdAt = makeCreatedAt(now);
    let history = recentHistory(s.turns);
    this.set({
      busy: true,
      asking: true,
      chatStage: "searching",
      notice: "",
      draft: "",
      turns: [...s.turns, { id: turnId, question, createdAt }],
    });
    const kept = this.unsynced.has(wiki.id) ? this.keptCopies.get(wiki.id) : undefined;
    if (kept) {
      const merged = mergeTurns(kept, s.turns);
      try {
        await commands.syncChatHistory(wiki.id, merged);
        this.unsynced.delete(wiki.id);
        this.keptCopies.delete(wiki.id);
        history = recentHistory(merged);
        // The moved turns come back on screen, before the ones asked since.
        if (this.state.activeWiki?.id === wiki.id && this.state.historyWikiId === wiki.id) {
          this.set({ turns: mergeTurns(merged, this.state.turns) });
        }
      } catch {
        // Still kept locally; the question goes on without them.
      }
    }
    try {
      const answer = await commands.ask({
        wikiId: wiki.id,
        question,
        model: s.selectedModel,
        endpoint: s.endpoint,
        token: s.token,
        history,
        turnId,
        createdAt,
        ranking: s.ranking,
      });
      const turns = settleTurn(this.state.turns, turnId, { answer });
      if (turns) this.set({ turns });
    } catch (error) {
      const text = "Risposta non disponibile: " + errorText(error);
      const turns = settleTurn(this.state.turns, turnId, { error: text });
      this.set(turns ? { turns, notice: text } : { notice: text });
    }
    this.set({ busy: false, asking: false, chatStage: null });
  }

  async clearChat(): Promise<void> {
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    if (!wiki) return;
    // The person asked for an empty conversation: nothing kept from a failed load survives.
    this.keptCopies.delete(wiki.id);
    this.unsynced.delete(wiki.id);
    removeLocalCopy(this.deps.storage, wiki.id);
    this.set({ turns: [], draft: "" });
    if (!commands) return;
    try {
      await commands.clearChatHistory(wiki.id);
    } catch (error) {
      this.set({ notice: "Non sono riuscito a cancellare la cronologia: " + errorText(error) });
    }
  }

  openSource(path: string): void {
    // Whether the document opened is the desktop's business; nothing is shown either way.
    this.commands?.openSource(path).catch(() => {});
  }

  // --- tabs ----------------------------------------------------------------------------

  setTab(tab: Tab): void {
    if (tab === this.state.tab) return;
    this.set({ tab });
    // The wiki is read again each time its tab opens: an import may have changed it.
    if (tab === "wiki") this.loadLibrary();
  }

  // --- search ("Fonti originali") ------------------------------------------------------

  // Each key typed: the results follow the text; a reply to an older text is dropped.
  setSearchQuery(query: string): void {
    this.set({ search: { ...this.state.search, query } });
    this.runSearch(query);
  }

  // Enter: the text searched again now, even when it has not changed.
  submitSearch(): void {
    this.runSearch(this.state.search.query);
  }

  private runSearch(typed: string): void {
    const serial = ++this.searchSerial;
    const query = typed.trim();
    const wiki = this.state.activeWiki;
    this.searchWaiting = null;
    if (query === "" || !wiki || !this.commands) {
      this.set({ search: { ...emptySearch(), query: this.state.search.query } });
      return;
    }
    this.set({ search: { ...this.state.search, status: "loading", error: null } });
    this.searchWaiting = { serial, wikiId: wiki.id, query };
    this.sendSearch();
  }

  private sendSearch(): void {
    const commands = this.commands;
    const job = this.searchWaiting;
    if (this.searchOut || !job || !commands) return;
    this.searchWaiting = null;
    this.searchOut = true;
    const current = () => job.serial === this.searchSerial && this.state.activeWiki?.id === job.wikiId;
    const done = () => {
      this.searchOut = false;
      this.sendSearch();
    };
    commands.searchPassages(job.wikiId, job.query, 0, SEARCH_PAGE).then(
      (page) => {
        if (current()) {
          const items = unique([], page.items);
          this.set({
            search: {
              ...this.state.search,
              shown: job.query,
              items,
              hasMore: page.hasMore && page.items.length > 0,
              nextOffset: page.items.length,
              status: "done",
              loadingMore: false,
              error: null,
            },
          });
        }
        done();
      },
      (error) => {
        if (current()) {
          this.set({
            search: { ...this.state.search, shown: job.query, items: [], hasMore: false, nextOffset: 0, status: "error", loadingMore: false, error: errorText(error) },
          });
        }
        done();
      },
    );
  }

  // The next results of the query shown (on scroll); one request at a time, none while a
  // newer query is on its way.
  async loadMoreResults(): Promise<void> {
    const s = this.state.search;
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    if (s.status !== "done" || !s.hasMore || s.loadingMore || !wiki || !commands) return;
    const serial = this.searchSerial;
    this.set({ search: { ...s, loadingMore: true } });
    const current = () => serial === this.searchSerial && this.state.activeWiki?.id === wiki.id;
    try {
      const page = await commands.searchPassages(wiki.id, s.shown, s.nextOffset, SEARCH_PAGE);
      if (!current()) return;
      const now = this.state.search;
      this.set({
        search: {
          ...now,
          items: unique(now.items, page.items),
          // A page with nothing in it ends the list whatever it says: asking again would
          // ask for the same place.
          hasMore: page.hasMore && page.items.length > 0,
          nextOffset: now.nextOffset + page.items.length,
          loadingMore: false,
        },
      });
    } catch (error) {
      if (!current()) return;
      this.set({ search: { ...this.state.search, loadingMore: false }, notice: "Altri risultati non disponibili: " + errorText(error) });
    }
  }

  // «Chiedi»: the text searched becomes a question in "Ibrida".
  async askFromSearch(): Promise<void> {
    const question = this.state.search.query.trim();
    if (question === "") return;
    this.set({ tab: "ibrida", draft: question });
    await this.sendQuestion();
  }

  // --- the wiki tab --------------------------------------------------------------------

  loadLibrary(): void {
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    if (!wiki || !commands) return;
    const serial = ++this.librarySerial;
    const id = wiki.id;
    const before = this.state.library.wikiId === id ? this.state.library : emptyLibrary(id);
    // What was on screen stays while it is read again.
    this.set({
      library: {
        ...before,
        index: { ...before.index, status: before.index.status === "done" ? "done" : "loading" },
        documents: { ...before.documents, status: before.documents.status === "done" ? "done" : "loading" },
      },
    });
    const current = () => serial === this.librarySerial && this.state.activeWiki?.id === id;
    const put = (patch: Partial<LibraryState>) => {
      if (current()) this.set({ library: { ...this.state.library, ...patch } });
    };
    commands.wikiIndex(id).then(
      (r) => put({ index: { status: "done", markdown: r.markdown, error: null } }),
      (e) => put({ index: { status: "error", markdown: "", error: errorText(e) } }),
    );
    commands.listDocuments(id).then(
      (r) => put({ documents: { status: "done", list: r.documents, error: null } }),
      (e) => put({ documents: { status: "error", list: [], error: errorText(e) } }),
    );
  }

  setDocumentFilter(filter: string): void {
    this.set({ library: { ...this.state.library, filter } });
  }

  // A click on a column's heading sorts by it; a second click turns the order round.
  sortDocumentsBy(column: DocumentColumn): void {
    const sort = this.state.library.sort;
    const next = sort.column === column ? { column, descending: !sort.descending } : { column, descending: false };
    this.set({ library: { ...this.state.library, sort: next } });
  }

  async openNote(document: DocumentEntry): Promise<void> {
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    if (!wiki || !commands) return;
    const serial = ++this.noteSerial;
    this.set({ library: { ...this.state.library, note: { document, status: "loading", markdown: "", error: null } } });
    const current = () => serial === this.noteSerial && this.state.activeWiki?.id === wiki.id;
    try {
      const note = await commands.readNote(wiki.id, document.id);
      if (!current()) return;
      this.set({ library: { ...this.state.library, note: { document, status: "done", markdown: note.markdown, error: null } } });
    } catch (error) {
      if (!current()) return;
      this.set({ library: { ...this.state.library, note: { document, status: "error", markdown: "", error: errorText(error) } } });
    }
  }

  closeNote(): void {
    this.noteSerial += 1;
    this.set({ library: { ...this.state.library, note: null } });
  }

  showInFolder(path: string): void {
    // As with «Apri il file»: the file manager's business, nothing shown either way.
    this.commands?.showInFolder(path).catch(() => {});
  }

  // --- the preview ---------------------------------------------------------------------

  // A result of the search, or any passage known by its id.
  previewPassage(chunkId: number, title: string): Promise<void> {
    return this.openPreview(title, chunkId, (commands, wikiId) => commands.previewPassage(wikiId, chunkId));
  }

  // A citation of an answer: stored with its document, page and excerpt, not its passage.
  previewCitation(citation: Citation): Promise<void> {
    const page = citation.page === undefined || citation.page === 0 ? null : citation.page;
    return this.openPreview(citation.documentName, null, (commands, wikiId) =>
      commands.previewCitation(wikiId, citation.documentPath, page, citation.excerpt),
    );
  }

  private async openPreview(
    title: string,
    chunkId: number | null,
    ask: (commands: Commands, wikiId: number) => Promise<PassagePreview>,
  ): Promise<void> {
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    if (!wiki || !commands) return;
    const serial = ++this.previewSerial;
    this.pageSerial += 1;
    const zoom = this.state.preview?.zoom ?? 1;
    this.set({
      preview: {
        status: "loading",
        error: null,
        title,
        passage: null,
        chunkId,
        pageNumber: null,
        page: null,
        pageStatus: "idle",
        pageError: null,
        zoom,
      },
    });
    const current = () => serial === this.previewSerial && this.state.activeWiki?.id === wiki.id && this.state.preview !== null;
    let passage: PassagePreview;
    try {
      passage = await ask(commands, wiki.id);
    } catch (error) {
      if (current()) this.set({ preview: { ...this.state.preview!, status: "error", error: errorText(error) } });
      return;
    }
    if (!current()) return;
    const found = chunkId ?? (typeof passage.chunkId === "number" ? passage.chunkId : null);
    this.set({ preview: { ...this.state.preview!, status: "done", passage, chunkId: found, title: passage.documentName } });
    if (passage.view === "pdf") await this.showPage(passage.page ?? 1);
  }

  // Page `page` of the PDF in the preview (clamped to the document); the page on screen stays
  // until the new one is in, and a reply for a page asked before another is dropped.
  async showPage(page: number): Promise<void> {
    const preview = this.state.preview;
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    const passage = preview?.passage;
    if (!preview || !passage || passage.view !== "pdf" || !wiki || !commands) return;
    const count = preview.page?.pageCount ?? passage.pageCount ?? null;
    const target = Math.max(1, count === null ? page : Math.min(page, count));
    const serial = ++this.pageSerial;
    const previewSerial = this.previewSerial;
    this.set({ preview: { ...preview, pageNumber: target, pageStatus: "loading", pageError: null } });
    const current = () => serial === this.pageSerial && previewSerial === this.previewSerial && this.state.preview !== null;
    try {
      const shown = await commands.previewPage(wiki.id, passage.documentId, target, preview.chunkId);
      if (current()) this.set({ preview: { ...this.state.preview!, page: shown, pageNumber: shown.page, pageStatus: "done" } });
    } catch (error) {
      if (current()) this.set({ preview: { ...this.state.preview!, pageStatus: "error", pageError: errorText(error) } });
    }
  }

  // The arrows and the buttons: the page before or after the one asked for last.
  turnPage(delta: number): void {
    const preview = this.state.preview;
    if (!preview || preview.passage?.view !== "pdf" || preview.pageNumber === null) return;
    const count = preview.page?.pageCount ?? preview.passage.pageCount ?? null;
    const target = preview.pageNumber + delta;
    if (target < 1 || (count !== null && target > count)) return;
    void this.showPage(target);
  }

  zoom(direction: 1 | -1): void {
    const preview = this.state.preview;
    if (!preview) return;
    const index = ZOOM_STEPS.findIndex((z) => z >= preview.zoom);
    const at = index < 0 ? ZOOM_STEPS.length - 1 : index;
    const next = ZOOM_STEPS[Math.max(0, Math.min(ZOOM_STEPS.length - 1, at + direction))];
    if (next !== preview.zoom) this.set({ preview: { ...preview, zoom: next } });
  }

  closePreview(): void {
    this.previewSerial += 1;
    this.pageSerial += 1;
    if (this.state.preview) this.set({ preview: null });
  }

  // --- helpers -------------------------------------------------------------------------

  private now(): number {
    return (this.deps.now ?? Date.now)();
  }

  private async dialog(options: OpenDialogOptions): Promise<DialogAnswer> {
    if (options.defaultPath === undefined) delete options.defaultPath;
    try {
      return await this.deps.openDialog(options);
    } catch (error) {
      this.set({ notice: errorText(error) });
      return null;
    }
  }
}

// `items` followed by those of `more` not already there (by passage): when the wiki changes
// between two pages, the same passage may come back at another place.
function unique(items: SearchItem[], more: SearchItem[]): SearchItem[] {
  const seen = new Set(items.map((i) => i.chunkId));
  const out = [...items];
  for (const item of more) {
    if (seen.has(item.chunkId)) continue;
    seen.add(item.chunkId);
    out.push(item);
  }
  return out;
}
