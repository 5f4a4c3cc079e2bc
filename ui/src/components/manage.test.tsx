// @vitest-environment happy-dom
// The wiki that follows its folders, and what the person manages on the page: «Aggiorna» and
// the watch's reports, documents and wikis removed or renamed, the settings kept, a stopped
// answer, a confirmed new chat. Drawn in happy-dom against a core whose answers the test
// decides; the events come through a window bridge of the test's own.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { chatKey } from "../chat";
import { Store } from "../store";
import {
  ANSWER,
  MACHINE,
  MemoryStorage,
  OFFLINE,
  ONLINE,
  RESULT,
  TEXT_PREVIEW,
  answered,
  deferred,
  documentEntry,
  fakeCommands,
  model,
  searchItem,
  settle,
  wiki,
} from "../testing";
import type { ChatAnswer, ChatTurn, ImportResult, SavedSettings, WikiSummary } from "../types";
import { App } from "./App";

let root: HTMLElement;
let handlers: Map<string, Set<(payload: unknown) => void>>;

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
  // The window's bridge as far as the page's events need it: the commands go through the
  // test's own core.
  handlers = new Map();
  (globalThis as { __corvia?: unknown }).__corvia = {
    invoke: async () => {
      throw "non previsto";
    },
    openDialog: async () => null,
    listen: (event: string, handler: (payload: unknown) => void) => {
      const set = handlers.get(event) ?? new Set();
      set.add(handler);
      handlers.set(event, set);
      return () => set.delete(handler);
    },
  };
});

afterEach(() => {
  render(null, root);
  root.remove();
  delete (globalThis as { __corvia?: unknown }).__corvia;
});

async function emit(event: string, payload: unknown) {
  await act(async () => {
    for (const handler of handlers.get(event) ?? []) handler(payload);
  });
  await act(settle);
}

type Answers = Parameters<typeof fakeCommands>[0];

async function mount(answers: Answers = {}, storage = new MemoryStorage()) {
  const fake = fakeCommands({
    latestWiki: () => wiki(1, "Manuali"),
    listWikis: () => [wiki(1, "Manuali"), wiki(2, "Ricette")],
    ...answers,
  });
  const store = new Store({ commands: fake.commands, storage, openDialog: async () => null });
  await act(async () => {
    render(<App store={store} />, root);
  });
  await act(settle);
  if (store.state.selectedModel === "") await act(async () => store.set({ selectedModel: "qwen3-8b" }));
  const argsOf = (name: keyof typeof fake.commands) => fake.calls.filter((c) => c.name === name).map((c) => c.args);
  return { store, storage, argsOf, ...fake };
}

const $ = <T extends Element = HTMLElement>(selector: string) => root.querySelector<T>(selector);
const $$ = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)];
const text = (selector: string) => $(selector)?.textContent ?? null;
async function click(el: Element | null) {
  if (!el) throw new Error("nothing to click");
  await act(async () => (el as HTMLElement).click());
  await act(settle);
}
async function typeIn(el: HTMLInputElement | HTMLSelectElement | null, value: string, event = "input") {
  if (!el) throw new Error("no field");
  await act(async () => {
    el.value = value;
    el.dispatchEvent(new Event(event, { bubbles: true }));
  });
  await act(settle);
}
async function key(target: Element | null, init: KeyboardEventInit) {
  if (!target) throw new Error("no target");
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  await act(async () => {
    target.dispatchEvent(event);
  });
  await act(settle);
  return event;
}
async function submit(form: Element | null) {
  if (!form) throw new Error("no form");
  await act(async () => {
    form.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
  });
  await act(settle);
}
const tab = (label: string) => $$(".mode-tabs .tab").find((t) => t.textContent === label) ?? null;
const dialog = () => $(".dialog");
const dialogButton = (label: string) =>
  [...(dialog()?.querySelectorAll<HTMLButtonElement>("button") ?? [])].find((b) => b.textContent === label) ?? null;
// Opens the "⋯" menu of `scope` and picks the item with `action`.
async function menuPick(scope: string, action: string) {
  await click($(`${scope} .menu-button`));
  await click($(`.menu [data-action=${action}]`));
}
const entryNames = () => $$(".wiki-entry-name").map((e) => e.textContent);

