// @vitest-environment happy-dom
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Store } from "../store";
import { ANSWER, MemoryStorage, ONLINE, RESULT, TEXT_PREVIEW, answered, deferred, fakeCommands, model, settle, wiki } from "../testing";
import type { ChatTurn, ImportResult } from "../types";
import { App } from "./App";
import { SHOWN_TURNS, answerParts, scrollTarget, smoothTo } from "./Chat";

let root: HTMLElement;

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
});

async function mount(
  turns: ChatTurn[] = [],
  answers: Parameters<typeof fakeCommands>[0] = {},
  storage = new MemoryStorage(),
) {
  const fake = fakeCommands({ latestWiki: () => wiki(1), listWikis: () => [wiki(1)], chatHistory: () => turns, ...answers });
  const store = new Store({ commands: fake.commands, storage, openDialog: async () => null });
  await act(async () => {
    render(<App store={store} />, root);
  });
  await act(settle);
  await act(async () => store.set({ selectedModel: "qwen3-8b" }));
  return { store, ...fake };
}

const $ = <T extends Element = HTMLElement>(selector: string) => root.querySelector<T>(selector);
const $$ = (selector: string) => [...root.querySelectorAll<HTMLElement>(selector)];
const text = (selector: string) => $(selector)?.textContent ?? null;

async function type(value: string) {
  const area = $<HTMLTextAreaElement>("form.composer textarea")!;
  await act(async () => {
    area.value = value;
    area.dispatchEvent(new Event("input", { bubbles: true }));
  });
  return area;
}

async function press(area: HTMLTextAreaElement, init: KeyboardEventInit & { keyCode?: number }) {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  if (init.keyCode !== undefined) Object.defineProperty(event, "keyCode", { value: init.keyCode });
  await act(async () => {
    area.dispatchEvent(event);
  });
  await act(settle);
  return event;
}

