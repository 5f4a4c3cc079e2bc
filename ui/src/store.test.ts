import { describe, expect, it } from "vitest";
import type { DialogAnswer, OpenDialogOptions } from "./bridge";
import { chatKey } from "./chat";
import type { Commands } from "./commands";
import { RANKING_KEY } from "./settings";
import { PREVIEW_MESSAGE, Store, importOf } from "./store";
import {
  ANSWER,
  MACHINE,
  MemoryStorage,
  OFFLINE,
  ONLINE,
  answered,
  deferred,
  failedTurn,
  fakeCommands,
  model,
  settle,
  wiki,
} from "./testing";
import type { ChatTurn, ImportResult } from "./types";

type Answers = Parameters<typeof fakeCommands>[0];

function makeStore(
  answers: Answers = {},
  options: { dialog?: DialogAnswer[]; storage?: MemoryStorage; later?: (job: () => void) => void } = {},
) {
  const fake = fakeCommands(answers);
  const storage = options.storage ?? new MemoryStorage();
  const dialogs: OpenDialogOptions[] = [];
  const replies = [...(options.dialog ?? [])];
  const store = new Store({
    commands: fake.commands,
    storage,
    openDialog: async (o) => {
      dialogs.push(o);
      return replies.shift() ?? null;
    },
    now: () => Date.UTC(2025, 0, 31, 9, 15, 2, 123),
    random: () => 0.5,
    later: options.later,
  });
  return { store, ...fake, storage, dialogs };
}

// A store showing wiki 1 in the workspace with the given conversation loaded.
async function inWorkspace(turns: ChatTurn[] = [], answers: Answers = {}, storage = new MemoryStorage()) {
  const made = makeStore({ chatHistory: () => turns, ...answers }, { storage });
  made.store.set({ selectedModel: "qwen3-8b" });
  made.store.selectWiki(wiki(1));
  await settle();
  made.calls.length = 0;
  return made;
}

describe("start-up", () => {
  it("in an ordinary browser calls no command and shows the preview message", async () => {
    const dialogs: unknown[] = [];
    const store = new Store({ commands: null, storage: null, openDialog: async (o) => (dialogs.push(o), null) });
    store.start();
    await settle();
    expect(store.state.serverStatus).toEqual({ ...OFFLINE, appFound: false, message: PREVIEW_MESSAGE });
    expect(store.state.busy).toBe(false);
    expect(store.state.step).toBe(0);
    expect(store.state.notice).toBe("");
  });

  it("with a registered wiki lands in its workspace and loads its conversation", async () => {
    const { store, names, calls } = makeStore({
      latestWiki: () => wiki(2),
      listWikis: () => [wiki(1), wiki(2)],
      chatHistory: () => [answered("1")],
    });
    store.start();
    expect(store.state.step).toBe(0);
    await settle();
    // The check waits for the saved settings; the wiki shown is loaded and watched.
    expect(names()).toEqual(["loadSettings", "latestWiki", "listWikis", "systemInfo", "lmStatus", "chatHistory", "watchWiki"]);
    expect(calls[5].args).toEqual([2]);
    expect(calls[6].args).toEqual([2]);
    expect(store.state.step).toBe(4);
    expect(store.state.activeWiki).toEqual(wiki(2));
    expect(store.state.wikis).toEqual([wiki(1), wiki(2)]);
    expect([store.state.wikiName, store.state.wikiLanguage, store.state.storageFolder]).toEqual([
      "Wiki 2",
      "Italiano",
      "/srv/wiki/w2",
    ]);
    expect(store.state.turns).toEqual([answered("1")]);
    expect(store.state.historyWikiId).toBe(2);
  });

  it("without a registered wiki stays on the welcome step", async () => {
    const { store } = makeStore({ listWikis: () => [] });
    store.start();
    await settle();
    expect(store.state.step).toBe(0);
    expect(store.state.activeWiki).toBeNull();
  });

  it("says when the latest wiki cannot be restored, whichever of the two calls fails", async () => {
    for (const answers of [
      { latestWiki: () => Promise.reject("database non disponibile: disk I/O error") },
      { listWikis: () => Promise.reject("database non disponibile: disk I/O error"), latestWiki: () => wiki(1) },
    ] as Answers[]) {
      const { store } = makeStore(answers);
      store.start();
      await settle();
      expect(store.state.notice).toBe("Ripristino della Wiki non riuscito: database non disponibile: disk I/O error");
      expect(store.state.activeWiki).toBeNull();
      expect(store.state.wikis).toEqual([]);
    }
  });
});

describe("runDiagnostics", () => {
  it("stores the machine and the server, lists the models and picks the first language model", async () => {
    const { store, calls } = makeStore({
      lmStatus: () => ONLINE,
      listModels: () => [model("nomic-embed", "embedding"), model("qwen3-8b"), model("gemma")],
    });
    store.set({ endpoint: "http://localhost:4321", token: "", selectedModel: "" });
    const run = store.runDiagnostics();
    expect(store.state.busy).toBe(true);
    await run;
    expect(store.state.busy).toBe(false);
    expect(store.state.machineInfo).toEqual(MACHINE);
    expect(store.state.serverStatus).toEqual(ONLINE);
    expect(store.state.models.map((m) => m.key)).toEqual(["nomic-embed", "qwen3-8b", "gemma"]);
    // With no choice yet, the first language model is taken.
    expect(store.state.selectedModel).toBe("qwen3-8b");
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ["systemInfo", []],
      ["lmStatus", ["http://localhost:4321", ""]],
      ["listModels", ["http://localhost:4321", ""]],
    ]);
  });

  it("keeps the earlier choice when no model can chat, and empties the list when the server is away", async () => {
    const { store, names } = makeStore({ lmStatus: () => ONLINE, listModels: () => [model("nomic", "embedding")] });
    store.set({ selectedModel: "qwen3-8b" });
    await store.runDiagnostics();
    expect(store.state.selectedModel).toBe("qwen3-8b");
    expect(store.state.models).toHaveLength(1);

    const away = makeStore({ lmStatus: () => OFFLINE });
    away.store.set({ selectedModel: "qwen3-8b", models: [model("qwen3-8b")] });
    await away.store.runDiagnostics();
    expect(away.store.state.models).toEqual([]);
    expect(away.store.state.selectedModel).toBe("qwen3-8b");
    expect(away.names()).not.toContain("listModels");
    expect(names()).toContain("listModels");
  });

  it("stores nothing of the pair when one of them fails, and says why", async () => {
    const { store } = makeStore({
      systemInfo: () => MACHINE,
      lmStatus: () => Promise.reject("indirizzo LM Studio non valido: deve essere locale"),
    });
    store.set({ notice: "vecchio avviso" });
    await store.runDiagnostics();
    expect(store.state.machineInfo.chip).toBe("Apple Silicon");
    expect(store.state.serverStatus.message).toBe("Verifica in corso…");
    expect(store.state.notice).toBe("Diagnostica non disponibile: indirizzo LM Studio non valido: deve essere locale");
    expect(store.state.busy).toBe(false);
  });

  it("reports a failed model list after storing the status", async () => {
    const { store } = makeStore({ lmStatus: () => ONLINE, listModels: () => Promise.reject("LM Studio non risponde") });
    await store.runDiagnostics();
    expect(store.state.serverStatus).toEqual(ONLINE);
    expect(store.state.notice).toBe("Diagnostica non disponibile: LM Studio non risponde");
  });
});

