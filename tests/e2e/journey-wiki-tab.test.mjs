// The "Wiki" tab: the wiki as it is on disk. A mixed folder (a note, PDFs, a scan, workbooks,
// slides, OpenDocument text, csv) is listed with its kinds, pages and passages, sorted and
// filtered; a note whose text holds <script> and <img onerror> is shown as text; a document
// on a drive that is no longer there is «mancante» (the sync keeps it: it removes nothing from
// a folder that cannot be reached); «Apri il file» hands the file to the desktop.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  TEXT,
  button,
  cli,
  clickButton,
  copyDocuments,
  field,
  invoke,
  recordingOpener,
  screenshot,
  startApp,
  tempDir,
  textOf,
  typeInto,
  waitFor,
  waitReady,
  waitText,
} from "./support.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const KINDS = ["ferie.pptx", "regolamento.odt", "spese.csv"];
const HOSTILE = [
  "# Appunti pericolosi",
  "",
  "<script>window.__pwned = 1</script>",
  "",
  'Una foto: <img src="x" onerror="window.__pwned = 2"> fine.',
  "",
  "- **grassetto** e [collegamento](javascript:window.__pwned=3)",
  "",
].join("\n");

const table = (d) =>
  d.executeScript(
    `${TEXT}
     return [...document.querySelectorAll(".documents tbody tr")].map((r) => [...r.querySelectorAll("td")].map(text));`,
  );