describe("the composer", () => {
  it("sends on Enter, not on Shift+Enter nor while an input method composes", async () => {
    const { calls } = await mount();
    const area = await type("Quanto è l'utile?");
    const asks = () => calls.filter((c) => c.name === "ask").length;

    expect((await press(area, { key: "Enter", shiftKey: true })).defaultPrevented).toBe(false);
    expect((await press(area, { key: "Enter", isComposing: true })).defaultPrevented).toBe(false);
    expect((await press(area, { key: "Enter", keyCode: 229 })).defaultPrevented).toBe(false);
    expect(asks()).toBe(0);

    expect((await press(area, { key: "Enter" })).defaultPrevented).toBe(true);
    expect(asks()).toBe(1);
    expect((calls.find((c) => c.name === "ask")!.args[0] as { question: string }).question).toBe("Quanto è l'utile?");
  });

  it("keeps the send button disabled for a draft of spaces, and Enter then sends nothing", async () => {
    const { calls } = await mount();
    const button = $<HTMLButtonElement>("form.composer button[type=submit]")!;
    expect(button.getAttribute("aria-label")).toBe("Invia domanda");
    const area = await type("   ");
    expect(button.disabled).toBe(true);
    await press(area, { key: "Enter" });
    expect(calls.some((c) => c.name === "ask")).toBe(false);
    await type("Domanda");
    expect(button.disabled).toBe(false);
  });

  it("locks the chat card of the importing wiki only, and says so", async () => {
    const job = deferred<ImportResult>();
    const { store, calls } = await mount([answered("1")], {
      latestWiki: () => wiki(1, "Manuali"),
      listWikis: () => [wiki(1, "Manuali"), wiki(2, "Ricette")],
      importDocuments: () => job.promise,
    });
    let importing!: Promise<void>;
    await act(async () => {
      importing = store.importPaths(["/d"]);
    });
    const card = () => $(".chat-card")!;
    const area = () => $<HTMLTextAreaElement>("textarea")!;
    expect(card().classList.contains("is-importing")).toBe(true);
    expect(card().getAttribute("aria-disabled")).toBe("true");
    expect(area().disabled).toBe(true);
    expect(area().placeholder).toBe("Chat disponibile al termine dell’indicizzazione");
    expect(text(".composer-hint")).toBe("Indicizzazione in corso · La chat è temporaneamente sospesa");
    expect($$(".workspace-actions button").map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true]);
    expect($(".import-panel")).not.toBeNull();
    // The library tells which wiki imports.
    await act(async () =>
      store.onImportProgress({ wikiId: 1, phase: "indexing", processed: 1, total: 4, currentFile: "a.md", workDone: 30, workTotal: 120 }),
    );
    expect($$(".wiki-entry-count").map((e) => e.textContent)).toEqual(["2 documenti · importazione 25%", "2 documenti"]);
    expect($$(".wiki-entry-import-fill").map((e) => e.style.transform)).toEqual(["scaleX(0.25)"]);

    // Another wiki: no panel, nothing locked, and a question goes.
    await act(async () => $$(".wiki-entry")[1].click());
    await act(settle);
    expect(text("#workspace-title")).toBe("Ricette");
    expect($(".import-panel")).toBeNull();
    expect(card().classList.contains("is-importing")).toBe(false);
    expect(card().hasAttribute("aria-disabled")).toBe(false);
    expect($$(".workspace-actions button").map((b) => (b as HTMLButtonElement).disabled)).toEqual([false, false, false]);
    await press(await type("Che cosa cucino?"), { key: "Enter" });
    expect(calls.filter((c) => c.name === "ask").map((c) => (c.args[0] as { wikiId: number }).wikiId)).toEqual([2]);
    expect($$(".answer .answer-text").at(-1)!.textContent).toBe(ANSWER.answer);

    // The import ends elsewhere: a notice names its wiki; its report waits for it.
    await act(async () => {
      job.resolve({ ...RESULT, imported: 1, chunks: 4, items: [{ name: "a.md", status: "imported", message: "ok" }] });
      await importing;
    });
    expect(text(".notice-text")).toBe("Wiki «Manuali»: 1 documenti importati, 4 passaggi indicizzati.");
    expect($(".import-report")).toBeNull();
    await act(async () => $$(".wiki-entry")[0].click());
    await act(settle);
    expect(text(".import-report summary")).toBe("Esito importazione · 1 indicizzati · 0 già presenti · 0 non elaborati");
    expect(card().classList.contains("is-importing")).toBe(false);
    expect(text(".workspace-counts")).toBe("3 documenti · 14 passaggi indicizzati");
  });

  it("does not draw the conversation again for the events of an import", async () => {
    const job = deferred<ImportResult>();
    const { store } = await mount([answered("1"), answered("2")], { importDocuments: () => job.promise });
    void store.importPaths(["/d"]);
    await act(settle);
    const turns = $$(".chat-turn");
    const answerText = $$(".answer-text")[0].firstChild;
    const observer = new MutationObserver(() => {});
    observer.observe($(".conversation")!, { subtree: true, childList: true, characterData: true, attributes: true });
    for (let i = 1; i <= 5; i++) {
      await act(async () =>
        store.onImportProgress({ wikiId: 1, phase: "indexing", processed: i, total: 9, currentFile: `f${i}.md`, workDone: i, workTotal: 9, documentCount: 2 + i, chunkCount: 10 + i }),
      );
    }
    expect(text(".import-progress-line")).toBe("5 di 9 · f5.md");
    expect(text(".workspace-counts")).toBe("7 documenti · 15 passaggi indicizzati");
    expect(observer.takeRecords()).toEqual([]);
    observer.disconnect();
    expect($$(".chat-turn")).toEqual(turns);
    expect($$(".answer-text")[0].firstChild).toBe(answerText);
  });
});