describe("steps", () => {
  it("moves back by the list but never forward", () => {
    const { store } = makeStore();
    store.set({ step: 2 });
    store.goToStep(3);
    expect(store.state.step).toBe(2);
    store.goToStep(0);
    expect(store.state.step).toBe(0);
  });
});

describe("creating a wiki", () => {
  it("refuses a name of spaces or a missing folder without calling the core", async () => {
    for (const [wikiName, storageFolder] of [
      ["   ", "/srv"],
      ["Archivio", ""],
    ]) {
      const { store, calls } = makeStore();
      store.set({ wikiName, storageFolder });
      await store.submitNewWiki();
      expect(store.state.notice).toBe("Inserisci un nome e scegli una cartella di conservazione.");
      expect(calls).toEqual([]);
    }
  });

  it("sends the trimmed name, opens the new wiki and refreshes the library", async () => {
    const created = wiki(5, "Archivio");
    const { store, calls } = makeStore({ createWiki: () => created, listWikis: () => [wiki(1), created] });
    store.set({ step: 3, wikiName: "  Archivio  ", wikiLanguage: "English", storageFolder: "/srv/wiki" });
    const run = store.submitNewWiki();
    expect(store.state.busy).toBe(true);
    await run;
    await settle();
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ["createWiki", ["Archivio", "English", "/srv/wiki"]],
      ["chatHistory", [5]],
      ["watchWiki", [5]],
      ["listWikis", []],
    ]);
    expect(store.state.step).toBe(4);
    expect(store.state.activeWiki).toEqual(created);
    expect(store.state.wikis).toEqual([wiki(1), created]);
    expect(store.state.notice).toBe("Wiki creata. Ora puoi importare le prime fonti.");
    expect(store.state.busy).toBe(false);
  });

  it("keeps the created wiki active when only the list fails", async () => {
    const { store } = makeStore({ createWiki: () => wiki(5), listWikis: () => Promise.reject("database non disponibile: x") });
    store.set({ wikiName: "W", storageFolder: "/srv" });
    await store.submitNewWiki();
    expect(store.state.activeWiki?.id).toBe(5);
    expect(store.state.notice).toBe("Creazione non riuscita: database non disponibile: x");
    expect(store.state.busy).toBe(false);
  });

  it("starts a new wiki beside the active one, and the folder dialog fills the field or leaves it", async () => {
    const { store, dialogs } = makeStore({}, { dialog: [null, "/media/dati"] });
    store.set({ activeWiki: wiki(1), wikiName: "x", wikiLanguage: "English", step: 4 });
    store.startNewWiki();
    expect([store.state.wikiName, store.state.wikiLanguage, store.state.storageFolder, store.state.step]).toEqual([
      "Nuova Wiki",
      "Italiano",
      "/srv/wiki",
      3,
    ]);
    expect(store.state.activeWiki?.id).toBe(1);
    await store.pickStorageFolder();
    expect(store.state.storageFolder).toBe("/srv/wiki");
    await store.pickStorageFolder();
    expect(store.state.storageFolder).toBe("/media/dati");
    expect(dialogs[0]).toEqual({ directory: true, multiple: false, title: "Dove salvare la Wiki" });
  });
});

