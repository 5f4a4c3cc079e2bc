// The store's rules for the "Fonti originali" and "Wiki" tabs and the preview: which calls go
// out, with what, and which late replies may still change the screen.
import { describe, expect, it } from "vitest";
import { SEARCH_PAGE, Store } from "./store";
import {
  ANSWER,
  MemoryStorage,
  PDF_PREVIEW,
  TEXT_PREVIEW,
  type Deferred,
  deferred,
  documentEntry,
  fakeCommands,
  pdfPage,
  searchItem,
  settle,
  wiki,
} from "./testing";
import type { DocumentEntry, NoteText, PassagePreview, PreviewPage, SearchPage } from "./types";

type Answers = Parameters<typeof fakeCommands>[0];

async function inWiki(answers: Answers = {}) {
  const fake = fakeCommands(answers);
  const store = new Store({ commands: fake.commands, storage: new MemoryStorage(), openDialog: async () => null });
  store.set({ selectedModel: "qwen3-8b" });
  store.selectWiki(wiki(1));
  await settle();
  fake.calls.length = 0;
  return { store, ...fake };
}

const items = (from: number, count: number) => Array.from({ length: count }, (_, i) => searchItem(from + i));
const page = (from: number, count: number, hasMore: boolean): SearchPage => ({ items: items(from, count), hasMore });

// A core whose search replies wait until the test answers them, in any order.
function heldSearches() {
  const held: { args: unknown[]; reply: Deferred<SearchPage> }[] = [];
  return {
    held,
    answer: (...args: unknown[]) => {
      const reply = deferred<SearchPage>();
      held.push({ args, reply });
      return reply.promise;
    },
  };
}