describe("the wiki tab", () => {
  let app;
  let wiki;
  const home = tempDir("journey-wiki-tab");
  const work = tempDir("journey-wiki-tab-work");
  const docs = copyDocuments(work);
  const opener = recordingOpener();

  before(async () => {
    for (const name of KINDS) fs.copyFileSync(path.join(here, "fixtures", "kinds", name), path.join(docs, name));
    fs.writeFileSync(path.join(docs, "pericolo.md"), HOSTILE);
    const stick = path.join(work, "chiavetta");
    fs.mkdirSync(stick);
    fs.writeFileSync(path.join(stick, "spostato.md"), "# Spostato\n\nQuesto file sarà spostato dopo l'importazione.\n");
    wiki = cli(home, "wiki", "create", "Ufficio misto", work, "--json");
    const imported = cli(home, "import", String(wiki.id), docs, "--json");
    assert.equal(imported.imported, 8);
    assert.equal(cli(home, "import", String(wiki.id), stick, "--json").imported, 1);
    // The drive is gone (its folder renamed, as an unmounted one would be missing as a whole).
    fs.renameSync(stick, path.join(work, "chiavetta-staccata"));
    app = await startApp({ home, env: opener.env });
    await waitReady(app.driver);
    await waitText(app.driver, ".content", "Wiki attiva");
  });
  after(async () => app && (await app.stop()));

  it("shows the index and every document with its kind, pages, passages and status", async () => {
    const d = app.driver;
    // The watch's first look at the folders: the drive is out of reach, and nothing of it is removed.
    await waitText(d, ".import-report[data-source=watch]", "non raggiungibile");
    await clickButton(d, "Wiki", ".mode-tabs");
    await waitFor(d, "the documents", `return document.querySelectorAll(".documents tbody tr").length > 0`);
    assert.match(await textOf(d, ".wiki-index"), /^Ufficio misto Questa Wiki è generata localmente/);
    const listed = (await invoke(d, "list_documents", { wikiId: wiki.id })).value.documents;
    const rows = await table(d);
    // By name, as the core lists them, each row as the core describes it.
    assert.deepEqual(
      rows.map((r) => [r[0], r[1], r[2], r[3], r[5]]),
      listed.map((doc) => [doc.name, doc.kind.toUpperCase(), doc.pages === null ? "—" : String(doc.pages), String(doc.passages), doc.status]),
    );
    assert.deepEqual(
      rows.map((r) => r[0]).sort(),
      [...fs.readdirSync(docs), "spostato.md"].sort(),
    );
    const byName = Object.fromEntries(rows.map((r) => [r[0], r]));
    assert.equal(byName["biblioteca.pdf"][2], "3");
    assert.equal(byName["spostato.md"][5], "mancante");
    assert.equal(byName["nota-frantoio.md"][5], "presente");
    assert.match(byName["nota-frantoio.md"][4], /^\d\d\/\d\d\/\d{4} \d\d:\d\d$/);
    await screenshot(d, "wiki-tab-01-documents");
  });

  it("sorts by a column and filters as one types", async () => {
    const d = app.driver;
    await clickButton(d, "Passaggi", ".documents thead");
    let rows = await table(d);
    const passages = rows.map((r) => Number(r[3]));
    assert.deepEqual(passages, [...passages].sort((a, b) => a - b));
    await clickButton(d, "Passaggi", ".documents thead");
    rows = await table(d);
    assert.deepEqual(rows.map((r) => Number(r[3])), [...passages].sort((a, b) => b - a));
    const filter = await field(d, "Filtra i documenti");
    await filter.sendKeys("p");
    await filter.sendKeys("d");
    await filter.sendKeys("f");
    await waitFor(d, "the PDFs only", `return [...document.querySelectorAll(".documents tbody tr")].length === 2`);
    assert.deepEqual((await table(d)).map((r) => r[0]).sort(), ["biblioteca.pdf", "scansione.pdf"]);
    // Emptied as a person empties it, key by key: the whole list is back.
    await filter.sendKeys("\uE003", "\uE003", "\uE003");
    await waitFor(d, "every document", `return [...document.querySelectorAll(".documents tbody tr")].length === arguments[0]`, [rows.length]);
    await screenshot(d, "wiki-tab-02-sorted");
  });

  it("shows a note holding <script> and <img onerror> as its text, runs none of it", async () => {
    const d = app.driver;
    await clickButton(d, "pericolo.md", ".documents");
    await waitFor(d, "the note", `return !!document.querySelector(".note-text")`);
    const note = await d.executeScript(
      `const n = document.querySelector(".note-text");
       return { elements: n.querySelectorAll("script, img, iframe").length, text: n.textContent,
                links: [...n.querySelectorAll("a")].map((a) => a.getAttribute("href")),
                strong: n.querySelector("li strong")?.textContent ?? null, pwned: window.__pwned ?? null };`,
    );
    assert.deepEqual(
      { elements: note.elements, links: note.links, strong: note.strong, pwned: note.pwned },
      { elements: 0, links: [], strong: "grassetto", pwned: null },
    );
    assert.ok(note.text.includes("<script>window.__pwned = 1</script>"), note.text);
    assert.ok(note.text.includes('<img src="x" onerror="window.__pwned = 2">'), note.text);
    // The note's bookkeeping (its front matter) is not shown.
    assert.doesNotMatch(note.text, /sha256|original_path/);
    await screenshot(d, "wiki-tab-03-note");
    await clickButton(d, "Apri il file", ".wiki-note");
    await d.wait(() => opener.calls().length === 1, 20000, "the opener was not run");
    assert.deepEqual(opener.calls(), [[path.join(docs, "pericolo.md")]]);
    assert.equal(await (await button(d, "Mostra nella cartella", ".wiki-note")).isEnabled(), true);
  });

  it("says a document moved away is no longer there, and does not offer to open it", async () => {
    const d = app.driver;
    await clickButton(d, "‹ Documenti", ".wiki-note");
    await clickButton(d, "spostato.md", ".documents");
    await waitFor(d, "the note", `return !!document.querySelector(".note-text")`);
    assert.match(await textOf(d, ".wiki-note .preview-message"), /^Il file non si trova più in «.*spostato\.md»/);
    assert.match(await textOf(d, ".note-text"), /Questo file sarà spostato dopo l'importazione\./);
    assert.equal(await (await button(d, "Apri il file", ".wiki-note")).isEnabled(), false);
    await screenshot(d, "wiki-tab-04-missing");
  });
});