describe("import", () => {
  const result: ImportResult = {
    imported: 2,
    skipped: 1,
    failed: ["/d/rotto.pdf: documento non valido: PDF danneggiato"],
    chunks: 10,
    items: [],
    notReached: 0,
    interrupted: null,
  };
  const running = (store: Store, id: number) => importOf(store.state, id)?.running ?? false;
  const reading = (store: Store, id: number) => importOf(store.state, id)?.track.reading;

  it("asks the dialogs with their options and imports what was chosen, a cancel starts nothing", async () => {
    const { store, calls, dialogs } = await inWorkspace();
    const answers: DialogAnswer[] = [null, "/d/uno.pdf", ["/d/a.md", "/d/b.csv"], [], null, "/d/cartella"];
    (store as unknown as { deps: { openDialog: (o: OpenDialogOptions) => Promise<DialogAnswer> } }).deps.openDialog =
      async (o) => (dialogs.push(o), answers.shift() ?? null);
    for (let i = 0; i < 4; i++) await store.pickDocuments();
    expect(importOf(store.state, 1)?.source).toBe("documents");
    for (let i = 0; i < 2; i++) await store.pickImportFolder();
    expect(importOf(store.state, 1)?.source).toBe("folder");
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ["importDocuments", [1, ["/d/uno.pdf"]]],
      ["importDocuments", [1, ["/d/a.md", "/d/b.csv"]]],
      ["importDocuments", [1, ["/d/cartella"]]],
    ]);
    expect(dialogs[0]).toEqual({
      directory: false,
      multiple: true,
      title: "Scegli i documenti",
      filters: [
        {
          name: "Documenti",
          extensions: [
            "pdf", "txt", "md", "markdown", "csv", "tsv", "xls", "xlsx", "xlsm", "xlsb", "ods",
            "docx", "docm", "dotx", "odt", "ott", "pptx", "odp",
            "html", "htm", "xhtml", "epub",
            "doc", "dot", "rtf", "eml", "mbox",
          ],
        },
      ],
      defaultPath: "/srv/wiki",
      canCreateDirectories: false,
    });
    expect(dialogs[4]).toEqual({
      directory: true,
      multiple: false,
      title: "Scegli una cartella da importare",
      defaultPath: "/srv/wiki",
      canCreateDirectories: false,
    });
  });

  it("shows the progress it is sent and, at the end, the report, the new counts and the notice", async () => {
    const job = deferred<ImportResult>();
    const { store } = await inWorkspace([], { importDocuments: () => job.promise });
    store.set({ notice: "vecchio" });
    const run = store.importPaths(["/d"]);
    expect(importOf(store.state, 1)).toMatchObject({ running: true, stopping: false, result: null, wikiId: 1 });
    expect(reading(store, 1)).toMatchObject({ phase: "scanning", filesDone: 0, filesTotal: 0, workTotal: 0 });
    expect(store.state.notice).toBe(
      "Importazione e indicizzazione in corso… Le cartelle grandi possono richiedere alcuni minuti.",
    );
    // The import locks nothing but its own wiki: the page is not busy.
    expect(store.state.busy).toBe(false);
    store.onImportProgress({ phase: "indexing", processed: 3, total: 40, currentFile: "relazione.pdf" });
    expect(reading(store, 1)?.filesDone).toBe(3);
    job.resolve(result);
    await run;
    expect(importOf(store.state, 1)).toMatchObject({ running: false, result, seen: true });
    expect(store.state.activeWiki).toEqual({ ...wiki(1), documentCount: 4, chunkCount: 20 });
    expect(store.state.notice).toBe("2 documenti importati, 10 passaggi indicizzati, 1 invariati, 1 non importati.");
    expect(store.state.wikis).toEqual([]);
  });

  it("gives the wiki's entry in the library the new counts, and only that entry", async () => {
    const { store } = await inWorkspace([], { importDocuments: () => result });
    store.set({ wikis: [wiki(1), wiki(2)] });
    await store.importPaths(["/d"]);
    expect(store.state.wikis).toEqual([{ ...wiki(1), documentCount: 4, chunkCount: 20 }, wiki(2)]);
  });

  it("grows the importing wiki's counts with its events, the last event's counts standing at the end", async () => {
    const job = deferred<ImportResult>();
    const { store } = await inWorkspace([], { importDocuments: () => job.promise });
    store.set({ wikis: [wiki(1), wiki(2)] });
    const run = store.importPaths(["/d"]);
    const counts = () => [store.state.activeWiki, ...store.state.wikis].map((w) => [w!.id, w!.documentCount, w!.chunkCount]);
    const at = (documentCount: number, chunkCount: number, filesDone: number) =>
      store.onImportProgress({
        wikiId: 1,
        phase: "indexing",
        processed: filesDone,
        total: 9,
        currentFile: "f.md",
        filesDone,
        filesTotal: 9,
        workDone: filesDone * 10,
        workTotal: 90,
        currentPage: null,
        currentPages: null,
        documentCount,
        chunkCount,
      });
    at(2, 10, 0);
    at(3, 17, 1);
    expect(counts()).toEqual([[1, 3, 17], [1, 3, 17], [2, 2, 10]]);
    // Elsewhere, the importing wiki's entry goes on growing; the wiki shown keeps its own.
    store.selectWiki(wiki(2));
    await settle();
    at(5, 31, 3);
    expect(counts()).toEqual([[2, 2, 10], [1, 5, 31], [2, 2, 10]]);
    // Back on it, the header shows what the library shows, not the list it was chosen from.
    store.selectWiki(wiki(1));
    expect(store.state.activeWiki).toMatchObject({ id: 1, documentCount: 5, chunkCount: 31 });
    // The end: a file replaced rather than added, so the core's count is not 2 + imported.
    at(6, 40, 9);
    job.resolve({ ...result, imported: 5, chunks: 33 });
    await run;
    expect(counts()).toEqual([[1, 6, 40], [1, 6, 40], [2, 2, 10]]);
  });

  it("keeps the wiki chosen meanwhile: the import's wiki gets its counts, its report waits for it", async () => {
    const job = deferred<ImportResult>();
    const { store, calls } = await inWorkspace([], { importDocuments: () => job.promise });
    store.set({ wikis: [wiki(1, "Manuali"), wiki(2)] });
    store.selectWiki(wiki(1, "Manuali"));
    const run = store.importPaths(["/d"]);
    store.selectWiki(wiki(2));
    await settle();
    job.resolve({ ...result, failed: [], skipped: 0 });
    await run;
    await settle();
    expect(store.state.activeWiki).toEqual(wiki(2));
    expect(store.state.wikis[0]).toEqual({ ...wiki(1, "Manuali"), documentCount: 4, chunkCount: 20 });
    expect(calls.filter((c) => c.name === "chatHistory").map((c) => c.args)).toEqual([[2]]);
    expect(store.state.notice).toBe("Wiki «Manuali»: 2 documenti importati, 10 passaggi indicizzati.");
    expect(importOf(store.state, 1)).toMatchObject({ running: false, seen: false });
    // Back on its wiki the report is there, and it goes once the person moves on.
    store.selectWiki(store.state.wikis[0]);
    expect(importOf(store.state, 1)).toMatchObject({ seen: true, result: { imported: 2 } });
    expect(store.state.activeWiki).toMatchObject({ documentCount: 4, chunkCount: 20 });
    store.selectWiki(wiki(2));
    expect(importOf(store.state, 1)).toBeNull();
  });

  it("says why a failed import failed and leaves the counts", async () => {
    const { store } = await inWorkspace([], { importDocuments: () => Promise.reject("Wiki non trovata") });
    await store.importPaths(["/d"]);
    expect(store.state.notice).toBe("Importazione non riuscita: Wiki non trovata");
    expect(store.state.activeWiki).toEqual(wiki(1));
    expect([store.state.busy, importOf(store.state, 1)]).toEqual([false, null]);
  });

  it("locks only the importing wiki: another wiki can ask meanwhile, the importing one cannot", async () => {
    const jobs = [deferred<ImportResult>(), deferred<ImportResult>(), deferred<ImportResult>()];
    const { store, calls } = await inWorkspace([], { importDocuments: () => jobs.shift()!.promise });
    const [first, second] = jobs;
    const run = store.importPaths(["/d"]);
    store.setDraft("Domanda");
    expect(store.canSend()).toBe(false);
    await store.sendQuestion();
    expect(calls.some((c) => c.name === "ask")).toBe(false);
    // A second import of a wiki whose import runs is not started.
    await store.importPaths(["/d2"]);

    store.selectWiki(wiki(2));
    await settle();
    expect(store.canSend()).toBe(true);
    await store.sendQuestion();
    expect(calls.filter((c) => c.name === "ask").map((c) => (c.args[0] as { wikiId: number }).wikiId)).toEqual([2]);
    expect(store.state.turns.map((t) => t.question)).toEqual(["Domanda"]);
    // Wiki 2 may start its own import while the first runs.
    const other = store.importPaths(["/e"]);
    expect([running(store, 1), running(store, 2)]).toEqual([true, true]);
    expect(calls.filter((c) => c.name === "importDocuments").map((c) => c.args)).toEqual([
      [1, ["/d"]],
      [2, ["/e"]],
    ]);
    first.resolve(result);
    await run;
    expect([running(store, 1), running(store, 2)]).toEqual([false, true]);
    second.resolve(result);
    await other;
    expect([running(store, 1), running(store, 2)]).toEqual([false, false]);
  });

  it("gives each event to its wiki's import, and an older core's event to the import started last", async () => {
    const jobs = [deferred<ImportResult>(), deferred<ImportResult>()];
    const { store } = await inWorkspace([], { importDocuments: () => jobs.shift()!.promise });
    void store.importPaths(["/d"]);
    store.selectWiki(wiki(2));
    await settle();
    void store.importPaths(["/e"]);
    const base = { phase: "indexing", currentFile: "x.md", filesTotal: 10, workTotal: 10 };
    store.onImportProgress({ ...base, wikiId: 1, processed: 4, total: 10, filesDone: 4, workDone: 4 });
    store.onImportProgress({ ...base, wikiId: 2, processed: 1, total: 10, filesDone: 1, workDone: 1 });
    expect([reading(store, 1)?.filesDone, reading(store, 2)?.filesDone]).toEqual([4, 1]);
    // An event for a wiki with no import changes nothing.
    const before = store.state;
    store.onImportProgress({ ...base, wikiId: 7, processed: 9, total: 10, filesDone: 9, workDone: 9 });
    expect(store.state).toBe(before);
    store.onImportProgress({ phase: "indexing", processed: 2, total: 10, currentFile: "y.md" });
    expect([reading(store, 1)?.filesDone, reading(store, 2)?.filesDone]).toEqual([4, 2]);
  });

  it("«Interrompi» stops the import's own wiki once, says so until the import answers, then reports what was stored", async () => {
    const job = deferred<ImportResult>();
    const { store, calls } = await inWorkspace([], { importDocuments: () => job.promise });
    const run = store.importPaths(["/d"], "folder");
    store.onImportProgress({ phase: "indexing", processed: 149, total: 302, currentFile: "nota-150.pdf" });
    // Another wiki shown meanwhile: it has no import to stop; the importing wiki's stop
    // goes to that wiki.
    store.selectWiki(wiki(2));
    await settle();
    calls.length = 0;
    await store.stopImport();
    expect(calls).toEqual([]);
    const stop = store.stopImport(1);
    expect(importOf(store.state, 1)).toMatchObject({ running: true, stopping: true });
    expect(store.state.notice).toBe(
      "Interruzione in corso… L’importazione si ferma al prossimo file; quanto già salvato resta nella Wiki.",
    );
    await stop;
    await store.stopImport(1); // pressed again while stopping: nothing more is sent
    expect(calls.map((c) => [c.name, c.args])).toEqual([["cancelImport", [1]]]);
    // The stop request has answered, the import not yet: still stopping.
    expect(importOf(store.state, 1)?.stopping).toBe(true);

    // The import's last event: fewer files handled than found.
    store.onImportProgress({ phase: "indexing", processed: 149, total: 302, currentFile: "" });
    expect(reading(store, 1)).toMatchObject({ filesDone: 149, filesTotal: 302, currentFile: "" });
    const stopped: ImportResult = {
      ...result,
      imported: 149,
      skipped: 0,
      failed: [],
      chunks: 300,
      notReached: 153,
      interrupted: "importazione interrotta dall'utente",
    };
    store.selectWiki(wiki(1));
    job.resolve(stopped);
    await run;
    expect(importOf(store.state, 1)).toMatchObject({ running: false, stopping: false, result: stopped, source: "folder" });
    expect(store.state.notice).toBe(
      "Importazione interrotta: 149 documenti importati, 300 passaggi indicizzati, 153 non raggiunti.",
    );
    // What was stored counts.
    expect(store.state.activeWiki).toEqual({ ...wiki(1), documentCount: 151, chunkCount: 310 });
    // A late event of the finished import changes nothing, and with no import running the
    // button's action sends nothing.
    const ended = importOf(store.state, 1);
    store.onImportProgress({ phase: "indexing", processed: 150, total: 302, currentFile: "x.md" });
    expect(importOf(store.state, 1)).toBe(ended);
    await store.stopImport();
    expect(calls.filter((c) => c.name === "cancelImport")).toHaveLength(1);
  });

  it("a stop request that fails gives the button back and says why; the import goes on", async () => {
    const job = deferred<ImportResult>();
    let refuse = true;
    const { store, calls } = await inWorkspace([], {
      importDocuments: () => job.promise,
      cancelImport: () => (refuse ? Promise.reject("argomenti non validi") : true),
    });
    const run = store.importPaths(["/d/a.md"]);
    await store.stopImport();
    expect(importOf(store.state, 1)).toMatchObject({ running: true, stopping: false });
    expect(store.state.notice).toBe("Interruzione non riuscita: argomenti non validi");
    refuse = false;
    await store.stopImport();
    expect(importOf(store.state, 1)?.stopping).toBe(true);
    expect(calls.filter((c) => c.name === "cancelImport").map((c) => c.args)).toEqual([[1], [1]]);
    job.resolve(result);
    await run;
    expect(importOf(store.state, 1)).toMatchObject({ running: false, stopping: false, source: "documents" });
  });

  it("a new import starts from its own beginning, not from the last one's figures or stop", async () => {
    const first = deferred<ImportResult>();
    const answers = [first.promise, new Promise<ImportResult>(() => {})];
    const { store } = await inWorkspace([], { importDocuments: () => answers.shift()! });
    const run = store.importPaths(["/d"]);
    await store.stopImport();
    store.onImportProgress({ phase: "indexing", processed: 2, total: 9, currentFile: "" });
    first.resolve({ ...result, notReached: 7, interrupted: "importazione interrotta dall'utente" });
    await run;
    void store.importPaths(["/d"], "folder");
    expect(importOf(store.state, 1)).toMatchObject({ running: true, stopping: false, result: null, source: "folder" });
    expect(importOf(store.state, 1)?.track).toMatchObject({ shown: null, minutesLeft: null, reading: { phase: "scanning", filesDone: 0 } });
  });

  it("choosing a wiki hides the last report", async () => {
    const { store } = await inWorkspace();
    await store.importPaths(["/d"]);
    expect(importOf(store.state, 1)?.result).not.toBeNull();
    store.selectWiki(wiki(1));
    expect(importOf(store.state, 1)).toBeNull();
  });
});