describe("searching as the person types", () => {
  it("asks one query at a time, sends only the last one typed meanwhile, and drops a stale reply", async () => {
    const core = heldSearches();
    const { store } = await inWiki({ searchPassages: core.answer });
    for (const typed of ["c", "ca", "can", "cano"]) store.setSearchQuery(typed);
    await settle();
    // «c» went at once; «ca» and «can» were overtaken before they could go.
    expect(core.held.map((h) => h.args)).toEqual([[1, "c", 0, SEARCH_PAGE]]);
    expect(store.state.search.status).toBe("loading");
    core.held[0].reply.resolve(page(0, 3, false));
    await settle();
    // «c»'s reply is not shown: the text is «cano» now.
    expect(store.state.search.items).toEqual([]);
    expect(store.state.search.shown).toBe("");
    expect(core.held.map((h) => h.args[1])).toEqual(["c", "cano"]);
    core.held[1].reply.resolve({ items: [searchItem(7)], hasMore: false });
    await settle();
    expect(store.state.search).toMatchObject({ shown: "cano", status: "done", items: [searchItem(7)], hasMore: false });
  });

  it("keeps the results shown while the next query runs, and drops them when the reply is an error", async () => {
    const core = heldSearches();
    const { store } = await inWiki({ searchPassages: core.answer });
    store.setSearchQuery("canone");
    await settle();
    core.held[0].reply.resolve(page(0, 2, false));
    await settle();
    store.setSearchQuery("canone mens");
    await settle();
    expect(store.state.search).toMatchObject({ status: "loading", shown: "canone", items: items(0, 2) });
    core.held[1].reply.reject("database non disponibile: disk I/O error");
    await settle();
    expect(store.state.search).toMatchObject({ status: "error", error: "database non disponibile: disk I/O error", items: [] });
  });

  it("asks nothing for an empty text, and a reply for text since erased is dropped", async () => {
    const core = heldSearches();
    const { store, calls } = await inWiki({ searchPassages: core.answer });
    store.setSearchQuery("   ");
    await settle();
    expect(calls).toEqual([]);
    expect(store.state.search.status).toBe("idle");
    store.setSearchQuery("olio");
    store.setSearchQuery("");
    core.held[0].reply.resolve(page(0, 2, false));
    await settle();
    expect(store.state.search).toMatchObject({ query: "", shown: "", items: [], status: "idle" });
  });

  it("searches again on Enter with the same text, trimmed", async () => {
    const { store, calls } = await inWiki({ searchPassages: () => page(0, 1, false) });
    store.setSearchQuery("  olio ");
    await settle();
    store.submitSearch();
    await settle();
    expect(calls.map((c) => c.args)).toEqual([
      [1, "olio", 0, SEARCH_PAGE],
      [1, "olio", 0, SEARCH_PAGE],
    ]);
  });

  it("adds the next pages without a passage twice, one request at a time, until the core has no more", async () => {
    const core = heldSearches();
    const { store } = await inWiki({ searchPassages: core.answer });
    store.setSearchQuery("canone");
    await settle();
    core.held[0].reply.resolve(page(0, SEARCH_PAGE, true));
    await settle();
    void store.loadMoreResults();
    void store.loadMoreResults(); // a second scroll event while the first is out
    await settle();
    expect(core.held.map((h) => h.args)).toEqual([
      [1, "canone", 0, SEARCH_PAGE],
      [1, "canone", SEARCH_PAGE, SEARCH_PAGE],
    ]);
    // The ranking moved between the two pages: two passages of the first come back.
    core.held[1].reply.resolve({ items: [searchItem(18), searchItem(19), ...items(20, 18)], hasMore: true });
    await settle();
    const ids = store.state.search.items.map((i) => i.chunkId);
    expect(ids).toEqual(items(0, 38).map((i) => i.chunkId));
    expect(store.state.search.nextOffset).toBe(2 * SEARCH_PAGE);
    void store.loadMoreResults();
    await settle();
    expect(core.held[2].args).toEqual([1, "canone", 2 * SEARCH_PAGE, SEARCH_PAGE]);
    // An empty page ends the list even when it says there is more.
    core.held[2].reply.resolve({ items: [], hasMore: true });
    await settle();
    expect(store.state.search.hasMore).toBe(false);
    void store.loadMoreResults();
    await settle();
    expect(core.held).toHaveLength(3);
  });

  it("drops a next page that comes after the text changed", async () => {
    const core = heldSearches();
    const { store } = await inWiki({ searchPassages: core.answer });
    store.setSearchQuery("canone");
    await settle();
    core.held[0].reply.resolve(page(0, SEARCH_PAGE, true));
    await settle();
    void store.loadMoreResults();
    store.setSearchQuery("spese");
    await settle();
    core.held[2].reply.resolve({ items: [searchItem(50)], hasMore: false });
    await settle();
    core.held[1].reply.resolve(page(20, SEARCH_PAGE, true));
    await settle();
    expect(store.state.search).toMatchObject({ shown: "spese", items: [searchItem(50)], loadingMore: false, hasMore: false });
  });

  it("searches the same text in the wiki chosen next, never showing the other wiki's passages", async () => {
    const core = heldSearches();
    const { store } = await inWiki({ searchPassages: core.answer });
    store.setSearchQuery("olio");
    await settle();
    store.selectWiki(wiki(2));
    await settle();
    core.held[0].reply.resolve(page(0, 2, false));
    await settle();
    expect(store.state.search.items).toEqual([]);
    expect(core.held.map((h) => h.args)).toEqual([
      [1, "olio", 0, SEARCH_PAGE],
      [2, "olio", 0, SEARCH_PAGE],
    ]);
    core.held[1].reply.resolve({ items: [searchItem(9)], hasMore: false });
    await settle();
    expect(store.state.search).toMatchObject({ query: "olio", shown: "olio", items: [searchItem(9)] });
  });

  it("«Chiedi» asks the text as a question in Ibrida", async () => {
    const { store, calls } = await inWiki();
    store.setTab("fonti");
    store.setSearchQuery(" scadenza del canone ");
    await settle();
    await store.askFromSearch();
    expect(store.state.tab).toBe("ibrida");
    const ask = calls.find((c) => c.name === "ask")!.args[0] as { question: string; wikiId: number };
    expect([ask.wikiId, ask.question]).toEqual([1, "scadenza del canone"]);
    expect(store.state.turns.at(-1)).toMatchObject({ question: "scadenza del canone", answer: ANSWER });
  });
});

