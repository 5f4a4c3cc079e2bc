// @vitest-environment happy-dom
// The three tabs and the preview on screen, in happy-dom, against a core whose answers the
// test decides.
import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Store } from "../store";
import {
  ANSWER,
  MemoryStorage,
  PDF_PREVIEW,
  TEXT_PREVIEW,
  answered,
  documentEntry,
  fakeCommands,
  pdfPage,
  searchItem,
  settle,
  wiki,
} from "../testing";
import type { ChatTurn } from "../types";
import { App } from "./App";
import { previewKey } from "./Preview";

let root: HTMLElement;

beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});

afterEach(() => {
  render(null, root);
  root.remove();
});

async function mount(answers: Parameters<typeof fakeCommands>[0] = {}, turns: ChatTurn[] = []) {
  const fake = fakeCommands({ latestWiki: () => wiki(1), listWikis: () => [wiki(1)], chatHistory: () => turns, ...answers });
  const store = new Store({ commands: fake.commands, storage: new MemoryStorage(), openDialog: async () => null });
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
const click = async (el: Element | null) => {
  if (!el) throw new Error("nothing to click");
  await act(async () => (el as HTMLElement).click());
  await act(settle);
};
const tab = (label: string) => $$(".mode-tabs .tab").find((t) => t.textContent === label) ?? null;
async function typeIn(selector: string, value: string) {
  const input = $<HTMLInputElement>(selector)!;
  await act(async () => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(settle);
  return input;
}
async function key(init: KeyboardEventInit, target: EventTarget = document.body) {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  await act(async () => {
    target.dispatchEvent(event);
  });
  await act(settle);
  return event;
}

describe("the tab row", () => {
  it("switches between the conversation, the wiki and the sources, one tab current at a time", async () => {
    await mount();
    const current = () => $$(".mode-tabs .tab").filter((t) => t.getAttribute("aria-selected") === "true").map((t) => t.textContent);
    expect($$(".mode-tabs .tab").map((t) => t.textContent)).toEqual(["Ibrida", "Wiki", "Fonti originali"]);
    expect(current()).toEqual(["Ibrida"]);
    expect($("form.composer")).not.toBeNull();
    await click(tab("Fonti originali"));
    expect(current()).toEqual(["Fonti originali"]);
    expect($("form.composer")).toBeNull();
    expect($<HTMLInputElement>(".search-bar input")).toBe(document.activeElement);
    expect(text(".search-results h2")).toBe("Cerca nelle fonti originali");
    await click(tab("Wiki"));
    expect(current()).toEqual(["Wiki"]);
    expect($(".wiki-documents")).not.toBeNull();
    await click(tab("Ibrida"));
    expect($("form.composer")).not.toBeNull();
  });
});

describe("Fonti originali", () => {
  it("lists the passages with their document, kind, page and section, the words marked", async () => {
    const hits = [
      searchItem(0, { documentName: "Contratto.PDF", documentPath: "/d/Contratto.PDF", page: 4, section: "Art. 3 — Canone", snippet: "😀 il canone è dovuto", highlights: [[5, 11]] }),
      searchItem(1, { documentName: "nota.md", documentPath: "/d/nota.md", page: null, section: null, snippet: "𝔸 canone e canoni", highlights: [[2, 8], [11, 17]] }),
    ];
    const { calls } = await mount({ searchPassages: () => ({ items: hits, hasMore: false }) });
    await click(tab("Fonti originali"));
    await typeIn(".search-bar input", "canone");
    expect(calls.filter((c) => c.name === "searchPassages").map((c) => c.args)).toEqual([[1, "canone", 0, 20]]);
    expect(text(".search-summary")).toBe("2 passaggi per «canone»");
    const results = $$(".result");
    expect(results.map((r) => [r.querySelector(".result-kind")?.textContent, r.querySelector(".result-title")?.textContent, r.querySelector(".result-place")?.textContent ?? null])).toEqual([
      ["PDF", "Contratto.PDF", "pagina 4 · Art. 3 — Canone"],
      ["MD", "nota.md", null],
    ]);
    expect(results.map((r) => [...r.querySelectorAll("mark")].map((m) => m.textContent))).toEqual([["canone"], ["canone", "canoni"]]);
    expect(results[0].querySelector(".result-snippet")!.textContent).toBe("😀 il canone è dovuto");
  });

  it("says when nothing is found and when the search fails, in Italian", async () => {
    let fail = false;
    await mount({ searchPassages: () => (fail ? Promise.reject("indice non disponibile") : { items: [], hasMore: false }) });
    await click(tab("Fonti originali"));
    await typeIn(".search-bar input", "zanzibarite");
    expect(text(".search-none h2")).toBe("Nessun passaggio trovato");
    expect(text(".search-none p")).toContain("«zanzibarite»");
    fail = true;
    await typeIn(".search-bar input", "zanzibariti");
    expect(text(".search-error")).toBe("Ricerca non riuscita: indice non disponibile");
  });

  it("asks for more as the list is scrolled to its end", async () => {
    const { calls } = await mount({
      searchPassages: (_w: number, _q: string, offset: number) => ({
        items: Array.from({ length: 20 }, (_, i) => searchItem(offset + i)),
        hasMore: offset === 0,
      }),
    });
    await click(tab("Fonti originali"));
    await typeIn(".search-bar input", "canone");
    expect(text(".search-summary")).toBe("Primi 20 passaggi per «canone»");
    const list = $(".search-results")!;
    Object.defineProperty(list, "scrollHeight", { value: 2000, configurable: true });
    Object.defineProperty(list, "clientHeight", { value: 500, configurable: true });
    list.scrollTop = 600; // far from the end
    await act(async () => void list.dispatchEvent(new Event("scroll")));
    await act(settle);
    expect(calls.filter((c) => c.name === "searchPassages")).toHaveLength(1);
    list.scrollTop = 1300;
    await act(async () => void list.dispatchEvent(new Event("scroll")));
    await act(settle);
    expect(calls.filter((c) => c.name === "searchPassages").map((c) => c.args[2])).toEqual([0, 20]);
    expect($$(".result")).toHaveLength(40);
    expect(text(".search-summary")).toBe("40 passaggi per «canone»");
    expect($(".search-more")).toBeNull();
  });

  it("searches on Enter and «Chiedi» asks the words in Ibrida", async () => {
    const { calls } = await mount({ searchPassages: () => ({ items: [searchItem(0)], hasMore: false }) });
    await click(tab("Fonti originali"));
    await typeIn(".search-bar input", "scadenze del canone");
    await act(async () => $<HTMLFormElement>(".search-bar")!.requestSubmit());
    await act(settle);
    expect(calls.filter((c) => c.name === "searchPassages")).toHaveLength(2);
    await click($(".ask-search"));
    expect($(".tab.current")!.textContent).toBe("Ibrida");
    expect((calls.find((c) => c.name === "ask")!.args[0] as { question: string }).question).toBe("scadenze del canone");
    expect($$(".chat-turn .bubble").map((b) => b.textContent)).toEqual(["scadenze del canone"]);
  });
});

describe("Wiki", () => {
  const documents = [
    documentEntry(1, "Bilancio 2024.pdf", { pages: 12, passages: 40 }),
    documentEntry(2, "appunti.md", { passages: 3, status: "mancante" }),
    documentEntry(3, "spese.xlsx", { pages: 2, passages: 9 }),
  ];
  const HOSTILE =
    '---\ntitle: "appunti.md"\n---\n\n# appunti.md\n\n<script>window.__pwned = 1</script>\n\nVedi <img src="x" onerror="window.__pwned = 2"> qui.\n\n- **uno**\n- due\n';

  it("shows the index and the documents, sorted by a click on a heading and filtered as typed", async () => {
    await mount({
      wikiIndex: () => ({ markdown: '---\ntitle: "W"\n---\n\n# Archivio\n\nQuesta Wiki è **locale**.\n' }),
      listDocuments: () => ({ documents }),
    });
    await click(tab("Wiki"));
    expect($(".wiki-index h1")?.textContent).toBe("Archivio");
    expect($(".wiki-index strong")?.textContent).toBe("locale");
    expect(text(".wiki-index")).not.toContain("title:");
    const rows = () => $$(".documents tbody tr").map((r) => [...r.querySelectorAll("td")].map((c) => c.textContent));
    expect($$(".documents th").map((th) => th.textContent)).toEqual(["Nome ↑", "Tipo", "Pagine", "Passaggi", "Importato il", "Stato", "Azioni"]);
    expect(rows().map((r) => r[0])).toEqual(["appunti.md", "Bilancio 2024.pdf", "spese.xlsx"]);
    expect(rows()[0].slice(1, 4)).toEqual(["MD", "—", "3"]);
    expect(rows()[0][5]).toBe("mancante");
    await click($$(".documents th .sort")[3]);
    expect(rows().map((r) => r[3])).toEqual(["3", "9", "40"]);
    expect($$(".documents th")[3].getAttribute("aria-sort")).toBe("ascending");
    await click($$(".documents th .sort")[3]);
    expect(rows().map((r) => r[3])).toEqual(["40", "9", "3"]);
    await typeIn(".documents-filter", "XLS");
    expect(rows().map((r) => r[0])).toEqual(["spese.xlsx"]);
    await typeIn(".documents-filter", "verbale");
    expect(text(".wiki-none")).toBe("Nessun documento corrisponde a «verbale».");
  });

  it("renders a note whose text holds <script> and <img onerror> as text, with its two actions", async () => {
    const { calls } = await mount({
      listDocuments: () => ({ documents }),
      readNote: () => ({ name: "appunti.md", path: "/srv/wiki/w1/sources/source-2.md", markdown: HOSTILE }),
    });
    await click(tab("Wiki"));
    await click($$(".document-open").find((b) => b.textContent === "appunti.md")!);
    expect(calls.filter((c) => c.name === "readNote").map((c) => c.args)).toEqual([[1, 2]]);
    const note = $(".note-text")!;
    expect(note.querySelectorAll("script, img").length).toBe(0);
    expect(note.textContent).toContain("<script>window.__pwned = 1</script>");
    expect(note.textContent).toContain('<img src="x" onerror="window.__pwned = 2">');
    expect([...note.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["uno", "due"]);
    expect((window as { __pwned?: number }).__pwned).toBeUndefined();
    expect(text(".note-title")).toBe("appunti.md");
    // The file is gone: it cannot be opened, its folder can still be shown.
    expect(text(".wiki-note .preview-message")).toBe("Il file non si trova più in «/d/appunti.md»: ecco la sua nota nella Wiki.");
    const [openFile, showFolder] = $$(".note-actions button") as HTMLButtonElement[];
    expect([openFile.textContent, openFile.disabled, showFolder.textContent, showFolder.disabled]).toEqual([
      "Apri il file",
      true,
      "Mostra nella cartella",
      false,
    ]);
    await click(showFolder);
    expect(calls.filter((c) => c.name === "showInFolder").map((c) => c.args)).toEqual([["/d/appunti.md"]]);
    await click($(".note-back"));
    expect($(".note-text")).toBeNull();
    expect($(".documents")).not.toBeNull();
  });

  it("opens the file of a note whose document is there", async () => {
    const { calls } = await mount({
      listDocuments: () => ({ documents }),
      readNote: () => ({ name: "spese.xlsx", path: "/w/s.md", markdown: "# spese.xlsx" }),
    });
    await click(tab("Wiki"));
    await click($$(".document-open").find((b) => b.textContent === "spese.xlsx")!);
    await click($$(".note-actions button")[0]);
    expect(calls.filter((c) => c.name === "openSource").map((c) => c.args)).toEqual([["/d/spese.xlsx"]]);
  });
});

describe("the preview", () => {
  it("opens from a search result: a PDF page with the passage's words drawn over it", async () => {
    const { calls } = await mount({
      searchPassages: () => ({ items: [searchItem(0, { chunkId: 104, documentName: "Bilancio.pdf" })], hasMore: false }),
      previewPassage: () => PDF_PREVIEW,
      previewPage: (_w: number, _d: number, page: number) =>
        pdfPage(page, page === 3 ? [[0.1, 0.2, 0.5, 0.25], [0.1, 0.26, 0.35, 0.3]] : []),
    });
    await click(tab("Fonti originali"));
    await typeIn(".search-bar input", "utile");
    await click($(".result"));
    expect(calls.filter((c) => c.name.startsWith("preview")).map((c) => [c.name, ...c.args])).toEqual([
      ["previewPassage", 1, 104],
      ["previewPage", 1, 7, 3, 104],
    ]);
    expect($(".result")!.classList.contains("is-open")).toBe(true);
    expect(text(".preview-title")).toBe("Bilancio.pdf");
    expect(text(".preview-where")).toBe("Pagina 3 di 5");
    const img = $<HTMLImageElement>(".pdf-page img")!;
    expect(img.getAttribute("src")).toBe("corvia://app/preview/1/7/3.png");
    expect(img.getAttribute("alt")).toBe("Pagina 3 di Bilancio.pdf");
    const boxes = $$(".word-box").map((b) => [b.style.left, b.style.top, b.style.width, b.style.height]);
    expect(boxes.map((b) => b.map((v) => Number.parseFloat(v).toFixed(2)))).toEqual([
      ["10.00", "20.00", "40.00", "5.00"],
      ["10.00", "26.00", "25.00", "4.00"],
    ]);
    // The page keeps the shape the core gives it.
    expect($(".pdf-page")!.style.aspectRatio.replace(/\s/g, "")).toBe("595/842");
    // Next page: its own image, no marks.
    await click($('button[aria-label="Pagina successiva"]'));
    expect(text(".preview-where")).toBe("Pagina 4 di 5");
    expect($(".pdf-page img")!.getAttribute("src")).toBe("corvia://app/preview/1/7/4.png");
    expect($$(".word-box")).toEqual([]);
    // Zoom: the page grows past the panel's width.
    await click($('button[aria-label="Ingrandisci"]'));
    expect(text(".preview-zoom")).toBe("125%");
    expect($(".pdf-page")!.style.width).toBe("125%");
  });

  it("turns pages with the arrows and closes with Esc, but leaves the arrows to a field being typed in", async () => {
    const { store, calls } = await mount({ previewPassage: () => PDF_PREVIEW });
    await act(async () => store.previewPassage(104, "Bilancio.pdf"));
    await act(settle);
    const pagesAsked = () => calls.filter((c) => c.name === "previewPage").map((c) => c.args[2]);
    expect((await key({ key: "ArrowRight" })).defaultPrevented).toBe(true);
    await key({ key: "PageDown" });
    await key({ key: "ArrowLeft" });
    expect(pagesAsked()).toEqual([3, 4, 5, 4]);
    const area = $<HTMLTextAreaElement>("form.composer textarea")!;
    expect((await key({ key: "ArrowLeft" }, area)).defaultPrevented).toBe(false);
    await key({ key: "ArrowRight", ctrlKey: true });
    expect(pagesAsked()).toEqual([3, 4, 5, 4]);
    await key({ key: "Escape" }, area);
    expect($(".preview")).toBeNull();
    // Closed: the keys are the page's again.
    expect((await key({ key: "ArrowRight" })).defaultPrevented).toBe(false);
  });

  it("shows a text passage among its neighbours, marked, with the core's message and a file that is gone", async () => {
    const gone = {
      ...TEXT_PREVIEW,
      missing: true,
      message: "Il file non si trova più in «/d/nota.md»: ecco il passaggio nella nota della wiki.",
    };
    const { store } = await mount({ previewPassage: () => gone });
    await act(async () => store.previewPassage(104, "nota.md"));
    await act(settle);
    expect($$(".preview-text .block").map((b) => [b.tagName, b.textContent, b.classList.contains("is-passage")])).toEqual([
      ["H3", "Scadenze", false],
      ["P", "Il canone si paga entro il 5 del mese.", true],
      ["P", "Le spese sono a parte.", false],
    ]);
    expect(text(".preview .preview-message")).toBe(gone.message);
    expect($<HTMLButtonElement>(".preview-open")!.disabled).toBe(true);
    expect($(".preview-tools .tool")).toBeNull();
  });

  it("draws a sheet's rows as a grid with the passage's rows marked", async () => {
    const sheet = {
      ...TEXT_PREVIEW,
      documentName: "conti.xlsx",
      kind: "xlsx",
      blocks: [
        { text: "Foglio: Spese", kind: "heading", passage: true },
        { text: "Voce | Importo | Note", kind: "table-row", passage: true },
        { text: "Affitto | 650 |", kind: "table-row", passage: true },
        { text: "| 12 | a parte", kind: "table-row", passage: false },
        { text: "da rivedere", kind: "paragraph", passage: true },
        { text: "Luce\t48", kind: "table-row", passage: false },
      ],
    };
    const { store } = await mount({ previewPassage: () => sheet });
    await act(async () => store.previewPassage(104, "conti.xlsx"));
    await act(settle);
    const grids = $$(".preview-text .sheet-grid").map((table) =>
      [...table.querySelectorAll("tr")].map((tr) => [tr.classList.contains("is-passage"), ...[...tr.cells].map((td) => td.textContent)]),
    );
    expect(grids).toEqual([
      [
        [true, "Voce", "Importo", "Note"],
        [true, "Affitto", "650", ""],
        [false, "", "12", "a parte"],
      ],
      [[false, "Luce", "48"]],
    ]);
    expect($$(".preview-text > .block").map((b) => b.textContent)).toEqual(["Foglio: Spese", "da rivedere"]);
  });

  it("opens from a «[Fonte N]» of an answer rendered as Markdown", async () => {
    const turn: ChatTurn = {
      ...answered("1"),
      answer: {
        ...ANSWER,
        answer: "Riepilogo:\n- **utile** netto [Fonte 2]\n- spese [Fonte 1]\n\n<script>window.__pwned = 3</script>",
        citations: [ANSWER.citations[0], { documentName: "Nota.md", documentPath: "/d/Nota.md", page: 4, excerpt: "nota" }],
      },
    };
    const { calls } = await mount({ previewCitation: () => TEXT_PREVIEW }, [turn]);
    const answer = $(".answer-text")!;
    expect([...answer.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["utile netto [Fonte 2]", "spese [Fonte 1]"]);
    expect(answer.querySelectorAll("script").length).toBe(0);
    expect(answer.textContent).toContain("<script>window.__pwned = 3</script>");
    await click($$(".source-link")[0]);
    expect(calls.filter((c) => c.name === "previewCitation").map((c) => c.args)).toEqual([[1, "/d/Nota.md", 4, "nota"]]);
    expect($$(".citation").map((c) => c.classList.contains("is-marked"))).toEqual([false, true]);
    expect(text(".preview-title")).toBe("nota.md");
  });

  it("tells the key rules apart", () => {
    const input = document.createElement("input");
    const cases: [Parameters<typeof previewKey>[0], ReturnType<typeof previewKey>][] = [
      [{ key: "Escape", altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, target: input }, "close"],
      [{ key: "ArrowRight", altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, target: input }, null],
      [{ key: "ArrowRight", altKey: false, ctrlKey: false, metaKey: false, shiftKey: true, target: document.body }, null],
      [{ key: "ArrowRight", altKey: true, ctrlKey: false, metaKey: false, shiftKey: false, target: document.body }, null],
      [{ key: "PageUp", altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, target: document.body }, "previous"],
      [{ key: "Enter", altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, target: document.body }, null],
    ];
    expect(cases.map(([event]) => previewKey(event))).toEqual(cases.map(([, action]) => action));
  });
});
