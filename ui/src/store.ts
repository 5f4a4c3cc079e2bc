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
import { IMPORT_START, type ImportSource, importNotice, parentFolder } from "./format";
import { readRanking, writeRanking } from "./settings";
import type {
  ChatTurn,
  ImportProgress,
  ImportResult,
  LmModel,
  LmStatus,
  Ranking,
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
  importing: boolean;
  // «Interrompi» was pressed: the import ends at its next file and returns its report.
  stopping: boolean;
  importProgress: ImportProgress | null;
  importResult: ImportResult | null;
  // What the last import was given, for the report's advice on completing it.
  importSource: ImportSource;
  notice: string;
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
    importing: false,
    stopping: false,
    importProgress: null,
    importResult: null,
    importSource: "documents",
    notice: "",
  };
}

export const DOCUMENT_EXTENSIONS = ["pdf", "txt", "md", "markdown", "csv", "tsv", "xls", "xlsx", "xlsm", "xlsb", "ods"];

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

// Keys whose change may make the local copy out of date.
const COPY_KEYS: (keyof UiState)[] = ["turns", "asking", "historyWikiId", "activeWiki"];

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
  // The wiki the running import writes into (the one shown may change meanwhile).
  private importWikiId: number | null = null;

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
    if (COPY_KEYS.some((k) => k in patch)) this.keepLocalCopy();
    for (const listener of [...this.listeners]) listener();
    if (afterId !== null && afterId !== beforeId) void this.loadConversation(afterId);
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

  // An event that arrives after its import has answered changes nothing: the next import
  // would otherwise start from the last one's figures.
  onImportProgress = (payload: ImportProgress): void => {
    if (this.state.importing) this.set({ importProgress: payload });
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
    this.set({
      activeWiki: wiki,
      wikiName: wiki.name,
      wikiLanguage: wiki.language,
      storageFolder: wiki.rootPath,
      importResult: null,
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
    this.importWikiId = wiki.id;
    this.set({
      busy: true,
      importing: true,
      stopping: false,
      importResult: null,
      importSource: source,
      importProgress: IMPORT_START,
      notice: "Importazione e indicizzazione in corso… Le cartelle grandi possono richiedere alcuni minuti.",
    });
    try {
      const result = await commands.importDocuments(wiki.id, paths);
      const grown = (entry: WikiSummary): WikiSummary => ({
        ...entry,
        documentCount: entry.documentCount + result.imported,
        chunkCount: entry.chunkCount + result.chunks,
      });
      this.set({
        importResult: result,
        // The wiki the import was for, even when another one was chosen meanwhile.
        activeWiki: grown(wiki),
        // Its entry in the library too, which would otherwise show the old count beside
        // the new one until the list is read again.
        wikis: this.state.wikis.map((entry) => (entry.id === wiki.id ? grown(entry) : entry)),
        notice: importNotice(result),
      });
    } catch (error) {
      this.set({ notice: "Importazione non riuscita: " + errorText(error) });
    }
    this.importWikiId = null;
    this.set({ busy: false, importing: false, stopping: false, importProgress: null });
  }

  // «Interrompi»: asks the running import to stop at its next file. The panel says it is
  // stopping until the import answers with what it stored; the answer of the stop request
  // itself comes at once and changes nothing (false only means the import was already ending).
  async stopImport(): Promise<void> {
    const id = this.importWikiId;
    const commands = this.commands;
    if (id === null || !commands || !this.state.importing || this.state.stopping) return;
    this.set({
      stopping: true,
      notice: "Interruzione in corso… L’importazione si ferma al prossimo file; quanto già salvato resta nella Wiki.",
    });
    try {
      await commands.cancelImport(id);
    } catch (error) {
      // Still running: the button comes back so that the person may try again.
      if (this.importWikiId === id) {
        this.set({ stopping: false, notice: "Interruzione non riuscita: " + errorText(error) });
      }
    }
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
      !s.importing &&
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
    if (!wiki || question === "" || s.importing || s.asking || !commands) return;
    // Until the wiki's conversation has loaded, a new turn would land in the list the load
    // is about to replace.
    if (s.historyWikiId !== wiki.id) return;
    if (s.selectedModel === "") {
      this.set({ notice: "Avvia LM Studio e seleziona un modello prima di inviare la domanda." });
      return;
    }
    const now = (this.deps.now ?? Date.now)();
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

  // --- helpers -------------------------------------------------------------------------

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