describe("loading a conversation", () => {
  it("takes the core's list when it has one, and the local copy follows it", async () => {
    const storage = new MemoryStorage();
    storage.setItem(chatKey(1), JSON.stringify([answered("8"), answered("9")]));
    const { store, calls } = makeStore({ chatHistory: () => [answered("1")] }, { storage });
    store.selectWiki(wiki(1));
    await settle();
    expect(store.state.turns).toEqual([answered("1")]);
    expect(calls.map((c) => c.name)).toEqual(["chatHistory", "watchWiki"]);
    expect(storage.json(chatKey(1))).toEqual([answered("1")]);
  });

  it("moves a local copy into an empty core: all turns are sent and all are shown", async () => {
    const storage = new MemoryStorage();
    const copy = [answered("1"), answered("2"), failedTurn("3"), answered("4")];
    storage.setItem(chatKey(1), JSON.stringify(copy));
    const { store, calls } = makeStore({}, { storage });
    store.selectWiki(wiki(1));
    await settle();
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      ["chatHistory", [1]],
      ["watchWiki", [1]],
      ["syncChatHistory", [1, copy]],
    ]);
    expect(store.state.turns).toEqual(copy);
    expect(store.state.historyWikiId).toBe(1);
  });

  it("writes nothing for the new wiki until its conversation has loaded", async () => {
    const loading = deferred<ChatTurn[]>();
    const storage = new MemoryStorage();
    const { store } = await inWorkspace([answered("1")], {}, storage);
    (store as unknown as { commands: Commands }).commands.chatHistory = () => loading.promise;
    store.selectWiki(wiki(2));
    store.set({ asking: false, turns: [...store.state.turns] });
    expect(storage.items.has(chatKey(2))).toBe(false);
    expect(storage.json(chatKey(1))).toEqual([answered("1")]);
    loading.resolve([answered("5")]);
    await settle();
    expect(storage.json(chatKey(2))).toEqual([answered("5")]);
    expect(storage.json(chatKey(1))).toEqual([answered("1")]);
  });

  it("after a failed load shows nothing, says why, and keeps the local copy", async () => {
    const storage = new MemoryStorage();
    const copy = [answered("1"), failedTurn("2")];
    storage.setItem(chatKey(1), JSON.stringify(copy));
    const { store } = makeStore({ chatHistory: () => Promise.reject("database non disponibile: locked") }, { storage });
    store.selectWiki(wiki(1));
    await settle();
    expect(store.state.turns).toEqual([]);
    expect(store.state.historyWikiId).toBe(1);
    expect(store.state.notice).toBe("Cronologia della Wiki non disponibile: database non disponibile: locked");
    expect(storage.json(chatKey(1))).toEqual(copy);
  });

  it("after a failed sync keeps the copy, and a new question is added after its turns", async () => {
    const storage = new MemoryStorage();
    const copy = [answered("1"), answered("2")];
    storage.setItem(chatKey(1), JSON.stringify(copy));
    const { store } = makeStore({ syncChatHistory: () => Promise.reject("database non disponibile: full") }, { storage });
    store.set({ selectedModel: "qwen3-8b" });
    store.selectWiki(wiki(1));
    await settle();
    expect(store.state.turns).toEqual([]);
    expect(store.state.notice).toBe("");
    expect(storage.json(chatKey(1))).toEqual(copy);

    store.setDraft("Nuova domanda");
    await store.sendQuestion();
    const saved = storage.json(chatKey(1)) as ChatTurn[];
    expect(saved.map((t) => t.id)).toEqual(["1", "2", "1738314902123-i"]);
    expect(saved[2].answer).toEqual(ANSWER);
    expect(store.state.turns.map((t) => t.id)).toEqual(["1738314902123-i"]);
  });

  it("moves a copy whose sync failed into the core before the next question, once", async () => {
    const storage = new MemoryStorage();
    const copy = [answered("1"), failedTurn("2"), answered("3")];
    storage.setItem(chatKey(1), JSON.stringify(copy));
    let syncs = 0;
    const { store, calls } = makeStore(
      { syncChatHistory: () => (++syncs === 1 ? Promise.reject("database occupato") : null) },
      { storage },
    );
    store.set({ selectedModel: "qwen3-8b" });
    store.selectWiki(wiki(1));
    await settle();
    expect(store.state.turns).toEqual([]);

    store.setDraft("Prima domanda");
    await store.sendQuestion();
    const sync = calls.filter((c) => c.name === "syncChatHistory");
    expect(sync.map((c) => c.args)).toEqual([
      [1, copy],
      [1, copy],
    ]);
    const ask = calls.filter((c) => c.name === "ask")[0].args[0] as { history: ChatTurn[] };
    expect(ask.history.map((t) => t.id)).toEqual(["1", "3"]);
    const shown = store.state.turns.map((t) => t.id);
    expect(shown).toEqual(["1", "2", "3", "1738314902123-i"]);
    expect((storage.json(chatKey(1)) as ChatTurn[]).map((t) => t.id)).toEqual(shown);

    store.setDraft("Seconda domanda");
    await store.sendQuestion();
    expect(calls.filter((c) => c.name === "syncChatHistory")).toHaveLength(2);
  });

  it("leaves a damaged copy exactly as it is", async () => {
    const storage = new MemoryStorage();
    storage.setItem(chatKey(1), "[{rotto");
    const { store } = makeStore({}, { storage });
    store.set({ selectedModel: "m" });
    store.selectWiki(wiki(1));
    await settle();
    store.setDraft("Domanda");
    await store.sendQuestion();
    expect(storage.items.get(chatKey(1))).toBe("[{rotto");
    expect(store.state.turns).toHaveLength(1);
  });

  it("after 'Nuova chat' a kept copy is given up: the person asked for an empty conversation", async () => {
    const storage = new MemoryStorage();
    storage.setItem(chatKey(1), JSON.stringify([answered("1")]));
    const { store } = makeStore({ chatHistory: () => Promise.reject("x") }, { storage });
    store.selectWiki(wiki(1));
    await settle();
    await store.clearChat();
    expect(storage.json(chatKey(1))).toEqual([]);
  });

  it("lets only the load of the wiki chosen last set the conversation, whatever order the answers come in", async () => {
    for (const order of [
      [0, 1],
      [1, 0],
    ]) {
      const pending = [deferred<ChatTurn[]>(), deferred<ChatTurn[]>()];
      const storage = new MemoryStorage();
      const { store } = makeStore(
        { chatHistory: (id) => (id === 1 ? pending[0].promise : pending[1].promise) },
        { storage },
      );
      store.selectWiki(wiki(1));
      store.selectWiki(wiki(2));
      const lists = [[answered("1")], [answered("2")]];
      for (const i of order) {
        pending[i].resolve(lists[i]);
        await settle();
      }
      expect(store.state.turns).toEqual([answered("2")]);
      expect(store.state.historyWikiId).toBe(2);
      expect(storage.items.has(chatKey(1))).toBe(false);
      expect(storage.json(chatKey(2))).toEqual([answered("2")]);
    }
  });

  it("going back to a wiki before its first load ended keeps the newer load's list", async () => {
    const loads: ReturnType<typeof deferred<ChatTurn[]>>[] = [];
    const { store } = makeStore({
      chatHistory: (id) => {
        if (id === 2) return [answered("2")];
        loads.push(deferred<ChatTurn[]>());
        return loads[loads.length - 1].promise;
      },
    });
    store.selectWiki(wiki(1));
    store.selectWiki(wiki(2));
    await settle();
    store.selectWiki(wiki(1));
    loads[1].resolve([answered("1"), answered("3")]);
    await settle();
    loads[0].resolve([answered("1")]);
    await settle();
    expect(store.state.turns).toEqual([answered("1"), answered("3")]);
  });

  it("drops a load overtaken while it was syncing, and a failure of an overtaken load says nothing", async () => {
    const sync = deferred<null>();
    const storage = new MemoryStorage();
    storage.setItem(chatKey(1), JSON.stringify([answered("1")]));
    const { store } = makeStore(
      {
        chatHistory: (id) => (id === 3 ? Promise.reject("Wiki non trovata") : id === 2 ? [answered("2")] : []),
        syncChatHistory: () => sync.promise,
      },
      { storage },
    );
    store.selectWiki(wiki(1));
    await settle();
    store.selectWiki(wiki(2));
    await settle();
    sync.resolve(null);
    await settle();
    expect(store.state.turns).toEqual([answered("2")]);

    const late = deferred<ChatTurn[]>();
    const again = makeStore({ chatHistory: (id) => (id === 3 ? late.promise : [answered("4")]) });
    again.store.selectWiki(wiki(3));
    again.store.selectWiki(wiki(4));
    await settle();
    late.reject("Wiki non trovata");
    await settle();
    expect(again.store.state.notice).toBe("");
    expect(again.store.state.turns).toEqual([answered("4")]);
  });

  it("does not load again when the same wiki is chosen again", async () => {
    const { store, calls } = await inWorkspace([answered("1")]);
    store.selectWiki(wiki(1));
    await settle();
    expect(calls).toEqual([]);
  });
});