describe("«Aggiorna»", () => {
  it("syncs the wiki shown with the import's panel and «Interrompi», then reports the new statuses", async () => {
    const running = deferred<ImportResult>();
    let listed: WikiSummary[] = [wiki(1, "Manuali"), wiki(2, "Ricette")];
    const { store, argsOf } = await mount({ syncWiki: () => running.promise, listWikis: () => listed });
    const sync = $<HTMLButtonElement>(".workspace-actions [data-action=sync]")!;
    expect(sync.textContent).toBe("↻Aggiorna");
    await click(sync);
    expect(argsOf("syncWiki")).toEqual([[1]]);
    // The same panel as an import, its events and its stop.
    await act(async () =>
      store.onImportProgress({ wikiId: 1, phase: "indexing", processed: 1, total: 4, currentFile: "nuovo.md", workDone: 1, workTotal: 4 }),
    );
    expect(text(".import-progress-line")).toBe("1 di 4 · nuovo.md");
    expect($$(".workspace-actions button").map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true]);
    await click($("button.import-stop"));
    expect(argsOf("cancelImport")).toEqual([[1]]);

    listed = [{ ...wiki(1, "Manuali"), documentCount: 3, chunkCount: 17 }, wiki(2, "Ricette")];
    await act(async () =>
      running.resolve({
        ...RESULT,
        imported: 1,
        chunks: 4,
        skipped: 5,
        removed: 1,
        moved: 2,
        unreachable: 1,
        items: [
          { name: "nuovo.md", status: "imported", message: "importato" },
          { name: "vecchio.pdf", status: "removed", message: "rimosso" },
          { name: "contratto.pdf", status: "moved", message: "spostato da «/d/vecchi/contratto.pdf»" },
          { name: "/media/usb", status: "unreachable", message: "non raggiungibile: la cartella non c'è più, i suoi documenti restano" },
        ],
      }),
    );
    await act(settle);
    expect($(".import-panel")).toBeNull();
    const report = $<HTMLDetailsElement>(".import-report")!;
    expect(report.querySelector("summary")!.textContent).toBe(
      "Esito aggiornamento · 1 indicizzati · 5 invariati · 1 rimosso · 2 spostati · 1 non raggiungibile · 0 non elaborati",
    );
    // A source out of reach is what the person acts on: the report opens, and it comes first.
    expect(report.open).toBe(true);
    expect($$(".report-item").map((r) => [r.querySelector(".report-mark")!.textContent, r.querySelector(".report-name")!.textContent])).toEqual([
      ["?", "/media/usb"],
      ["✓", "nuovo.md"],
      ["−", "vecchio.pdf"],
      ["→", "contratto.pdf"],
    ]);
    expect(text(".notice-text")).toBe("Wiki aggiornata: 1 documento importato, 1 rimosso, 2 spostati, 1 fonte non raggiungibile.");
    // The counts come from the library read again: a removal is not in the events.
    expect(text(".workspace-counts")).toBe("3 documenti · 17 passaggi indicizzati");
    expect($$(".wiki-entry-count")[0].textContent).toBe("3 documenti");
    expect($$(".workspace-actions button").map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, false, false]);
  });

  it("says a failed sync failed, and a sync with nothing to do that the wiki is up to date", async () => {
    let reply: () => unknown = () => Promise.reject("database non disponibile: locked");
    await mount({ syncWiki: () => reply() });
    await click($(".workspace-actions [data-action=sync]"));
    expect(text(".notice-text")).toBe("Aggiornamento non riuscito: database non disponibile: locked");
    expect($(".import-report")).toBeNull();
    reply = () => ({ ...RESULT, skipped: 12, removed: 0, moved: 0, unreachable: 0 });
    await click($(".workspace-actions [data-action=sync]"));
    expect(text(".notice-text")).toBe("La Wiki è già aggiornata: nessun file è cambiato.");
    expect(text(".import-report summary")).toBe("Esito aggiornamento · 0 indicizzati · 12 invariati · 0 non elaborati");
    expect($<HTMLDetailsElement>(".import-report")!.open).toBe(false);
  });
});