describe("the conversation", () => {
  it("shows answers with numbered citations that open their preview, and the file from it", async () => {
    const turn: ChatTurn = {
      ...answered("1"),
      answer: {
        ...ANSWER,
        citations: [
          { ...ANSWER.citations[0], page: 3 },
          { documentName: "Note.md", documentPath: "/d/Note.md", page: null, excerpt: "appunti" },
        ],
      },
    };
    const { calls } = await mount([turn], {
      previewCitation: () => ({ ...TEXT_PREVIEW, documentName: "Note.md", documentPath: "/d/Note.md" }),
    });
    const citations = $$(".answer .citation");
    expect(citations.map((c) => c.textContent)).toEqual([
      "1Bilancio.pdf · pagina 3“utile”Anteprima ›",
      "2Note.md“appunti”Anteprima ›",
    ]);
    expect(text(".sources-title")).toBe("Fonti utilizzate");
    await act(async () => citations[1].click());
    await act(settle);
    expect(calls.filter((c) => c.name === "previewCitation").map((c) => c.args)).toEqual([[1, "/d/Note.md", null, "appunti"]]);
    expect(calls.some((c) => c.name === "openSource")).toBe(false);
    expect(text(".preview-title")).toBe("Note.md");
    await act(async () => $<HTMLButtonElement>(".preview-open")!.click());
    await act(settle);
    expect(calls.filter((c) => c.name === "openSource").map((c) => c.args)).toEqual([["/d/Note.md"]]);
  });

  it("warns when the sources may not be enough, without a sources heading when none are cited", async () => {
    const turn: ChatTurn = { ...answered("1"), answer: { answer: "Non so.", citations: [], insufficientSources: true } };
    await mount([turn]);
    expect(text(".caution")).toBe("Le fonti disponibili potrebbero non essere sufficienti.");
    expect($(".sources-title")).toBeNull();
  });

  it("shows the stage while a question runs, then the answer", async () => {
    let finish!: (a: typeof ANSWER) => void;
    const { store } = await mount([], { ask: () => new Promise((r) => (finish = r)) });
    const area = await type("Domanda");
    area.focus();
    await press(area, { key: "Enter" });
    expect(area.disabled).toBe(true);
    // A browser takes the focus from a control that gets disabled.
    const elsewhere = document.createElement("button");
    document.body.append(elsewhere);
    elsewhere.focus();
    expect($(".thinking")!.getAttribute("data-stage")).toBe("searching");
    expect(text(".thinking strong")).toBe("Sto cercando nelle fonti…");
    expect($(".thinking")!.getAttribute("role")).toBe("status");
    await act(async () => store.onChatProgress("generating"));
    expect($(".thinking")!.getAttribute("data-stage")).toBe("generating");
    expect(text(".thinking strong")).toBe("Sto preparando la risposta…");
    expect(text(".composer-hint")).toBe("Ricerca in corso · Attendi qualche secondo");
    await act(async () => finish(ANSWER));
    await act(settle);
    expect($(".thinking")).toBeNull();
    expect(text(".answer .answer-text")).toBe(ANSWER.answer);
    // The person can type the next question without reaching for the mouse.
    expect(area.disabled).toBe(false);
    expect(document.activeElement).toBe(area);
    elsewhere.remove();
  });

  it("after 'Nuova chat' shows the empty state and hides the button", async () => {
    await mount([answered("1")]);
    expect(text(".reset-chat")).toBe("Nuova chat");
    await act(async () => $<HTMLButtonElement>(".reset-chat")!.click());
    await act(async () => $<HTMLButtonElement>(".dialog [data-action=confirm]")!.click());
    await act(settle);
    expect($(".reset-chat")).toBeNull();
    expect(text(".empty-state h2")).toBe("Chiedi alla tua conoscenza");
  });
});

