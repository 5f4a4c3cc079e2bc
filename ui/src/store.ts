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
import {
  type ImportSource,
  chatModels,
  importNotice,
  isSync,
  parentFolder,
  rereadNotice,
  syncChanged,
  syncNotice,
} from "./format";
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
  DeletedWiki,
  PassagePreview,
  PreviewPage,
  Ranking,
  SavedSettings,
  SearchItem,
  SyncReport,
  SystemInfo,
  TokenStore,
  WikiSummary,
} from "./types";

export type Step = 0 | 1 | 2 | 3 | 4;
export const STEP_LABELS = ["Privacy", "Sistema", "Modello", "Crea Wiki", "Workspace"] as const;

export interface UiState {
  step: Step;
  machineInfo: SystemInfo;
  // Whether `machineInfo` is the core's answer rather than the placeholder shown before it.
  machineKnown: boolean;
  serverStatus: LmStatus;
  models: LmModel[];
  endpoint: string;
  token: string;
  selectedModel: string;
  // Where the saved token lives; null until the core has said (or outside the application).
  tokenStore: TokenStore | null;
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
  // The turn being answered, and whether «Interrompi» has been pressed for it.
  askingTurnId: string | null;
  stoppingAnswer: boolean;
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
  // The confirmation asked for on top of the page; null when none is.
  dialog: DialogState | null;
}

// The confirmations: removing a document from the wiki; removing a wiki from the library
// (`files`: the second step, which also deletes the files the wiki wrote); deleting the
// conversation for a new chat. `working` while the core runs the chosen action; `error` when
// it failed (the dialog stays, so the person can try again or give up).
export type DialogState =
  | { kind: "remove-document"; wikiId: number; document: DocumentEntry; working: boolean; error: string | null }
  | { kind: "delete-wiki"; wiki: WikiSummary; files: boolean; working: boolean; error: string | null }
  | {
      kind: "new-chat";
      wikiId: number;
      wikiName: string;
      // "save": the transcript's save dialog is open.
      working: "save" | null;
      error: string | null;
    };