describe("the watch of the folders", () => {
  it("follows the wiki shown, and its report shows by itself and refreshes the counts, the documents and the results", async () => {
    let listed: WikiSummary[] = [wiki(1, "Manuali"), wiki(2, "Ricette")];
    const { argsOf } = await mount({
      listWikis: () => listed,
      listDocuments: () => ({ documents: [documentEntry(1, "torta.md"), documentEntry(2, "vecchio.pdf")] }),
      searchPassages: () => ({ items: [searchItem(1)], hasMore: false }),
    });
    expect(argsOf("watchWiki")).toEqual([[1]]);
    await click($$(".wiki-entry")[1]);
    expect(argsOf("watchWiki")).toEqual([[1], [2]]);

    // Words searched in "Fonti originali", then the documents of "Wiki" on screen.
    await click(tab("Fonti originali"));
    await typeIn($<HTMLInputElement>(".search-bar input"), "farina");
    await click(tab("Wiki"));
    expect(argsOf("searchPassages")).toEqual([[2, "farina", 0, 20]]);
    expect(argsOf("listDocuments")).toEqual([[2]]);
    const lists = argsOf("listWikis").length;

    // A report of the wiki left before: not shown, though its count in the library follows.
    listed = [{ ...wiki(1, "Manuali"), documentCount: 9 }, wiki(2, "Ricette")];
    await emit("sync-report", { wikiId: 1, report: { ...RESULT, imported: 7, chunks: 30 } });
    expect(text(".notice-text")).toBeNull();
    expect($(".import-report")).toBeNull();
    expect(text("#workspace-title")).toBe("Ricette");
    expect(text(".workspace-counts")).toBe("2 documenti · 10 passaggi indicizzati");
    expect($$(".wiki-entry-count").map((e) => e.textContent)).toEqual(["9 documenti", "2 documenti"]);
    expect(argsOf("listWikis").length).toBe(lists + 1);
    expect(argsOf("listDocuments")).toEqual([[2]]);

    // A report of the wiki shown: the notice, the report, and everything listed read again.
    listed = [{ ...wiki(1, "Manuali"), documentCount: 9 }, { ...wiki(2, "Ricette"), documentCount: 1, chunkCount: 6 }];
    await emit("sync-report", {
      wikiId: 2,
      report: { ...RESULT, skipped: 1, removed: 1, items: [{ name: "vecchio.pdf", status: "removed", message: "rimosso" }] },
    });
    expect(text(".notice-text")).toBe("I file della Wiki sono cambiati, aggiornamento eseguito: 1 rimosso.");
    expect(text(".import-report summary")).toBe("Esito aggiornamento · 0 indicizzati · 1 invariati · 1 rimosso · 0 non elaborati");
    expect($(".import-report")!.getAttribute("data-source")).toBe("watch");
    expect(text(".workspace-counts")).toBe("1 documenti · 6 passaggi indicizzati");
    expect(argsOf("listDocuments")).toEqual([[2], [2]]);
    expect(argsOf("searchPassages")).toEqual([[2, "farina", 0, 20], [2, "farina", 0, 20]]);
  });

  it("while the wiki's own import runs, only tells what the watch changed; the import's report follows", async () => {
    const running = deferred<ImportResult>();
    const { store } = await mount({ importDocuments: () => running.promise });
    let importing!: Promise<void>;
    await act(async () => {
      importing = store.importPaths(["/d/nuovi"], "folder");
    });
    await emit("sync-report", { wikiId: 1, report: { ...RESULT, removed: 2 } });
    expect(text(".notice-text")).toBe("I file della Wiki sono cambiati, aggiornamento eseguito: 2 rimossi.");
    expect($(".import-panel")).not.toBeNull();
    expect($(".import-report")).toBeNull();
    await act(async () => {
      running.resolve({ ...RESULT, imported: 1, chunks: 2 });
      await importing;
    });
    expect(text(".import-report summary")).toBe("Esito importazione · 1 indicizzati · 0 già presenti · 0 non elaborati");
  });
});

