// The cited page inside the app: a citation opens its PDF page beside the conversation with
// the passage's words highlighted (a text page, then a scanned one found through the search),
// pages turn with the arrows and Esc closes; a workbook passage shows its rows marked; the
// preview at the window's minimum size covers the conversation, whole; a citation whose file
// was moved away shows the passage in its note with the core's message.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  CUT_OFF,
  TEXT,
  cli,
  clickButton,
  copyDocuments,
  enabledButton,
  field,
  goToStep,
  invoke,
  recordingOpener,
  screenshot,
  startApp,
  startStandin,
  tempDir,
  textOf,
  typeInto,
  waitFor,
  waitReady,
  waitText,
} from "./support.mjs";

const QUESTION = "Dove si ritira l'olio nuovo del frantoio vicino alla biblioteca?";

// The PDF page on screen once its image has loaded: its size, its boxes and where it says it is.
const shownPage = (d) =>
  waitFor(
    d,
    "the page drawn",
    `${TEXT}
     const img = document.querySelector(".preview .pdf-page img");
     if (!img || !img.complete || img.naturalWidth === 0 || document.querySelector(".pdf-frame.is-turning")) return null;
     const page = img.closest(".pdf-page").getBoundingClientRect();
     return { src: img.getAttribute("src"), natural: [img.naturalWidth, img.naturalHeight], drawn: [page.width, page.height],
              where: text(document.querySelector(".preview-where")),
              boxes: [...document.querySelectorAll(".preview .word-box")].map((b) => {
                const r = b.getBoundingClientRect();
                return [(r.left - page.left) / page.width, (r.top - page.top) / page.height,
                        (r.right - page.left) / page.width, (r.bottom - page.top) / page.height];
              }) };`,
  );