describe("the page", () => {
  it("marks itself ready and, outside the application, shows the preview message", async () => {
    const store = new Store({ commands: null, storage: null, openDialog: async () => null });
    await act(async () => {
      render(<App store={store} />, root);
    });
    await act(settle);
    expect($(".app-shell")!.getAttribute("data-ready")).toBe("1");
    await act(async () => store.set({ step: 1 }));
    const cards = $$(".card");
    expect(cards[3].textContent).toContain("Anteprima interfaccia: apri l’app desktop per la diagnostica completa");
    expect(cards[3].classList.contains("warning")).toBe(true);
    expect(text(".connection-pill")).toBe(" LM Studio non connesso");
  });

  it("shows a notice that its close button empties", async () => {
    const { store } = await mount();
    await act(async () => store.set({ notice: "Wiki creata. Ora puoi importare le prime fonti." }));
    expect(text(".notice-text")).toBe("Wiki creata. Ora puoi importare le prime fonti.");
    const close = $<HTMLButtonElement>(".notice button")!;
    expect([close.textContent, close.getAttribute("aria-label")]).toEqual(["×", "Chiudi avviso"]);
    await act(async () => close.click());
    expect($(".notice")).toBeNull();
    expect(store.state.notice).toBe("");
  });

  it("lists the steps as buttons, done ones ticked, and moves only backwards", async () => {
    const store = new Store({ commands: null, storage: null, openDialog: async () => null });
    await act(async () => {
      render(<App store={store} />, root);
    });
    await act(async () => store.set({ step: 2 }));
    const steps = $$(".steps button");
    expect(steps.map((s) => s.textContent)).toEqual(["✓Privacy", "✓Sistema", "3Modello", "4Crea Wiki", "5Workspace"]);
    expect(steps.map((s) => s.className)).toEqual(["step done", "step done", "step active", "step", "step"]);
    await act(async () => steps[4].click());
    expect(store.state.step).toBe(2);
    await act(async () => steps[0].click());
    expect(store.state.step).toBe(0);
  });
});

describe("the model step", () => {
  async function modelStep(reachable: boolean) {
    const store = new Store({ commands: null, storage: null, openDialog: async () => null });
    await act(async () => {
      render(<App store={store} />, root);
    });
    await act(settle);
    const embedding = model("nomic-embed", "embedding");
    const unnamed = { ...model("gemma-3"), displayName: "Gemma 3", quantization: null };
    await act(async () =>
      store.set({
        step: 2,
        serverStatus: reachable ? ONLINE : store.state.serverStatus,
        models: reachable ? [embedding, model("qwen3-8b"), unnamed] : [],
      }),
    );
    return store;
  }

  const options = () => $$("select option").map((o) => [(o as HTMLOptionElement).value, o.textContent]);

  it("offers the language models when the server answers", async () => {
    await modelStep(true);
    expect(options()).toEqual([
      ["", "Seleziona un modello"],
      ["qwen3-8b", "qwen3-8b · Q4_K_M"],
      ["gemma-3", "Gemma 3 · quantizzazione non indicata"],
    ]);
    expect($(".warning-box")).toBeNull();
  });

  it("without the server offers nothing, warns, and still lets the person go on", async () => {
    const store = await modelStep(false);
    expect(options()).toEqual([["", "Avvia prima LM Studio"]]);
    expect(text(".warning-box strong")).toBe("LM Studio non è operativo");
    const next = $$("button").find((b) => b.textContent?.startsWith("Continua"))!;
    await act(async () => next.click());
    expect(store.state.step).toBe(3);
  });
});

describe("the exact search setting", () => {
  // The switch on the model step, found as a person finds it: by the text of its label.
  const exactSearch = () =>
    $$("label.check").find((l) => l.textContent === "Ricerca esatta (classica)")?.querySelector("input") ?? null;

  async function ask(store: Store, question: string) {
    await act(async () => store.selectWiki(wiki(1)));
    await press(await type(question), { key: "Enter" });
  }

  it("is off at first, described, and once on sends classic, on this page and after a reload", async () => {
    const storage = new MemoryStorage();
    const { store, calls } = await mount([], {}, storage);
    await ask(store, "Prima domanda");
    await act(async () => store.goToStep(2));
    const box = exactSearch()!;
    expect(box.type).toBe("checkbox");
    expect(box.checked).toBe(false);
    expect(document.getElementById(box.getAttribute("aria-describedby")!)?.textContent?.trim()).toBe(
      "Cerca le parole esatte come nelle prime versioni, senza radici italiane né correzioni.",
    );
    await act(async () => box.click());
    expect(exactSearch()!.checked).toBe(true);
    await ask(store, "Seconda domanda");
    const sent = () => calls.filter((c) => c.name === "ask").map((c) => (c.args[0] as { ranking: string }).ranking);
    expect(sent()).toEqual(["italian", "classic"]);

    // The window reloads: a new page over the same storage shows the switch on.
    render(null, root);
    const again = await mount([], {}, storage);
    await act(async () => again.store.goToStep(2));
    expect(exactSearch()!.checked).toBe(true);
    await ask(again.store, "Terza domanda");
    expect(again.calls.filter((c) => c.name === "ask").map((c) => (c.args[0] as { ranking: string }).ranking)).toEqual([
      "classic",
    ]);
    // And off again.
    await act(async () => again.store.goToStep(2));
    await act(async () => exactSearch()!.click());
    expect(exactSearch()!.checked).toBe(false);
    expect(again.store.state.ranking).toBe("italian");
  });
});