describe("the documents of the Wiki tab", () => {
  const documents = [documentEntry(4, "Bilancio.pdf"), documentEntry(7, "appunti.md", { status: "mancante" })];
  const rowOf = (id: number) => `.documents tr[data-document-id="${id}"]`;
  const names = () => $$(".documents tbody .document-open").map((b) => b.textContent);

  it("«Rimuovi» asks first, naming the document; «Annulla» and Esc leave it, «Rimuovi» removes it", async () => {
    let listed = documents;
    const { argsOf } = await mount({
      listDocuments: () => ({ documents: listed }),
      removeDocument: (_w, id) => ({ documentId: id, name: "Bilancio.pdf" }),
    });
    await click(tab("Wiki"));
    await menuPick(rowOf(4), "remove");
    expect(dialog()!.getAttribute("role")).toBe("dialog");
    expect(dialog()!.getAttribute("aria-modal")).toBe("true");
    expect(text(".dialog-title")).toBe("Rimuovere «Bilancio.pdf» dalla Wiki?");
    expect(text(".dialog-text")).toContain("Il file «/d/Bilancio.pdf» resta dov’è");
    expect(text(".dialog-text")).toContain("gli aggiornamenti della cartella non lo importano di nuovo");
    // The safe choice has the focus.
    expect(document.activeElement).toBe(dialogButton("Annulla"));
    await click(dialogButton("Annulla"));
    expect(dialog()).toBeNull();

    await menuPick(rowOf(4), "remove");
    await key(dialog(), { key: "Escape" });
    expect(dialog()).toBeNull();
    expect(argsOf("removeDocument")).toEqual([]);
    expect(names()).toEqual(["appunti.md", "Bilancio.pdf"]);

    await menuPick(rowOf(4), "remove");
    listed = [documents[1]];
    await click(dialogButton("Rimuovi"));
    expect(argsOf("removeDocument")).toEqual([[1, 4]]);
    expect(dialog()).toBeNull();
    expect(names()).toEqual(["appunti.md"]);
    expect(text(".notice-text")).toBe("«Bilancio.pdf» è stato rimosso dalla Wiki. Il file resta dov’era.");
    // The list and the counts are read again.
    expect(argsOf("listDocuments").length).toBe(2);
  });

  it("keeps the dialog and the row when the removal fails, with the reason", async () => {
    const { argsOf } = await mount({
      listDocuments: () => ({ documents }),
      removeDocument: () => Promise.reject("database non disponibile: locked"),
    });
    await click(tab("Wiki"));
    await menuPick(rowOf(4), "remove");
    await click(dialogButton("Rimuovi"));
    expect(argsOf("removeDocument")).toEqual([[1, 4]]);
    expect(text(".dialog-error")).toBe("Rimozione non riuscita: database non disponibile: locked");
    expect(dialogButton("Rimuovi")!.disabled).toBe(false);
    expect(names()).toEqual(["appunti.md", "Bilancio.pdf"]);
  });

  it("«Leggi di nuovo» reads the document again as an import and lists the documents again; a file that is gone cannot be read", async () => {
    const { argsOf } = await mount({
      listDocuments: () => ({ documents }),
      rereadDocument: () => ({ ...RESULT, imported: 1, chunks: 9, items: [{ name: "Bilancio.pdf", status: "imported", message: "importato" }] }),
    });
    await click(tab("Wiki"));
    await click($(`${rowOf(7)} .menu-button`));
    expect($<HTMLButtonElement>(".menu [data-action=reread]")!.disabled).toBe(true);
    await key($(".menu [data-action=remove]"), { key: "Escape" });
    expect($(".menu")).toBeNull();

    await menuPick(rowOf(4), "reread");
    expect(argsOf("rereadDocument")).toEqual([[1, 4]]);
    expect(text(".notice-text")).toBe("«Bilancio.pdf» letto di nuovo: 9 passaggi indicizzati.");
    expect(text(".import-report summary")).toBe("Esito importazione · 1 indicizzati · 0 già presenti · 0 non elaborati");
    expect(argsOf("listDocuments").length).toBe(2);
  });

  it("offers no removal nor reading while the wiki imports", async () => {
    const running = deferred<ImportResult>();
    const { store } = await mount({ listDocuments: () => ({ documents }), importDocuments: () => running.promise });
    await click(tab("Wiki"));
    await act(async () => {
      void store.importPaths(["/d/altro.md"]);
    });
    await click($(`${rowOf(4)} .menu-button`));
    expect($$(".menu .menu-item").map((b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual([
      ["Leggi di nuovo", true],
      ["Rimuovi…", true],
    ]);
  });
});

describe("the wikis of the library", () => {
  it("renames a wiki in place: Enter keeps the name, Esc and an empty name give up", async () => {
    const { argsOf } = await mount({ renameWiki: (id, name) => ({ ...wiki(id), name }) });
    await menuPick(`.wiki-item[data-wiki-id="1"]`, "rename");
    const field = () => $<HTMLInputElement>(".wiki-rename input");
    expect(field()!.value).toBe("Manuali");
    expect(document.activeElement).toBe(field());
    await key(field(), { key: "Escape" });
    expect(field()).toBeNull();
    expect(entryNames()).toEqual(["Manuali", "Ricette"]);

    await menuPick(`.wiki-item[data-wiki-id="1"]`, "rename");
    await typeIn(field(), "   ");
    await submit($(".wiki-rename"));
    expect(text(".notice-text")).toBe("Il nome della Wiki non può essere vuoto.");
    expect(field()).not.toBeNull();

    await typeIn(field(), "  Manuali tecnici ");
    await submit($(".wiki-rename"));
    expect(argsOf("renameWiki")).toEqual([[1, "Manuali tecnici"]]);
    expect(field()).toBeNull();
    expect(entryNames()).toEqual(["Manuali tecnici", "Ricette"]);
    expect(text("#workspace-title")).toBe("Manuali tecnici");
  });

  it("keeps the field open with the core's reason when the name is refused", async () => {
    const { argsOf } = await mount({ renameWiki: () => Promise.reject("esiste già una Wiki con questo nome") });
    await menuPick(`.wiki-item[data-wiki-id="2"]`, "rename");
    await typeIn($<HTMLInputElement>(".wiki-rename input"), "Manuali");
    await submit($(".wiki-rename"));
    expect(argsOf("renameWiki")).toEqual([[2, "Manuali"]]);
    expect(text(".notice-text")).toBe("Non sono riuscito a rinominare la Wiki: esiste già una Wiki con questo nome");
    expect($<HTMLInputElement>(".wiki-rename input")!.value).toBe("Manuali");
    expect(entryNames()).toEqual(["Manuali"]);
  });

  it("removes a wiki from the library keeping its folder; the wiki shown gives way to the next", async () => {
    const storage = new MemoryStorage();
    storage.setItem(chatKey(1), JSON.stringify([answered("1")]));
    const { argsOf } = await mount({}, storage);
    await menuPick(`.wiki-item[data-wiki-id="1"]`, "delete");
    expect(text(".dialog-title")).toBe("Rimuovere «Manuali» dalla libreria?");
    expect(text(".dialog-text")).toBe(
      "La Wiki non comparirà più nell’elenco. La sua cartella «/srv/wiki/w1» resta sul computer con tutti i file: nulla viene eliminato.",
    );
    await click(dialogButton("Annulla"));
    expect(argsOf("deleteWiki")).toEqual([]);
    expect(entryNames()).toEqual(["Manuali", "Ricette"]);

    await menuPick(`.wiki-item[data-wiki-id="1"]`, "delete");
    await click(dialogButton("Rimuovi dalla libreria"));
    expect(argsOf("deleteWiki")).toEqual([[1, false]]);
    expect(dialog()).toBeNull();
    expect(entryNames()).toEqual(["Ricette"]);
    expect(text("#workspace-title")).toBe("Ricette");
    expect(argsOf("watchWiki")).toEqual([[1], [2]]);
    expect(text(".notice-text")).toBe(
      "«Manuali» è stata rimossa dalla libreria. La cartella «/srv/wiki/w1» resta sul computer con tutti i suoi file.",
    );
    // A wiki made later may get its id: its conversation's copy went with it.
    expect(storage.items.has(chatKey(1))).toBe(false);
  });

  it("deletes the wiki's own files only after a second, explicit step, and says the documents were not touched", async () => {
    const { argsOf } = await mount({
      listWikis: () => [wiki(1, "Manuali")],
      deleteWiki: (wikiId, files) => ({ wikiId, filesRemoved: files ? 6 : 0, folderKept: true }),
    });
    await menuPick(`.wiki-item[data-wiki-id="1"]`, "delete");
    await click($(".dialog [data-action=delete-files]"));
    expect(dialog()!.getAttribute("data-dialog")).toBe("delete-wiki-files");
    expect(text(".dialog-title")).toBe("Eliminare anche i file della Wiki «Manuali»?");
    expect(text(".dialog-safe")).toBe("I tuoi documenti non vengono mai toccati, né alcun altro file che la Wiki non ha creato.");
    // Back to the first step, which deletes nothing.
    await click(dialogButton("Indietro"));
    expect(dialog()!.getAttribute("data-dialog")).toBe("delete-wiki");
    await click($(".dialog [data-action=delete-files]"));
    await click(dialogButton("Elimina i file e rimuovi"));
    expect(argsOf("deleteWiki")).toEqual([[1, true]]);
    expect(text(".notice-text")).toBe(
      "«Manuali» è stata rimossa dalla libreria. 6 file creati dalla Wiki sono stati eliminati; la cartella «/srv/wiki/w1» resta perché contiene altri file. I tuoi documenti non sono stati toccati.",
    );
    // No wiki left: the creation step, beside the folder of the one removed, and no watch.
    expect(text("#create-title")).toBe("Crea la tua Wiki");
    expect($<HTMLInputElement>("#storage-folder")!.value).toBe("/srv/wiki");
    expect($(".wiki-library")).toBeNull();
    expect(argsOf("watchWiki")).toEqual([[1], [null]]);
  });

  it("keeps the dialog open with the reason when the core refuses", async () => {
    await mount({ deleteWiki: () => Promise.reject("cartella non scrivibile") });
    await menuPick(`.wiki-item[data-wiki-id="2"]`, "delete");
    await click(dialogButton("Rimuovi dalla libreria"));
    expect(text(".dialog-error")).toBe("Rimozione non riuscita: cartella non scrivibile");
    expect(entryNames()).toEqual(["Manuali", "Ricette"]);
  });
});

describe("the settings kept across starts", () => {
  const saved = (extra: Partial<SavedSettings> = {}): SavedSettings => ({
    endpoint: "http://127.0.0.1:4321",
    model: "gemma",
    token: "segreto",
    tokenStore: "keyring",
    ...extra,
  });

  it("checks the saved address with the saved token and keeps the saved model the server offers", async () => {
    const { argsOf } = await mount({
      loadSettings: () => saved(),
      lmStatus: () => ONLINE,
      listModels: () => [model("qwen3-8b"), model("gemma")],
    });
    expect(argsOf("lmStatus")).toEqual([["http://127.0.0.1:4321", "segreto"]]);
    expect(argsOf("listModels")).toEqual([["http://127.0.0.1:4321", "segreto"]]);
    expect(text(".model-chip")).toBe("Risponde gemma▾");
    expect(text(".connection-pill")).toBe(" LM Studio connesso");
  });

  it.each([
    { case: "saved and answering", settings: saved(), status: ONLINE, title: "#create-title" },
    { case: "the server away", settings: saved(), status: OFFLINE, title: "#hero-title" },
    { case: "no model saved", settings: saved({ model: null }), status: ONLINE, title: "#hero-title" },
    { case: "nothing saved", settings: saved({ endpoint: null, model: null, token: null }), status: ONLINE, title: "#hero-title" },
  ])("without a wiki starts at the creation only with settings that work ($case)", async ({ settings, status, title }) => {
    await mount({
      latestWiki: () => null,
      listWikis: () => [],
      loadSettings: () => settings,
      lmStatus: () => status,
      listModels: () => [model("gemma")],
    });
    expect($(title)).not.toBeNull();
  });

  it("the setup keeps address, model and token when the model step is done", async () => {
    const { store, argsOf } = await mount({
      latestWiki: () => null,
      listWikis: () => [],
      lmStatus: () => ONLINE,
      listModels: () => [model("qwen3-8b"), model("gemma")],
    });
    await act(async () => store.set({ step: 1 }));
    await click($("details.advanced summary"));
    const fields = root.querySelectorAll<HTMLInputElement>(".advanced input");
    await typeIn(fields[0], "http://localhost:1234");
    await typeIn(fields[1], "chiave");
    await click($$(".actions .primary")[0]);
    await typeIn($<HTMLSelectElement>(".field select"), "gemma", "change");
    expect(argsOf("saveSettings")).toEqual([]);
    await click($(".actions .primary"));
    expect(text("#create-title")).toBe("Crea la tua Wiki");
    expect(argsOf("saveSettings")).toEqual([["http://localhost:1234", "gemma", "chiave"]]);
  });

  it("the workspace changes the model and checks the server again without the setup, keeping both", async () => {
    const status = { ...ONLINE };
    const { argsOf } = await mount({
      loadSettings: () => saved({ token: null }),
      lmStatus: (endpoint) => ({ ...status, endpoint }),
      listModels: () => [model("qwen3-8b"), model("gemma")],
    });
    await click($(".model-chip"));
    expect($(".model-chip")!.getAttribute("aria-expanded")).toBe("true");
    const select = $<HTMLSelectElement>(".settings-popover select")!;
    expect([...select.options].map((o) => o.value)).toEqual(["qwen3-8b", "gemma"]);
    await typeIn(select, "qwen3-8b", "change");
    expect(argsOf("saveSettings")).toEqual([["http://127.0.0.1:4321", "qwen3-8b", ""]]);
    expect(text(".model-chip-name")).toBe("qwen3-8b");

    // A half-typed address is checked only when asked.
    const checks = argsOf("lmStatus").length;
    await typeIn($<HTMLInputElement>(".settings-popover input[name=endpoint]"), "http://127.0.0.1:5555");
    await typeIn($<HTMLInputElement>(".settings-popover input[name=token]"), "nuovo");
    expect(argsOf("lmStatus").length).toBe(checks);
    await click($(".settings-popover [data-action=check-server]"));
    expect(argsOf("lmStatus").at(-1)).toEqual(["http://127.0.0.1:5555", "nuovo"]);
    expect(argsOf("saveSettings").at(-1)).toEqual(["http://127.0.0.1:5555", "qwen3-8b", "nuovo"]);
    expect(text(".settings-status")).toBe("LM Studio connesso · API REST v1 disponibile");

    await key($(".settings-popover select"), { key: "Escape" });
    expect($(".settings-popover")).toBeNull();
    expect(document.activeElement).toBe($(".model-chip"));
  });

  it("names a saved model that LM Studio no longer offers, and the one that answers instead", async () => {
    await mount({ loadSettings: () => saved(), lmStatus: () => ONLINE, listModels: () => [model("qwen3-8b")] });
    expect(text(".notice-text")).toBe("Il modello «gemma» non è disponibile in LM Studio: ora risponde «qwen3-8b».");
    expect(text(".model-chip-name")).toBe("qwen3-8b");
  });

  it.each([
    { tokenStore: "memoria" as const, note: "Il portachiavi del sistema non è disponibile: il token resta in memoria solo fino alla chiusura dell’app." },
    { tokenStore: "keyring" as const, note: null },
  ])("says whether the token lasts only until the app closes (kept in the $tokenStore)", async ({ tokenStore, note }) => {
    const { store } = await mount({ loadSettings: () => saved({ tokenStore }), lmStatus: () => ONLINE });
    await click($(".model-chip"));
    expect(text(".settings-popover .token-note")).toBe(note);
    await act(async () => store.set({ step: 1 }));
    expect(text(".advanced .token-note")).toBe(note);
  });
});

describe("stopping an answer", () => {
  it("«Interrompi» cancels the turn's answer: the turn shows as stopped and the composer is free again", async () => {
    const asking = deferred<ChatAnswer>();
    const { store, argsOf } = await mount({
      ask: () => asking.promise,
      cancelAnswer: () => {
        asking.reject("Risposta interrotta.");
        return true;
      },
    });
    await act(async () => {
      store.setDraft("Quanto costa?");
      void store.sendQuestion();
    });
    await act(settle);
    const stop = $<HTMLButtonElement>(".thinking [data-action=stop-answer]")!;
    expect(stop.textContent).toBe("Interrompi");
    const turnId = (argsOf("ask")[0][0] as { turnId: string }).turnId;
    await click(stop);
    expect(argsOf("cancelAnswer")).toEqual([[turnId]]);
    expect($(".thinking")).toBeNull();
    expect(text(".chat-turn .answer-stopped")).toBe("Risposta interrotta");
    expect($(".answer-error")).toBeNull();
    expect(text(".notice-text")).toBeNull();
    const area = $<HTMLTextAreaElement>("form.composer textarea")!;
    expect(area.disabled).toBe(false);
    expect(area.placeholder).toBe("Fai una domanda sui documenti…");
  });

  it("a stop the core could not take gives the button back and says why", async () => {
    const asking = deferred<ChatAnswer>();
    const { store } = await mount({ ask: () => asking.promise, cancelAnswer: () => Promise.reject("comando non disponibile") });
    await act(async () => {
      store.setDraft("Quanto costa?");
      void store.sendQuestion();
    });
    await click($(".thinking [data-action=stop-answer]"));
    expect(text(".notice-text")).toBe("Interruzione non riuscita: comando non disponibile");
    expect($<HTMLButtonElement>(".thinking [data-action=stop-answer]")!.disabled).toBe(false);
    await act(async () => asking.resolve(ANSWER));
    await act(settle);
    expect(text(".answer-text")).toBe(ANSWER.answer);
  });
});

describe("«Nuova chat»", () => {
  const turns: ChatTurn[] = [answered("1"), answered("2")];

  it("asks first: «Annulla» keeps the conversation, «Cancella la chat» deletes it", async () => {
    const { argsOf } = await mount({ chatHistory: () => turns });
    await click($(".reset-chat"));
    expect(text(".dialog-title")).toBe("Iniziare una nuova chat?");
    expect(text(".dialog-text")).toContain("La conversazione di «Manuali» verrà cancellata");
    await click(dialogButton("Annulla"));
    expect(argsOf("clearChatHistory")).toEqual([]);
    expect($$(".chat-turn")).toHaveLength(2);

    await click($(".reset-chat"));
    await click(dialogButton("Cancella la chat"));
    expect(argsOf("clearChatHistory")).toEqual([[1]]);
    expect(argsOf("saveChatTranscript")).toEqual([]);
    expect($$(".chat-turn")).toHaveLength(0);
    expect(dialog()).toBeNull();
  });

  it("saves the transcript first; a cancelled save dialog stays in the question, a failed one says why", async () => {
    let reply: () => unknown = () => null;
    const { argsOf } = await mount({ chatHistory: () => turns, saveChatTranscript: () => reply() });
    await click($(".reset-chat"));
    await click(dialogButton("Salva la trascrizione"));
    expect(argsOf("saveChatTranscript")).toEqual([[1]]);
    expect(dialog()).not.toBeNull();
    expect(argsOf("clearChatHistory")).toEqual([]);

    reply = () => Promise.reject("disco pieno");
    await click(dialogButton("Salva la trascrizione"));
    expect(text(".dialog-error")).toBe("Trascrizione non salvata: disco pieno");
    expect(argsOf("clearChatHistory")).toEqual([]);
    expect($$(".chat-turn")).toHaveLength(2);

    reply = () => ({ path: "/home/anna/Manuali.md" });
    await click(dialogButton("Salva la trascrizione"));
    expect(dialog()).toBeNull();
    expect(argsOf("clearChatHistory")).toEqual([[1]]);
    expect($$(".chat-turn")).toHaveLength(0);
    expect(text(".notice-text")).toBe("Trascrizione salvata in «/home/anna/Manuali.md». Nuova chat iniziata.");
  });

  it("holds the keys while open: Esc closes the dialog, not the preview behind it", async () => {
    await mount({ chatHistory: () => turns, previewCitation: () => TEXT_PREVIEW });
    await click($(".answer .citation"));
    expect($(".preview")).not.toBeNull();
    await click($(".reset-chat"));
    const escape = await key(document.activeElement, { key: "Escape" });
    expect(escape.defaultPrevented).toBe(true);
    expect(dialog()).toBeNull();
    expect($(".preview")).not.toBeNull();
  });
});

describe("the texts that name the machine", () => {
  it.each([
    { os: "Darwin", word: "Mac" },
    { os: "Linux", word: "computer" },
    { os: "Sistema sconosciuto", word: "computer" },
  ])("say «$word» on $os", async ({ os, word }) => {
    const { store } = await mount({ latestWiki: () => null, listWikis: () => [wiki(1)], systemInfo: () => ({ ...MACHINE, os }) });
    expect(text(".privacy-card strong")).toBe(`100% sul tuo ${word}`);
    expect($$(".principles li span").map((s) => s.textContent)).toContain(`I file non lasciano mai il ${word}.`);
    await act(async () => store.set({ step: 2 }));
    expect(text(".recommendation .card-label")).toBe(`Consigliato per questo ${word}`);
  });

  it("say «computer» until the core has said which system it runs on", async () => {
    const info = deferred<typeof MACHINE>();
    await mount({ latestWiki: () => null, systemInfo: () => info.promise });
    expect(text(".privacy-card strong")).toBe("100% sul tuo computer");
    await act(async () => info.resolve({ ...MACHINE, os: "Darwin" }));
    await act(settle);
    expect(text(".privacy-card strong")).toBe("100% sul tuo Mac");
  });
});