describe("sendQuestion", () => {
  it("sends the trimmed question with the last three answered turns and shows it pending", async () => {
    const history = [answered("1"), answered("2"), failedTurn("3"), answered("4"), answered("5")];
    const asking = deferred<typeof ANSWER>();
    const storage = new MemoryStorage();
    const { store, calls } = await inWorkspace(history, { ask: () => asking.promise }, storage);
    store.set({ endpoint: "http://127.0.0.1:9999", token: "", notice: "vecchio" });
    store.setDraft("  Quanto è l'utile?  \n");
    const run = store.sendQuestion();
    expect(store.state).toMatchObject({ busy: true, asking: true, chatStage: "searching", notice: "", draft: "" });
    const pendingTurn = { id: "1738314902123-i", question: "Quanto è l'utile?", createdAt: "2025-01-31T09:15:02.123Z" };
    expect(store.state.turns.at(-1)).toEqual(pendingTurn);
    expect((storage.json(chatKey(1)) as ChatTurn[]).at(-1)).toEqual(pendingTurn);
    expect(calls.map((c) => [c.name, c.args])).toEqual([
      [
        "ask",
        [
          {
            wikiId: 1,
            question: "Quanto è l'utile?",
            model: "qwen3-8b",
            endpoint: "http://127.0.0.1:9999",
            token: "",
            history: [answered("2"), answered("4"), answered("5")],
            turnId: "1738314902123-i",
            createdAt: "2025-01-31T09:15:02.123Z",
            ranking: "italian",
          },
        ],
      ],
    ]);
    store.onChatProgress("generating");
    expect(store.state.chatStage).toBe("generating");
    asking.resolve(ANSWER);
    await run;
    expect(store.state).toMatchObject({ busy: false, asking: false, chatStage: null });
    expect(store.state.turns.at(-1)).toEqual({ ...pendingTurn, answer: ANSWER });
    expect((storage.json(chatKey(1)) as ChatTurn[]).at(-1)).toEqual({ ...pendingTurn, answer: ANSWER });
  });

  it("sends an empty history with the first question", async () => {
    const { store, calls } = await inWorkspace();
    store.setDraft("Prima domanda");
    await store.sendQuestion();
    expect((calls[0].args[0] as { history: unknown }).history).toEqual([]);
  });

  it("keeps a failed question in the conversation with its error and repeats it in the notice", async () => {
    const { store, storage } = await inWorkspace([], { ask: () => Promise.reject("provider AI: LM Studio non risponde") });
    store.setDraft("Domanda");
    await store.sendQuestion();
    const text = "Risposta non disponibile: provider AI: LM Studio non risponde";
    expect(store.state.turns).toEqual([
      { id: "1738314902123-i", question: "Domanda", createdAt: "2025-01-31T09:15:02.123Z", error: text },
    ]);
    expect(store.state.notice).toBe(text);
    expect((storage.json(chatKey(1)) as ChatTurn[])[0].error).toBe(text);
    expect([store.state.busy, store.state.asking, store.state.chatStage]).toEqual([false, false, null]);
  });

  it("asks for a model first and keeps the draft", async () => {
    const { store, calls } = await inWorkspace();
    store.set({ selectedModel: "" });
    store.setDraft("Domanda");
    await store.sendQuestion();
    expect(store.state.notice).toBe("Avvia LM Studio e seleziona un modello prima di inviare la domanda.");
    expect(store.state.draft).toBe("Domanda");
    expect(calls).toEqual([]);
  });

  it("does nothing with a draft of spaces, during an import or while another question runs", async () => {
    const { store, calls } = await inWorkspace();
    store.setDraft("   \n ");
    await store.sendQuestion();
    expect(store.canSend()).toBe(false);
    store.setDraft("Domanda");
    expect(store.canSend()).toBe(true);
    const job = deferred<ImportResult>();
    (store as unknown as { commands: { importDocuments: () => Promise<ImportResult> } }).commands.importDocuments = () =>
      job.promise;
    const run = store.importPaths(["/d"]);
    calls.length = 0;
    await store.sendQuestion();
    job.resolve({ imported: 0, skipped: 0, failed: [], chunks: 0, items: [], notReached: 0, interrupted: null });
    await run;
    store.set({ asking: true, notice: "" });
    await store.sendQuestion();
    expect(calls).toEqual([]);
    expect(store.state.notice).toBe("");
  });

  it("waits for the conversation to load before a question can be sent", async () => {
    const loading = deferred<ChatTurn[]>();
    const { store, calls } = makeStore({ chatHistory: () => loading.promise });
    store.set({ selectedModel: "m" });
    store.selectWiki(wiki(1));
    store.setDraft("Domanda");
    expect(store.canSend()).toBe(false);
    await store.sendQuestion();
    expect(calls.map((c) => c.name)).toEqual(["chatHistory", "watchWiki"]);
    loading.resolve([]);
    await settle();
    expect(store.canSend()).toBe(true);
  });

  it("does not show an answer in another wiki's conversation", async () => {
    const asking = deferred<typeof ANSWER>();
    const { store } = await inWorkspace([], {
      ask: () => asking.promise,
      chatHistory: (id) => (id === 2 ? [answered("7")] : []),
    });
    store.setDraft("Domanda per la prima");
    const run = store.sendQuestion();
    store.selectWiki(wiki(2));
    await settle();
    asking.resolve(ANSWER);
    await run;
    expect(store.state.turns).toEqual([answered("7")]);
    expect(store.state.asking).toBe(false);
  });
});