describe("the import on screen", () => {
  it("shows the scan, then the files with their share, and reports at the end", async () => {
    let finish!: (r: import("../types").ImportResult) => void;
    const { store } = await mount([], { importDocuments: () => new Promise((r) => (finish = r)) });
    let importing!: Promise<void>;
    await act(async () => {
      importing = store.importPaths(["/d"]);
    });
    const bar = () => $<HTMLProgressElement>(".import-progress progress")!;
    expect($(".import-progress")!.getAttribute("role")).toBe("status");
    expect(text(".import-progress-label")).toBe("Analisi della cartella");
    expect(text(".import-progress-value")).toBe("Preparazione…");
    expect(bar().hasAttribute("value")).toBe(false);
    expect($(".import-progress-line")).toBeNull();
    expect($(".chat-card")!.classList.contains("is-importing")).toBe(true);

    await act(async () => store.onImportProgress({ phase: "indexing", processed: 3, total: 40, currentFile: "relazione.pdf" }));
    expect(text(".import-progress-label")).toBe("Indicizzazione documenti");
    expect(text(".import-progress-value")).toBe("8%");
    expect([bar().getAttribute("max"), bar().getAttribute("value")]).toEqual(["40", "3"]);
    expect(text(".import-progress-line")).toBe("3 di 40 · relazione.pdf");

    await act(async () => {
      finish({
        imported: 2,
        skipped: 1,
        chunks: 10,
        failed: ["/d/rotto.pdf: documento non valido: x"],
        items: [
          { name: "a.md", status: "imported", message: "Indicizzato correttamente · 4 passaggi" },
          { name: "b.txt", status: "skipped", message: "Già presente e invariato" },
          { name: "rotto.pdf", status: "failed", message: "documento non valido: x" },
        ],
        notReached: 0,
        interrupted: null,
      });
      await importing;
    });
    expect($(".import-progress")).toBeNull();
    expect($(".import-interrupted")).toBeNull();
    const report = $<HTMLDetailsElement>(".import-report")!;
    expect(report.open).toBe(true);
    expect(report.classList.contains("has-errors")).toBe(true);
    expect(text(".import-report summary")).toBe("Esito importazione · 2 indicizzati · 1 già presenti · 1 non elaborati");
    // The failures first, then the rest in the core's order.
    expect($$(".report-item").map((r) => [r.className, r.textContent])).toEqual([
      ["report-item failed", "!rotto.pdfdocumento non valido: x"],
      ["report-item imported", "✓a.mdIndicizzato correttamente · 4 passaggi"],
      ["report-item skipped", "=b.txtGià presente e invariato"],
    ]);
    expect(text(".workspace-counts")).toBe("4 documenti · 20 passaggi indicizzati");
    expect(text(".wiki-entry-count")).toBe("4 documenti");
  });

  it("keeps a report without failures closed", async () => {
    const { store } = await mount([], {
      importDocuments: () => ({
        ...RESULT,
        imported: 1,
        chunks: 2,
        items: [{ name: "a.md", status: "imported", message: "ok" }],
      }),
    });
    await act(async () => store.importPaths(["/d/a.md"]));
    const report = $<HTMLDetailsElement>(".import-report")!;
    expect(report.open).toBe(false);
    expect(report.classList.contains("has-errors")).toBe(false);
  });
});