// What the core's stopped answer fails with, and what the stopped turn shows.
export const ANSWER_STOPPED = "Risposta interrotta.";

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
    machineKnown: false,
    serverStatus: INITIAL_SERVER,
    models: [],
    endpoint: DEFAULT_ENDPOINT,
    token: "",
    selectedModel: "",
    tokenStore: null,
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
    askingTurnId: null,
    stoppingAnswer: false,
    chatStage: null,
    busy: false,
    imports: {},
    notice: "",
    tab: "ibrida",
    search: emptySearch(),
    library: emptyLibrary(),
    preview: null,
    dialog: null,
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
  // Each read of the library's counts takes a number; only the latest one's reply is used.
  private listSerial = 0;
  // Turns whose answer the person stopped: their question fails as stopped, and one whose
  // question has not been sent yet is not sent at all.
  private readonly stopRequested = new Set<string>();
  // The turn whose question has gone to the core.
  private sentTurn: string | null = null;
  // Saves of the settings, one after the other: each writes the settings as they are when
  // it runs, so the last one always leaves the latest choice on disk.
  private saving: Promise<void> = Promise.resolve();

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
    if (afterId !== beforeId) this.watch(afterId);
  }

  // The window watches the folders of the wiki shown, and of no other: a change there syncs
  // it and comes back as a "sync-report".
  private watch(wikiId: number | null): void {
    this.commands?.watchWiki(wikiId).catch((error) => {
      if (wikiId !== null && this.state.activeWiki?.id === wikiId) {
        this.set({ notice: "Controllo automatico delle cartelle non disponibile: " + errorText(error) });
      }
    });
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
    const commands = this.commands;
    if (!commands) {
      void this.runDiagnostics();
      return;
    }
    // The check waits for the saved address and token; the wikis need neither.
    this.set({ busy: true });
    const settings = this.loadSettings();
    const checked = settings.then(() => this.runDiagnostics(false));
    const restored = Promise.all([commands.latestWiki(), commands.listWikis()]).then(
      ([latest, list]) => {
        this.set({ wikis: list });
        if (latest) this.selectWiki(latest);
        return latest !== null;
      },
      (error) => {
        this.set({ notice: "Ripristino della Wiki non riuscito: " + errorText(error) });
        return true; // unknown: the welcome stays
      },
    );
    // Settings that still work make the setup done: with no wiki yet, its creation is next.
    void Promise.all([settings, checked, restored]).then(([saved, , hasWiki]) => {
      if (hasWiki || this.state.step !== 0 || !saved?.endpoint || !saved.model) return;
      if (this.state.serverStatus.serverReachable && this.state.selectedModel !== "") this.set({ step: 3 });
    });
  }

  // The saved address, token and model replace the defaults; a failure leaves them and says so.
  private async loadSettings(): Promise<SavedSettings | null> {
    const commands = this.commands;
    if (!commands) return null;
    try {
      const saved = await commands.loadSettings();
      const patch: Partial<UiState> = { tokenStore: saved.tokenStore === "memoria" ? "memoria" : "keyring" };
      if (saved.endpoint) patch.endpoint = saved.endpoint;
      if (saved.token) patch.token = saved.token;
      if (saved.model) patch.selectedModel = saved.model;
      this.set(patch);
      return saved;
    } catch (error) {
      this.set({ notice: "Impostazioni salvate non disponibili: " + errorText(error) });
      return null;
    }
  }

  // Writes the address, the model and the token as they are now. Saves run one after the
  // other, each reading the state when its turn comes.
  saveSettings(): Promise<void> {
    const commands = this.commands;
    if (!commands) return Promise.resolve();
    this.saving = this.saving.then(async () => {
      const { endpoint, selectedModel, token } = this.state;
      try {
        const saved = await commands.saveSettings(endpoint, selectedModel === "" ? null : selectedModel, token);
        this.set({ tokenStore: saved.tokenStore === "memoria" ? "memoria" : "keyring" });
      } catch (error) {
        this.set({ notice: "Impostazioni non salvate: " + errorText(error) });
      }
    });
    return this.saving;
  }

  // «Continua» of the model step: the setup's choices are kept for the next start.
  async finishModelStep(): Promise<void> {
    this.set({ step: 3 });
    await this.saveSettings();
  }

  // The model chosen in the workspace: used from the next question on, and kept.
  async chooseModel(key: string): Promise<void> {
    if (key === this.state.selectedModel) return;
    this.set({ selectedModel: key });
    await this.saveSettings();
  }

  // The workspace's connection settings: the server checked again at this address with this
  // token, its models listed, and the whole kept.
  async checkConnection(endpoint: string, token: string): Promise<void> {
    const address = endpoint.trim() === "" ? DEFAULT_ENDPOINT : endpoint.trim();
    this.set({ endpoint: address, token });
    await this.runDiagnostics();
    await this.saveSettings();
  }

  // A sync the watch ran by itself. Only the wiki shown takes its report; a report of a
  // wiki left meanwhile is not shown, though its counts in the library follow.
  onSyncReport = (payload: SyncReport): void => {
    const id = payload?.wikiId;
    const report = payload?.report;
    if (typeof id !== "number" || !report) return;
    const active = this.state.activeWiki;
    if (active?.id !== id) {
      if (this.state.wikis.some((w) => w.id === id)) this.refreshCounts();
      return;
    }
    if (syncChanged(report)) {
      const notice = syncNotice(report, true);
      const entry = importOf(this.state, id);
      if (entry?.running) {
        // The import or sync running there reports for itself when it ends; the watch's
        // changes are only told.
        this.set({ notice });
      } else {
        const here = this.state.step === 4;
        this.set({
          imports: {
            ...this.state.imports,
            [id]: {
              wikiId: id,
              wikiName: active.name,
              running: false,
              stopping: false,
              source: "watch",
              track: startTrack(this.now(), id),
              result: report,
              seen: here,
            },
          },
          notice,
        });
      }
    }
    this.refreshWiki(id);
  };

  // After a sync, a removal or a new reading: the counts of the library, and what the tabs
  // of the wiki shown list (the documents, the passages found).
  private refreshWiki(id: number): void {
    this.refreshCounts();
    if (this.state.activeWiki?.id !== id) return;
    if (this.state.tab === "wiki") this.loadLibrary();
    if (this.state.search.query.trim() !== "") this.runSearch(this.state.search.query);
  }

  // The library read again for its counts (and names). A wiki whose import runs keeps the
  // counts its events gave, which are newer than any list.
  private refreshCounts(): void {
    const commands = this.commands;
    if (!commands) return;
    const serial = ++this.listSerial;
    commands.listWikis().then(
      (list) => {
        if (serial !== this.listSerial) return;
        const before = this.state.wikis;
        const wikis = list.map((w) => {
          const old = before.find((o) => o.id === w.id);
          return old && importOf(this.state, w.id)?.running
            ? { ...w, documentCount: old.documentCount, chunkCount: old.chunkCount }
            : w;
        });
        const patch: Partial<UiState> = { wikis };
        const active = this.state.activeWiki;
        const listed = active ? wikis.find((w) => w.id === active.id) : undefined;
        if (
          active &&
          listed &&
          (listed.documentCount !== active.documentCount || listed.chunkCount !== active.chunkCount || listed.name !== active.name)
        ) {
          patch.activeWiki = { ...active, name: listed.name, documentCount: listed.documentCount, chunkCount: listed.chunkCount };
        }
        this.set(patch);
      },
      () => {
        // The counts stay as they were; the next change reads them again.
      },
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

  // `clearNotice`: a check the person asked for starts with a clean notice area; the one at
  // start-up leaves what the start said before it.
  async runDiagnostics(clearNotice = true): Promise<void> {
    this.set(clearNotice ? { busy: true, notice: "" } : { busy: true });
    const commands = this.commands;
    if (!commands) {
      this.set({ serverStatus: { ...INITIAL_SERVER, message: PREVIEW_MESSAGE }, busy: false });
      return;
    }
    const { endpoint, token } = this.state;
    try {
      const [machineInfo, serverStatus] = await Promise.all([commands.systemInfo(), commands.lmStatus(endpoint, token)]);
      this.set({ machineInfo, machineKnown: true, serverStatus });
      if (serverStatus.serverReachable) {
        const models = await commands.listModels(endpoint, token);
        // The model chosen (or saved) stays while LM Studio offers it; otherwise the first
        // language model takes its place, and a choice that is gone is named.
        const llms = chatModels(models);
        const current = this.state.selectedModel;
        const first = llms[0];
        if (llms.some((m) => m.key === current) || !first) this.set({ models });
        else if (current === "") this.set({ models, selectedModel: first.key });
        else {
          this.set({
            models,
            selectedModel: first.key,
            notice: `Il modello «${current}» non è disponibile in LM Studio: ora risponde «${first.displayName}».`,
          });
        }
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

  // «Rinomina»: true when the wiki has the name (the same name asks nothing of the core);
  // false keeps the field open, with the reason in the notice.
  async renameWiki(wikiId: number, typed: string): Promise<boolean> {
    const name = typed.trim();
    const commands = this.commands;
    const wiki = this.state.wikis.find((w) => w.id === wikiId) ?? (this.state.activeWiki?.id === wikiId ? this.state.activeWiki : null);
    if (!wiki || !commands) return false;
    if (name === "") {
      this.set({ notice: "Il nome della Wiki non può essere vuoto." });
      return false;
    }
    if (name === wiki.name) return true;
    let renamed: string;
    try {
      const reply = await commands.renameWiki(wikiId, name);
      renamed = typeof reply?.name === "string" && reply.name !== "" ? reply.name : name;
    } catch (error) {
      this.set({ notice: "Non sono riuscito a rinominare la Wiki: " + errorText(error) });
      return false;
    }
    // Only the name: the counts here may be newer than the reply's (an import's events).
    const patch: Partial<UiState> = { wikis: this.state.wikis.map((w) => (w.id === wikiId ? { ...w, name: renamed } : w)) };
    const active = this.state.activeWiki;
    if (active?.id === wikiId) {
      patch.activeWiki = { ...active, name: renamed };
      if (this.state.step === 4) patch.wikiName = renamed;
    }
    const entry = importOf(this.state, wikiId);
    if (entry) patch.imports = { ...this.state.imports, [wikiId]: { ...entry, wikiName: renamed } };
    this.set(patch);
    return true;
  }

  // «Rimuovi dalla libreria»: the first step removes the entry only.
  askDeleteWiki(wiki: WikiSummary): void {
    if (importOf(this.state, wiki.id)?.running) {
      this.set({ notice: `Attendi la fine dell’importazione in «${wiki.name}» prima di rimuoverla.` });
      return;
    }
    this.set({ dialog: { kind: "delete-wiki", wiki, files: false, working: false, error: null } });
  }

  // The second, explicit step (and back from it): also the files the wiki wrote.
  chooseDeleteFiles(files: boolean): void {
    const d = this.state.dialog;
    if (d?.kind !== "delete-wiki" || d.working) return;
    this.set({ dialog: { ...d, files, error: null } });
  }

  async confirmDeleteWiki(): Promise<void> {
    const d = this.state.dialog;
    const commands = this.commands;
    if (d?.kind !== "delete-wiki" || d.working || !commands) return;
    this.set({ dialog: { ...d, working: true, error: null } });
    let deleted: DeletedWiki;
    try {
      deleted = await commands.deleteWiki(d.wiki.id, d.files);
    } catch (error) {
      this.set({ dialog: { ...d, working: false, error: errorText(error) } });
      return;
    }
    this.wikiDeleted(d.wiki, d.files, deleted);
  }

  private wikiDeleted(wiki: WikiSummary, files: boolean, deleted: DeletedWiki): void {
    const id = wiki.id;
    // Its conversation's local copy goes with it: a wiki made later may get the same id.
    this.pendingCopies.delete(id);
    this.keptCopies.delete(id);
    this.unsynced.delete(id);
    removeLocalCopy(this.deps.storage, id);
    const wikis = this.state.wikis.filter((w) => w.id !== id);
    const imports = { ...this.state.imports };
    delete imports[id];
    this.set({ dialog: null, wikis, imports, notice: deletedNotice(wiki, files, deleted) });
    if (this.state.activeWiki?.id !== id) return;
    const next = wikis[0];
    if (next) {
      this.selectWiki(next);
      return;
    }
    // No wiki left: the creation step, beside the folder of the one removed.
    this.searchSerial += 1;
    this.librarySerial += 1;
    this.previewSerial += 1;
    this.set({
      activeWiki: null,
      turns: [],
      historyWikiId: null,
      draft: "",
      preview: null,
      library: emptyLibrary(),
      search: emptySearch(),
      tab: "ibrida",
      wikiName: "La mia Wiki",
      storageFolder: parentFolder(wiki.rootPath),
      step: 3,
    });
  }

  // --- dialogs -------------------------------------------------------------------------

  // «Annulla», Esc: nothing changes. A dialog whose action runs waits for it.
  closeDialog(): void {
    const d = this.state.dialog;
    if (!d || d.working) return;
    this.set({ dialog: null });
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
    if (paths.length === 0) return;
    await this.runImport(
      source,
      (commands, id) => commands.importDocuments(id, paths),
      "Importazione e indicizzazione in corso… Le cartelle grandi possono richiedere alcuni minuti.",
    );
  }

  // «Aggiorna»: the wiki brought in line with its folders and files, shown as an import (its
  // progress, «Interrompi», its report with the sync's own statuses).
  async syncWiki(): Promise<void> {
    await this.runImport(
      "sync",
      (commands, id) => commands.syncWiki(id),
      "Aggiornamento in corso… Cerco i file nuovi, modificati, spostati o eliminati.",
    );
  }

  // «Leggi di nuovo»: one document read again from its file, even when it has not changed.
  async rereadDocument(document: DocumentEntry): Promise<void> {
    await this.runImport(
      "reread",
      (commands, id) => commands.rereadDocument(id, document.id),
      `Nuova lettura di «${document.name}» in corso…`,
      document.name,
    );
  }

  // Runs an import, a sync or a new reading into the wiki shown, one at a time per wiki; other
  // wikis may run their own.
  private async runImport(
    source: ImportSource,
    run: (commands: Commands, wikiId: number) => Promise<ImportResult>,
    startNotice: string,
    documentName = "",
  ): Promise<void> {
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    if (!wiki || !commands) return;
    const id = wiki.id;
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
      notice: startNotice,
    });
    let result: ImportResult | null = null;
    let failure = "";
    try {
      result = await run(commands, id);
    } catch (error) {
      failure = errorText(error);
    }
    this.importOrder.splice(this.importOrder.indexOf(id), 1);
    const entry = importOf(this.state, id);
    const here = this.state.step === 4 && this.state.activeWiki?.id === id;
    // Told on the wiki itself; elsewhere the notice names it.
    const where = here ? "" : `Wiki «${entry?.wikiName ?? wiki.name}»: `;
    const imports = { ...this.state.imports };
    delete imports[id];
    if (result === null || entry === null) {
      const what = isSync(source)
        ? "Aggiornamento non riuscito: "
        : source === "reread"
          ? "Nuova lettura non riuscita: "
          : "Importazione non riuscita: ";
      this.set({ imports, notice: where + what + failure });
      return;
    }
    // The counts of the last event are the wiki's own after its last stored file. An older
    // core sends none: an import's figures are then added to the counts at the start; what a
    // sync or a new reading took away is known only from the library, read again below.
    const last = entry.track.reading;
    const counts =
      last.documentCount !== null && last.chunkCount !== null
        ? { documentCount: last.documentCount, chunkCount: last.chunkCount }
        : source === "folder" || source === "documents"
          ? { documentCount: start.documentCount + result.imported, chunkCount: start.chunkCount + result.chunks }
          : null;
    imports[id] = { ...entry, running: false, stopping: false, result, seen: here };
    const notice = isSync(source)
      ? syncNotice(result, false)
      : source === "reread"
        ? rereadNotice(documentName, result)
        : importNotice(result);
    this.set({
      imports,
      ...(counts ? this.countsPatch(id, counts.documentCount, counts.chunkCount) : {}),
      notice: where + notice,
    });
    if (source === "sync" || source === "reread") this.refreshWiki(id);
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
      askingTurnId: turnId,
      stoppingAnswer: false,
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
    if (this.stopRequested.has(turnId)) {
      // Stopped before it was sent: nothing to cancel in the core.
      this.answerEnded(turnId, { error: ANSWER_STOPPED, stopped: true });
      return;
    }
    this.sentTurn = turnId;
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
      this.answerEnded(turnId, { answer });
    } catch (error) {
      // The person's stop is no failure: the turn says it was stopped, and nothing more.
      if (this.stopRequested.has(turnId) || errorText(error) === ANSWER_STOPPED) {
        this.answerEnded(turnId, { error: ANSWER_STOPPED, stopped: true });
      } else {
        this.answerEnded(turnId, { error: "Risposta non disponibile: " + errorText(error) }, true);
      }
    }
  }

  private answerEnded(turnId: string, outcome: Parameters<typeof settleTurn>[2], tell = false): void {
    this.stopRequested.delete(turnId);
    if (this.sentTurn === turnId) this.sentTurn = null;
    const turns = settleTurn(this.state.turns, turnId, outcome);
    const patch: Partial<UiState> = turns ? { turns } : {};
    if (tell && "error" in outcome) patch.notice = outcome.error;
    this.set({ ...patch, busy: false, asking: false, askingTurnId: null, stoppingAnswer: false, chatStage: null });
  }

  // «Interrompi» on the answer being written: the core cancels its request to LM Studio and
  // the question fails as stopped. A question not yet sent is not sent.
  async stopAnswer(): Promise<void> {
    const s = this.state;
    const id = s.askingTurnId;
    const commands = this.commands;
    if (!s.asking || id === null || s.stoppingAnswer || !commands) return;
    this.stopRequested.add(id);
    this.set({ stoppingAnswer: true });
    let running: boolean;
    try {
      running = await commands.cancelAnswer(id);
    } catch (error) {
      if (this.state.askingTurnId === id) {
        this.stopRequested.delete(id);
        this.set({ stoppingAnswer: false, notice: "Interruzione non riuscita: " + errorText(error) });
      }
      return;
    }
    // Nothing was running although the question was sent: its answer is coming in, and it
    // is shown as any other (only a question still to send is held back).
    if (!running && this.sentTurn === id) this.stopRequested.delete(id);
  }

  // "Nuova chat": asks first, and offers to save the transcript.
  askNewChat(): void {
    const wiki = this.state.activeWiki;
    if (!wiki || this.state.asking) return;
    this.set({ dialog: { kind: "new-chat", wikiId: wiki.id, wikiName: wiki.name, working: null, error: null } });
  }

  // «Salva la trascrizione»: the save dialog of the window; once saved, the conversation is
  // deleted as confirmed. A cancelled save dialog leaves the question open.
  async saveTranscriptAndClear(): Promise<void> {
    const d = this.state.dialog;
    const commands = this.commands;
    if (d?.kind !== "new-chat" || d.working !== null || !commands) return;
    this.set({ dialog: { ...d, working: "save", error: null } });
    let saved: { path: string } | null;
    try {
      saved = await commands.saveChatTranscript(d.wikiId);
    } catch (error) {
      this.set({ dialog: { ...d, working: null, error: "Trascrizione non salvata: " + errorText(error) } });
      return;
    }
    if (saved === null) {
      this.set({ dialog: { ...d, working: null } });
      return;
    }
    this.set({ dialog: null });
    if (this.state.activeWiki?.id !== d.wikiId) return;
    if (await this.clearChat()) this.set({ notice: `Trascrizione salvata in «${saved.path}». Nuova chat iniziata.` });
  }

  // «Cancella la chat»: the conversation deleted without a copy.
  async confirmNewChat(): Promise<void> {
    const d = this.state.dialog;
    if (d?.kind !== "new-chat" || d.working !== null) return;
    this.set({ dialog: null });
    if (this.state.activeWiki?.id !== d.wikiId) return;
    await this.clearChat();
  }

  // Empties the conversation of the wiki shown; false when the core could not delete it.
  async clearChat(): Promise<boolean> {
    const wiki = this.state.activeWiki;
    const commands = this.commands;
    if (!wiki) return false;
    // The person asked for an empty conversation: nothing kept from a failed load survives.
    this.keptCopies.delete(wiki.id);
    this.unsynced.delete(wiki.id);
    removeLocalCopy(this.deps.storage, wiki.id);
    this.set({ turns: [], draft: "" });
    if (!commands) return true;
    try {
      await commands.clearChatHistory(wiki.id);
      return true;
    } catch (error) {
      this.set({ notice: "Non sono riuscito a cancellare la cronologia: " + errorText(error) });
      return false;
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

  // «Rimuovi» in the documents table: asks first, naming the document.
  askRemoveDocument(document: DocumentEntry): void {
    const wiki = this.state.activeWiki;
    if (!wiki || importingHere(this.state)) return;
    this.set({ dialog: { kind: "remove-document", wikiId: wiki.id, document, working: false, error: null } });
  }

  async confirmRemoveDocument(): Promise<void> {
    const d = this.state.dialog;
    const commands = this.commands;
    if (d?.kind !== "remove-document" || d.working || !commands) return;
    this.set({ dialog: { ...d, working: true, error: null } });
    let name: string;
    try {
      const removed = await commands.removeDocument(d.wikiId, d.document.id);
      name = typeof removed?.name === "string" && removed.name !== "" ? removed.name : d.document.name;
    } catch (error) {
      this.set({ dialog: { ...d, working: false, error: errorText(error) } });
      return;
    }
    const patch: Partial<UiState> = {
      dialog: null,
      notice: `«${name}» è stato rimosso dalla Wiki. Il file resta dov’era.`,
    };
    // Gone from the list at once (the list read again confirms it), and from the preview.
    const library = this.state.library;
    if (library.wikiId === d.wikiId) {
      patch.library = {
        ...library,
        documents: { ...library.documents, list: library.documents.list.filter((x) => x.id !== d.document.id) },
        note: library.note?.document.id === d.document.id ? null : library.note,
      };
    }
    const preview = this.state.preview;
    if (this.state.activeWiki?.id === d.wikiId && preview?.passage?.documentId === d.document.id) {
      this.previewSerial += 1;
      this.pageSerial += 1;
      patch.preview = null;
    }
    this.set(patch);
    this.refreshWiki(d.wikiId);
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

function deletedNotice(wiki: WikiSummary, files: boolean, deleted: DeletedWiki): string {
  const head = `«${wiki.name}» è stata rimossa dalla libreria.`;
  if (!files) return `${head} La cartella «${wiki.rootPath}» resta sul computer con tutti i suoi file.`;
  const n = deleted.filesRemoved;
  const removed = n === 1 ? "1 file creato dalla Wiki è stato eliminato" : `${n} file creati dalla Wiki sono stati eliminati`;
  const folder = deleted.folderKept
    ? `la cartella «${wiki.rootPath}» resta perché contiene altri file`
    : `la cartella «${wiki.rootPath}», rimasta vuota, è stata eliminata`;
  return `${head} ${removed}; ${folder}. I tuoi documenti non sono stati toccati.`;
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