describe("the exact search setting", () => {
  const rankingSent = (calls: { name: string; args: unknown[] }[]) =>
    calls.filter((c) => c.name === "ask").map((c) => (c.args[0] as { ranking: unknown }).ranking);

  it("sends the default ranking until it is turned on, then classic, and keeps the choice for the next start", async () => {
    const storage = new MemoryStorage();
    const { store, calls } = await inWorkspace([], {}, storage);
    expect(store.state.ranking).toBe("italian");
    store.setDraft("Prima domanda");
    await store.sendQuestion();
    store.setRanking("classic");
    expect(storage.items.get(RANKING_KEY)).toBe("classic");
    store.setDraft("Seconda domanda");
    await store.sendQuestion();
    expect(rankingSent(calls)).toEqual(["italian", "classic"]);

    // A reload: a new page over the same storage starts with the choice made.
    const reloaded = await inWorkspace([], {}, storage);
    expect(reloaded.store.state.ranking).toBe("classic");
    reloaded.store.setDraft("Terza domanda");
    await reloaded.store.sendQuestion();
    expect(rankingSent(reloaded.calls)).toEqual(["classic"]);

    // Turned off again, the next start is back on the default.
    reloaded.store.setRanking("italian");
    expect(storage.items.has(RANKING_KEY)).toBe(false);
    expect(makeStore({}, { storage }).store.state.ranking).toBe("italian");
  });

  it("reads only a stored classic as the exact search, and lives through a storage that fails", async () => {
    for (const stored of ["italian", "CLASSIC", '"classic"', "classica", ""]) {
      const storage = new MemoryStorage();
      storage.items.set(RANKING_KEY, stored);
      expect(makeStore({}, { storage }).store.state.ranking, stored).toBe("italian");
    }
    class FailingStorage extends MemoryStorage {
      getItem(): string | null {
        throw new Error("SecurityError");
      }
      setItem(): void {
        throw new Error("QuotaExceededError");
      }
    }
    const failing = new FailingStorage();
    const { store, calls } = await inWorkspace([], {}, failing);
    expect(store.state.ranking).toBe("italian");
    // The write fails; the choice still holds for the questions of this start.
    store.setRanking("classic");
    store.setDraft("Domanda");
    await store.sendQuestion();
    expect(rankingSent(calls)).toEqual(["classic"]);
    // Outside the application there is no storage at all.
    const preview = new Store({ commands: null, storage: null, openDialog: async () => null });
    preview.setRanking("classic");
    expect(preview.state.ranking).toBe("classic");
  });
});