describe("stopping an import", () => {
  const stopButton = () => $<HTMLButtonElement>("button.import-stop");

  it("offers «Interrompi», shows the stop under way, then what was stored and how to finish", async () => {
    const running = deferred<ImportResult>();
    const { store, calls } = await mount([], { importDocuments: () => running.promise });
    let importing!: Promise<void>;
    await act(async () => {
      importing = store.importPaths(["/d/cartella"], "folder");
    });
    await act(async () => store.onImportProgress({ phase: "indexing", processed: 2, total: 5, currentFile: "c.md" }));
    expect(stopButton()?.textContent).toBe("Interrompi");
    expect(stopButton()!.disabled).toBe(false);
    // The other buttons are locked during an import; this one is the way out.
    expect($$(".workspace-actions button").map((b) => (b as HTMLButtonElement).disabled)).toEqual([true, true, true]);

    await act(async () => stopButton()!.click());
    await act(settle);
    expect(calls.filter((c) => c.name === "cancelImport").map((c) => c.args)).toEqual([[1]]);
    expect(stopButton()?.textContent).toBe("Interruzione in corso…");
    expect(stopButton()!.disabled).toBe(true);
    expect($(".import-panel")!.classList.contains("is-stopping")).toBe(true);

    // The last event: two of five handled. The bar stays there and says what was left.
    await act(async () => store.onImportProgress({ phase: "indexing", processed: 2, total: 5, currentFile: "" }));
    const bar = $<HTMLProgressElement>(".import-progress progress")!;
    expect([bar.getAttribute("max"), bar.getAttribute("value")]).toEqual(["5", "2"]);
    expect(text(".import-progress-value")).toBe("40%");
    expect(text(".import-progress-line")).toBe("2 di 5 · 3 file non raggiunti");

    await act(async () => {
      running.resolve({
        ...RESULT,
        imported: 1,
        skipped: 1,
        chunks: 3,
        items: [
          { name: "a.md", status: "imported", message: "Indicizzato correttamente · 3 passaggi" },
          { name: "b.md", status: "skipped", message: "Già presente e invariato" },
        ],
        notReached: 3,
        interrupted: "importazione interrotta dall'utente",
      });
      await importing;
    });
    expect($(".import-panel")).toBeNull();
    const line = $(".import-interrupted")!;
    expect(line.className).toBe("import-interrupted stopped");
    expect(line.getAttribute("role")).toBe("status");
    expect(line.querySelector("strong")?.textContent).toBe("Importazione interrotta:");
    expect(line.textContent).toBe(
      "Importazione interrotta: 3 file non raggiunti. Importa di nuovo la cartella per completarla: i file già salvati non verranno rielaborati.",
    );
    // The report keeps what was stored, closed as a report without failures is.
    const report = $<HTMLDetailsElement>(".import-report")!;
    expect(report.open).toBe(false);
    expect(text(".import-report summary")).toBe(
      "Esito importazione · 1 indicizzati · 1 già presenti · 0 non elaborati · 3 non raggiunti",
    );
    expect($$(".report-item").map((r) => r.className)).toEqual(["report-item imported", "report-item skipped"]);
    expect(text(".workspace-counts")).toBe("3 documenti · 13 passaggi indicizzati");
    expect(text(".notice-text")).toBe("Importazione interrotta: 1 documenti importati, 3 passaggi indicizzati, 1 invariati, 3 non raggiunti.");
  });

  it("an import ended by a failure is an alert with the core's reason as plain text", async () => {
    const reason = 'spazio su disco esaurito (<img src=x onerror="alert(1)">)';
    const { store } = await mount([], {
      importDocuments: () => ({ ...RESULT, imported: 4, chunks: 8, notReached: 6, interrupted: reason }),
    });
    await act(async () => store.importPaths(["/d/a.md", "/d/b.md"]));
    const line = $(".import-interrupted")!;
    expect(line.className).toBe("import-interrupted error");
    expect(line.getAttribute("role")).toBe("alert");
    expect(line.querySelector("strong")?.textContent).toBe(`Importazione interrotta: ${reason}.`);
    expect(line.textContent).toContain(
      "6 file non raggiunti. Importa di nuovo gli stessi documenti per completarla: i file già salvati non verranno rielaborati.",
    );
    expect(line.querySelector("img")).toBeNull();
    expect(stopButton()).toBeNull();
  });
});