describe("the wiki tab", () => {
  it("reads the index and the documents each time it opens, and drops a read overtaken by another wiki", async () => {
    const lists: Deferred<{ documents: DocumentEntry[] }>[] = [];
    const { store, calls } = await inWiki({
      wikiIndex: (id: number) => ({ markdown: `# Wiki ${id}` }),
      listDocuments: () => {
        const d = deferred<{ documents: DocumentEntry[] }>();
        lists.push(d);
        return d.promise;
      },
    });
    store.setTab("wiki");
    await settle();
    expect(calls.map((c) => [c.name, ...c.args])).toEqual([
      ["wikiIndex", 1],
      ["listDocuments", 1],
    ]);
    expect(store.state.library.index).toEqual({ status: "done", markdown: "# Wiki 1", error: null });
    store.selectWiki(wiki(2));
    await settle();
    lists[0].resolve({ documents: [documentEntry(1, "della-wiki-1.pdf")] });
    lists[1].resolve({ documents: [documentEntry(2, "della-wiki-2.md")] });
    await settle();
    expect(store.state.library.wikiId).toBe(2);
    expect(store.state.library.documents.list.map((d) => d.name)).toEqual(["della-wiki-2.md"]);
    expect(store.state.library.index.markdown).toBe("# Wiki 2");
    // Back to the conversation and to the wiki again: read again.
    store.setTab("ibrida");
    store.setTab("wiki");
    expect(calls.filter((c) => c.name === "listDocuments").map((c) => c.args[0])).toEqual([1, 2, 2]);
  });

  it("tells a failed read apart for the index and the list", async () => {
    const { store } = await inWiki({
      wikiIndex: () => Promise.reject("index.md non leggibile"),
      listDocuments: () => ({ documents: [documentEntry(1, "a.md")] }),
    });
    store.setTab("wiki");
    await settle();
    expect(store.state.library.index).toMatchObject({ status: "error", error: "index.md non leggibile" });
    expect(store.state.library.documents.status).toBe("done");
  });

  it("sorts by a column, the same column again the other way", async () => {
    const { store } = await inWiki();
    expect(store.state.library.sort).toEqual({ column: "name", descending: false });
    store.sortDocumentsBy("name");
    expect(store.state.library.sort).toEqual({ column: "name", descending: true });
    store.sortDocumentsBy("pages");
    expect(store.state.library.sort).toEqual({ column: "pages", descending: false });
  });

  it("shows the note opened last, whichever reply comes first", async () => {
    const notes = new Map<number, Deferred<NoteText>>();
    const { store, calls } = await inWiki({
      readNote: (_w: number, id: number) => {
        const d = deferred<NoteText>();
        notes.set(id, d);
        return d.promise;
      },
    });
    const a = documentEntry(1, "a.md");
    const b = documentEntry(2, "b.md");
    void store.openNote(a);
    void store.openNote(b);
    notes.get(2)!.resolve({ name: "b.md", path: "/w/sources/source-2.md", markdown: "# b" });
    await settle();
    notes.get(1)!.resolve({ name: "a.md", path: "/w/sources/source-1.md", markdown: "# a" });
    await settle();
    expect(calls.map((c) => c.args)).toEqual([
      [1, 1],
      [1, 2],
    ]);
    expect(store.state.library.note).toEqual({ document: b, status: "done", markdown: "# b", error: null });
    store.closeNote();
    expect(store.state.library.note).toBeNull();
  });
});