describe("the local copy written after the frame", () => {
  // A store in wiki 1 whose copies wait until the test runs the jobs handed to `later`.
  async function waiting(turns: ChatTurn[], answers: Answers = {}) {
    const jobs: (() => void)[] = [];
    const made = makeStore({ chatHistory: () => turns, ...answers }, { later: (job) => jobs.push(job) });
    made.store.set({ selectedModel: "qwen3-8b" });
    made.store.selectWiki(wiki(1));
    await settle();
    const runJobs = () => jobs.splice(0).forEach((job) => job());
    runJobs();
    return { ...made, jobs, runJobs };
  }

  it("writes the latest list once the job runs, one job for many changes", async () => {
    const { store, storage, jobs, runJobs } = await waiting([answered("1")]);
    expect(storage.json(chatKey(1))).toEqual([answered("1")]);
    const writes = storage.writes;
    store.setDraft("Dove si ritira l'olio?");
    const asking = store.sendQuestion();
    expect(storage.writes).toBe(writes);
    await asking;
    expect(jobs.length).toBe(1);
    runJobs();
    expect(storage.writes).toBe(writes + 1);
    const saved = storage.json(chatKey(1)) as ChatTurn[];
    expect(saved.map((t) => t.id)).toEqual(["1", "1738314902123-i"]);
    expect(saved[1].answer).toEqual(ANSWER);
  });

  it("writes each wiki's own list when the wiki changed before the job ran", async () => {
    const { store, storage, runJobs } = await waiting([answered("1")], {
      chatHistory: (id: number) => (id === 1 ? [answered("1")] : [answered("7")]),
    });
    store.set({ turns: [answered("1"), answered("2")] });
    store.selectWiki(wiki(2));
    await settle();
    runJobs();
    expect(storage.json(chatKey(1))).toEqual([answered("1"), answered("2")]);
    expect(storage.json(chatKey(2))).toEqual([answered("7")]);
  });

  it("a load reads the copy with the writes still waiting", async () => {
    const cores = new Map<number, ChatTurn[]>([
      [1, [answered("1")]],
      [2, []],
    ]);
    const { store, runJobs } = await waiting([], { chatHistory: (id: number) => cores.get(id) ?? [] });
    store.selectWiki(wiki(2));
    await settle();
    store.set({ turns: [answered("5"), answered("6")] });
    store.selectWiki(wiki(1));
    await settle();
    // Back to wiki 2, whose core is empty: its copy, not yet written, is what it shows.
    store.selectWiki(wiki(2));
    await settle();
    runJobs();
    expect(store.state.turns).toEqual([answered("5"), answered("6")]);
  });

  it("flushLocalCopies writes at once, and 'Nuova chat' drops a write still waiting", async () => {
    const { store, storage, jobs, runJobs } = await waiting([answered("1")]);
    store.set({ turns: [answered("1"), answered("2")] });
    store.flushLocalCopies();
    expect(storage.json(chatKey(1))).toEqual([answered("1"), answered("2")]);
    runJobs();
    store.set({ turns: [answered("1"), answered("2"), answered("3")] });
    await store.clearChat();
    expect(jobs.length).toBe(1);
    runJobs();
    expect(storage.json(chatKey(1))).toEqual([]);
  });
});