describe("scrolling to the end of the conversation", () => {
  // A view 600 px high whose bottom edge is at 700 px, and the end marker's bottom edge.
  const view = { clientHeight: 600, getBoundingClientRect: () => ({ bottom: 700 }) } as unknown as Element;
  const marker = (bottom: number) => ({ getBoundingClientRect: () => ({ bottom }) }) as unknown as Element;

  it("is smooth over at most one view's height, instant beyond it or without a view", () => {
    const cases: [number, Element | null, boolean][] = [
      [700, view, true], // already at the end
      [940, view, true], // a new question below
      [1300, view, true], // exactly one view away
      [1301, view, false],
      [120_000, view, false], // a long conversation just loaded
      [-5_000, view, false], // far above, after the list got shorter
      [900, null, false],
    ];
    expect(cases.map(([bottom, v]) => smoothTo(marker(bottom), v))).toEqual(cases.map(([, , smooth]) => smooth));
  });
});

describe("the conversation after an answer", () => {
  // Rectangles in the window: happy-dom lays nothing out, so the test gives the view and the
  // new turn their places.
  function place(el: Element, top: number, height = 100) {
    el.getBoundingClientRect = () => ({ top, bottom: top + height, left: 0, right: 0, width: 0, height, x: 0, y: top }) as DOMRect;
  }

  it("brings the question to the top of the view with the answer under it, not the end of the sources", async () => {
    const asking = deferred<typeof ANSWER>();
    await mount([answered("1"), answered("2")], { ask: () => asking.promise });
    const view = $(".conversation")!;
    const end = $(".conversation-end")!;
    const toEnd: unknown[] = [];
    const scrolls: ScrollToOptions[] = [];
    end.scrollIntoView = (o?: boolean | ScrollIntoViewOptions) => void toEnd.push(o);
    view.scrollTo = ((o: ScrollToOptions) => void scrolls.push(o)) as typeof view.scrollTo;
    Object.defineProperty(view, "clientHeight", { value: 500 });
    view.scrollTop = 400;
    place(view, 100, 500);
    place(end, 1_000, 1);

    await press(await type("Terza domanda"), { key: "Enter" });
    // The question just sent: the end, where it and the wait are.
    expect(toEnd).toHaveLength(1);
    const turn = $$(".chat-turn")[2];
    place(turn, 320);
    await act(async () => asking.resolve({ ...ANSWER, answer: "Una risposta lunga [Fonte 1]." }));
    await act(settle);
    expect(toEnd).toHaveLength(1);
    // 400 already scrolled, the question 220 px below the view's top, less the padding.
    expect(scrolls).toEqual([{ top: 400 + 220 - 22, behavior: "smooth" }]);
  });

  it("a «[Fonte N]» link marks its citation and brings it into view", async () => {
    const turn: ChatTurn = {
      ...answered("1"),
      answer: {
        ...ANSWER,
        answer: "Il bilancio chiude in utile [Fonte 2] e la nota lo conferma [Fonte 1, pagina 3]; [Fonte 9] non c'è.",
        citations: [ANSWER.citations[0], { documentName: "Nota.md", documentPath: "/d/Nota.md", excerpt: "nota" }],
      },
    };
    await mount([turn]);
    expect($$(".source-link").map((a) => a.textContent)).toEqual(["[Fonte 2]", "[Fonte 1, pagina 3]"]);
    expect(text(".answer-text")).toBe(turn.answer!.answer);
    const citations = $$(".citation");
    const shown: Element[] = [];
    for (const c of citations) c.scrollIntoView = function (this: Element) { shown.push(this); };
    await act(async () => $$(".source-link")[0].click());
    expect(shown).toEqual([citations[1]]);
    expect(citations.map((c) => c.classList.contains("is-marked"))).toEqual([false, true]);
    expect(document.activeElement).toBe(citations[1]);
    await act(async () => $$(".source-link")[1].click());
    expect(citations.map((c) => c.classList.contains("is-marked"))).toEqual([true, false]);
  });

  it("draws the last turns of a long conversation, earlier ones on request, and still finds the answer's question", async () => {
    const many = Array.from({ length: 100 }, (_, i) => ({ ...answered(String(i)), id: `t${i}`, question: `domanda ${i}` }));
    const asking = deferred<typeof ANSWER>();
    const { store } = await mount(many, { ask: () => asking.promise });
    const questions = () => $$(".chat-turn .bubble").map((b) => b.textContent);
    expect(questions()).toHaveLength(SHOWN_TURNS);
    expect(questions().at(-1)).toBe("domanda 99");
    expect(text(".earlier-turns")).toBe(`Mostra le domande precedenti (${100 - SHOWN_TURNS})`);
    await act(async () => $<HTMLButtonElement>(".earlier-turns")!.click());
    expect(questions()).toHaveLength(2 * SHOWN_TURNS);
    expect(questions()[0]).toBe(`domanda ${100 - 2 * SHOWN_TURNS}`);

    const view = $(".conversation")!;
    const scrolls: ScrollToOptions[] = [];
    view.scrollTo = ((o: ScrollToOptions) => void scrolls.push(o)) as typeof view.scrollTo;
    place(view, 0, 500);
    await press(await type("Nuova domanda"), { key: "Enter" });
    const last = $$(".chat-turn").at(-1)!;
    expect(last.querySelector(".bubble")!.textContent).toBe("Nuova domanda");
    place(last, 300);
    await act(async () => asking.resolve(ANSWER));
    await act(settle);
    expect(scrolls).toEqual([{ top: 300 - 22, behavior: "auto" }]);
    // Another wiki starts again from its last turns.
    await act(async () => store.selectWiki(wiki(2)));
    await act(settle);
    expect(questions()).toHaveLength(SHOWN_TURNS);
  });

  it("finds the targets by the change of the list", () => {
    const pending: ChatTurn = { id: "3", question: "domanda 3", createdAt: "2025-01-01T00:00:03.000Z" };
    const list = [answered("1"), answered("2")];
    const withPending = [...list, pending];
    const withAnswer = [...list, answered("3")];
    const at = (turns: ChatTurn[], wikiId = 1, asking = false) => ({ turns, wikiId, asking });
    const cases: [string, ReturnType<typeof at> | null, ReturnType<typeof at>, ReturnType<typeof scrollTarget>][] = [
      ["first drawing", null, at(list), { kind: "end" }],
      ["another wiki", at(list), at(list, 2), { kind: "end" }],
      ["a question sent", at(list), at(withPending, 1, true), { kind: "end" }],
      ["its answer", at(withPending, 1, true), at(withAnswer, 1, true), { kind: "turn", index: 2 }],
      ["its failure", at(withPending, 1, true), at([...list, { ...pending, error: "x" }], 1, true), { kind: "turn", index: 2 }],
      ["the wait ends", at(withAnswer, 1, true), at(withAnswer), null],
      ["the stage changes", at(withPending, 1, true), at(withPending, 1, true), null],
      ["an emptied conversation", at(list), at([]), { kind: "end" }],
      ["a moved copy comes back", at(withPending, 1, true), at([answered("0"), ...withPending], 1, true), { kind: "end" }],
    ];
    expect(cases.map(([, before, after]) => scrollTarget(before, after))).toEqual(cases.map(([, , , target]) => target));
  });

  it("makes links only of the sources the answer has", () => {
    expect(answerParts("A [Fonte 1] b [Fonte 3] c [Fonte 2 — nota.md, pagina 4]", 2)).toEqual([
      "A ",
      { text: "[Fonte 1]", number: 1 },
      " b [Fonte 3] c ",
      { text: "[Fonte 2 — nota.md, pagina 4]", number: 2 },
    ]);
    expect(answerParts("Nessuna fonte citata.", 4)).toEqual(["Nessuna fonte citata."]);
    expect(answerParts("[Fonte 0] e [Fonte 1]", 0)).toEqual(["[Fonte 0] e [Fonte 1]"]);
  });
});