// A long word of a document's note, to find its passage by.
async function wordOf(d, wikiId, name) {
  const doc = (await invoke(d, "list_documents", { wikiId })).value.documents.find((x) => x.name === name);
  const note = (await invoke(d, "read_note", { wikiId, documentId: doc.id })).value.markdown;
  const body = note.replace(/^---[\s\S]*?\n---\n/, "").replace(/^#.*$/gm, "");
  const words = body.match(/[A-Za-zÀ-ÿ]{7,}/g) ?? [];
  assert.ok(words.length > 0, body);
  return { doc, word: words.sort((a, b) => b.length - a.length)[0] };
}

async function openResult(d, word, name) {
  await clickButton(d, "Fonti originali", ".mode-tabs");
  await typeInto(d, await field(d, "Cerca nelle fonti"), word);
  await waitText(d, ".search-summary", `«${word}»`);
  const result = await waitFor(
    d,
    `a result of ${name}`,
    `return [...document.querySelectorAll(".search-results .result")].find((r) => r.querySelector(".result-title").textContent === arguments[0]) ?? null`,
    [name],
  );
  const chunkId = Number(await result.getAttribute("data-chunk"));
  await result.click();
  return chunkId;
}

describe("the preview of a passage", () => {
  let app;
  let standin;
  let wiki;
  const home = tempDir("journey-preview");
  const work = tempDir("journey-preview-work");
  const docs = copyDocuments(work);
  const opener = recordingOpener();

  before(async () => {
    wiki = cli(home, "wiki", "create", "Archivio del frantoio", work, "--json");
    assert.equal(cli(home, "import", String(wiki.id), docs, "--json").imported, 4);
    standin = await startStandin();
    app = await startApp({ home, env: opener.env });
    const d = app.driver;
    await waitReady(d);
    await waitText(d, ".content", "Wiki attiva");
    await goToStep(d, "Sistema");
    await clickButton(d, "Connessione avanzata");
    await typeInto(d, await field(d, "Indirizzo locale"), standin.endpoint);
    await (await enabledButton(d, "Ripeti controllo")).click();
    await waitText(d, ".topbar", "LM Studio connesso");
    await clickButton(d, "Archivio del frantoio", ".wiki-library");
    await waitText(d, ".content", "Wiki attiva");
  });
  after(async () => {
    if (app) await app.stop();
    if (standin) await standin.stop();
  });

  it("opens a cited PDF page with the passage highlighted, beside the conversation", async () => {
    const d = app.driver;
    const box = await d.executeScript(`return document.querySelector("form.composer textarea")`);
    await typeInto(d, box, QUESTION);
    await box.sendKeys("\uE007");
    await waitFor(d, "the answer", `return !!document.querySelector(".chat-turn .answer")`, [], 60000);
    // The answer is Markdown: the stand-in lists its sources.
    assert.ok(await d.executeScript(`return document.querySelectorAll(".chat-turn .answer-text li").length`) >= 2);
    const citation = await d.executeScript(
      `return [...document.querySelectorAll(".chat-turn .citation")].find((c) => c.textContent.includes("biblioteca.pdf"))`,
    );
    const title = await citation.getText();
    const cited = Number(/pagina (\d+)/.exec(title)[1]);
    await citation.click();
    const page = await shownPage(d);
    assert.equal(await textOf(d, ".preview-title"), "biblioteca.pdf");
    assert.equal(page.where, `Pagina ${cited} di 3`);
    assert.match(page.src, new RegExp(`^corvia://app/preview/${wiki.id}/\\d+/${cited}\\.png`));
    // The image keeps the page's shape; the boxes lie on the page.
    assert.ok(Math.abs(page.natural[0] / page.natural[1] - page.drawn[0] / page.drawn[1]) < 0.02, JSON.stringify(page));
    assert.ok(page.boxes.length > 0, "no word highlighted");
    for (const [x0, y0, x1, y1] of page.boxes) assert.ok(x0 >= -0.01 && y0 >= -0.01 && x1 <= 1.01 && y1 <= 1.01 && x0 < x1 && y0 < y1);
    // Beside the conversation at this size, not over it.
    const beside = await d.executeScript(
      `const c = document.querySelector(".chat-card").getBoundingClientRect(), p = document.querySelector(".preview").getBoundingClientRect();
       return c.right <= p.left;`,
    );
    assert.equal(beside, true);
    await screenshot(d, "preview-01-cited-pdf-page");

    // Arrows turn pages (the next one has no passage of this citation), Esc closes.
    await d.executeScript("document.activeElement?.blur()");
    const next = cited < 3 ? cited + 1 : cited - 1;
    await d.actions().sendKeys(cited < 3 ? "\uE014" : "\uE012").perform();
    await waitFor(d, "the next page", `return document.querySelector(".preview-where")?.textContent === arguments[0]`, [`Pagina ${next} di 3`]);
    assert.match((await shownPage(d)).src, new RegExp(`/${next}\\.png`));
    await clickButton(d, "Apri il file", ".preview");
    await d.wait(() => opener.calls().length === 1, 20000, "the opener was not run");
    assert.deepEqual(opener.calls(), [[path.join(docs, "biblioteca.pdf")]]);
    await d.actions().sendKeys("\uE00C").perform();
    await waitFor(d, "the preview closed", `return !document.querySelector(".preview")`);
  });

  it("shows a scanned page with the recognised words of the passage highlighted", async () => {
    const d = app.driver;
    const { doc, word } = await wordOf(d, wiki.id, "scansione.pdf");
    const chunkId = await openResult(d, word, "scansione.pdf");
    const page = await shownPage(d);
    assert.equal(await textOf(d, ".preview-title"), "scansione.pdf");
    const core = (await invoke(d, "preview_page", { wikiId: wiki.id, documentId: doc.id, page: 1, chunkId })).value;
    assert.equal(core.recognized, true);
    assert.ok(core.words.length > 0);
    assert.equal(page.boxes.length, core.words.length);
    for (const [i, b] of page.boxes.entries()) {
      for (let k = 0; k < 4; k++) assert.ok(Math.abs(b[k] - core.words[i][k]) < 0.01, JSON.stringify([b, core.words[i]]));
    }
    await screenshot(d, "preview-02-scanned-page");
  });

  it("shows a workbook passage with its rows marked, and stays whole at the minimum size", async () => {
    const d = app.driver;
    const { word } = await wordOf(d, wiki.id, "foglio-misto.xlsx");
    await openResult(d, word, "foglio-misto.xlsx");
    await waitFor(d, "the marked rows", `return document.querySelectorAll(".preview-text .is-passage").length > 0`);
    const marked = await d.executeScript(
      `return [...document.querySelectorAll(".preview-text .is-passage")].map((b) => b.textContent)`,
    );
    assert.ok(marked.some((t) => t.includes(word)), JSON.stringify(marked));
    // The sheet's rows are drawn as a grid, a cell to a column.
    const grid = await d.executeScript(
      `return [...document.querySelectorAll(".preview-text .sheet-grid tr.is-passage")].map((tr) => tr.cells.length)`,
    );
    assert.ok(grid.length > 0 && grid.every((cells) => cells > 1), JSON.stringify(grid));
    await screenshot(d, "preview-03-workbook");

    await d.manage().window().setRect({ width: 960, height: 680 });
    await waitFor(d, "the smallest size", `return window.innerWidth === 960 && window.innerHeight === 680`);
    await d.executeAsyncScript(`const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 300)));`);
    // Too narrow to sit beside the card: it covers it.
    const covers = await d.executeScript(
      `const b = document.querySelector(".workspace-body").getBoundingClientRect(), p = document.querySelector(".preview").getBoundingClientRect();
       return [p.left - b.left, p.top - b.top, b.right - p.right, b.bottom - p.bottom].every((x) => Math.abs(x) <= 1);`,
    );
    assert.equal(covers, true);
    await screenshot(d, "preview-04-minimum-size");
    assert.deepEqual(await d.executeScript(CUT_OFF), [], "cut off at the minimum size");
    await d.actions().sendKeys("\uE00C").perform();
    await waitFor(d, "the preview closed", `return !document.querySelector(".preview")`);
    assert.deepEqual(await d.executeScript(CUT_OFF), [], "cut off in the sources tab at the minimum size");
    await d.manage().window().setRect({ width: 1280, height: 820 });
  });

  it("shows a citation whose file was moved away in its note, with the core's message", async () => {
    const d = app.driver;
    fs.renameSync(path.join(docs, "biblioteca.pdf"), path.join(work, "biblioteca-spostata.pdf"));
    await clickButton(d, "Ibrida", ".mode-tabs");
    const citation = await waitFor(
      d,
      "the citation",
      `return [...document.querySelectorAll(".chat-turn .citation")].find((c) => c.textContent.includes("biblioteca.pdf")) ?? null`,
    );
    await citation.click();
    await waitFor(d, "the note's passage", `return document.querySelectorAll(".preview-text .is-passage").length > 0`);
    assert.match(await textOf(d, ".preview .preview-message"), /biblioteca\.pdf/);
    assert.equal(await d.executeScript(`return document.querySelector(".preview-open").disabled`), true);
    assert.equal(await d.executeScript(`return document.querySelector(".preview .pdf-page")`), null);
    await screenshot(d, "preview-05-moved-away");
  });
});