describe("clearChat", () => {
  it("empties the screen and the copy at once, then clears the core", async () => {
    const clearing = deferred<null>();
    const { store, storage, calls } = await inWorkspace([answered("1")], { clearChatHistory: () => clearing.promise });
    store.setDraft("mezza domanda");
    const run = store.clearChat();
    expect(store.state.turns).toEqual([]);
    expect(store.state.draft).toBe("");
    expect(storage.json(chatKey(1))).toEqual([]);
    clearing.resolve(null);
    await run;
    expect(calls.map((c) => [c.name, c.args])).toEqual([["clearChatHistory", [1]]]);
  });

  it("says when the core could not clear", async () => {
    const { store } = await inWorkspace([answered("1")], { clearChatHistory: () => Promise.reject("database non disponibile: x") });
    await store.clearChat();
    expect(store.state.notice).toBe("Non sono riuscito a cancellare la cronologia: database non disponibile: x");
    expect(store.state.turns).toEqual([]);
  });
});

describe("opening a source", () => {
  it("asks the core to open the document's path and shows nothing when that fails", async () => {
    const { store, calls } = await inWorkspace([], { openSource: () => Promise.reject("apertura non riuscita") });
    store.openSource("/d/Bilancio.pdf");
    await settle();
    expect(calls.map((c) => [c.name, c.args])).toEqual([["openSource", ["/d/Bilancio.pdf"]]]);
    expect(store.state.notice).toBe("");
  });
});