describe("the preview", () => {
  it("shows a passage of a note by its id", async () => {
    const { store, calls } = await inWiki();
    await store.previewPassage(104, "nota.md");
    expect(calls.map((c) => [c.name, ...c.args])).toEqual([["previewPassage", 1, 104]]);
    expect(store.state.preview).toMatchObject({ status: "done", passage: TEXT_PREVIEW, chunkId: 104, page: null });
  });

  it("shows a PDF passage on its page with the passage's id, and turns pages within the document", async () => {
    const { store, calls } = await inWiki({ previewPassage: () => PDF_PREVIEW });
    await store.previewPassage(104, "Bilancio.pdf");
    expect(calls.map((c) => [c.name, ...c.args])).toEqual([
      ["previewPassage", 1, 104],
      ["previewPage", 1, 7, 3, 104],
    ]);
    expect(store.state.preview).toMatchObject({ pageNumber: 3, page: pdfPage(3), pageStatus: "done" });
    const asked = () => calls.filter((c) => c.name === "previewPage").map((c) => c.args[2]);
    store.turnPage(1);
    await settle();
    store.turnPage(1);
    await settle();
    store.turnPage(1); // page 5 of 5: no page 6
    await settle();
    expect(asked()).toEqual([3, 4, 5]);
    expect(store.state.preview?.page?.page).toBe(5);
    for (let i = 0; i < 6; i++) {
      store.turnPage(-1);
      await settle();
    }
    expect(asked()).toEqual([3, 4, 5, 4, 3, 2, 1]);
  });

  it("keeps the page asked for last when an earlier page answers after it", async () => {
    const pages: Deferred<PreviewPage>[] = [];
    const { store } = await inWiki({
      previewPassage: () => PDF_PREVIEW,
      previewPage: () => {
        const d = deferred<PreviewPage>();
        pages.push(d);
        return d.promise;
      },
    });
    void store.previewPassage(104, "Bilancio.pdf");
    await settle();
    pages[0].resolve(pdfPage(3));
    await settle();
    store.turnPage(1);
    store.turnPage(1);
    await settle();
    expect(store.state.preview?.pageNumber).toBe(5);
    pages[2].resolve(pdfPage(5));
    await settle();
    pages[1].resolve(pdfPage(4));
    await settle();
    expect(store.state.preview).toMatchObject({ pageNumber: 5, pageStatus: "done" });
    expect(store.state.preview?.page?.page).toBe(5);
  });

  it("opens a stored citation by its document, page and excerpt, and highlights the passage the core found", async () => {
    const found: PassagePreview = { ...PDF_PREVIEW, chunkId: 55 };
    const { store, calls } = await inWiki({ previewCitation: () => found });
    await store.previewCitation({ ...ANSWER.citations[0], page: 3 });
    await store.previewCitation({ ...ANSWER.citations[0], page: 0 });
    expect(calls.map((c) => [c.name, ...c.args])).toEqual([
      ["previewCitation", 1, "/d/Bilancio.pdf", 3, "utile"],
      ["previewPage", 1, 7, 3, 55],
      ["previewCitation", 1, "/d/Bilancio.pdf", null, "utile"],
      ["previewPage", 1, 7, 3, 55],
    ]);
  });

  it("drops the reply of a preview closed, or replaced by another, before it came", async () => {
    const passages: Deferred<PassagePreview>[] = [];
    const { store, calls } = await inWiki({
      previewPassage: () => {
        const d = deferred<PassagePreview>();
        passages.push(d);
        return d.promise;
      },
    });
    void store.previewPassage(1, "a");
    store.closePreview();
    passages[0].resolve(PDF_PREVIEW);
    await settle();
    expect(store.state.preview).toBeNull();
    void store.previewPassage(2, "b");
    void store.previewPassage(3, "c");
    passages[2].resolve(TEXT_PREVIEW);
    await settle();
    passages[1].resolve(PDF_PREVIEW);
    await settle();
    expect(store.state.preview).toMatchObject({ chunkId: 3, passage: TEXT_PREVIEW });
    expect(calls.some((c) => c.name === "previewPage")).toBe(false);
  });

  it("says why a preview failed, and closes when another wiki is chosen", async () => {
    const { store } = await inWiki({ previewPassage: () => Promise.reject("passaggio non trovato") });
    await store.previewPassage(9, "x");
    expect(store.state.preview).toMatchObject({ status: "error", error: "passaggio non trovato" });
    store.selectWiki(wiki(2));
    expect(store.state.preview).toBeNull();
  });

  it("zooms by steps between its smallest and largest", async () => {
    const { store } = await inWiki({ previewPassage: () => PDF_PREVIEW });
    await store.previewPassage(104, "Bilancio.pdf");
    const zooms: number[] = [];
    for (let i = 0; i < 8; i++) {
      store.zoom(1);
      zooms.push(store.state.preview!.zoom);
    }
    expect(zooms).toEqual([1.25, 1.5, 2, 3, 3, 3, 3, 3]);
    for (let i = 0; i < 8; i++) store.zoom(-1);
    expect(store.state.preview!.zoom).toBe(0.5);
    // The next passage keeps the zoom chosen.
    await store.previewPassage(105, "Bilancio.pdf");
    expect(store.state.preview!.zoom).toBe(0.5);
  });
});
