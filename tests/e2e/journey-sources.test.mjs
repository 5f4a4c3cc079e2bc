// "Fonti originali": a person types a query letter by letter and the passages follow, the
// words marked; scrolls for more; presses Enter; sends the words to "Ibrida" with «Chiedi».
// No model is needed for the search itself. The wiki is made with the command line.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  TEXT,
  cli,
  clickButton,
  copyDocuments,
  enabledButton,
  field,
  goToStep,
  invoke,
  recordStates,
  recorded,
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

// A note long enough for more than one page of results: every section speaks of the harvest and
// is long enough (about 1,800 characters) to be a passage of its own.
function harvestNote(dir) {
  const sections = Array.from(
    { length: 60 },
    (_, i) =>
      `## Giornata ${i + 1}\n\nLa vendemmia della giornata ${i + 1} ha riempito ${10 + i} cassette di uva nel filare ${i % 7}. ` +
      `Le squadre del podere hanno lavorato dalla mattina presto fino al tramonto, con una pausa a mezzogiorno. `.repeat(16) +
      "\n",
  );
  fs.writeFileSync(path.join(dir, "vendemmia.md"), `# Registro della vendemmia\n\n${sections.join("\n")}`);
}

// What the results show, in order: the passage id, the kind, title, place and marked words.
const results = (d) =>
  d.executeScript(
    `${TEXT}
     return [...document.querySelectorAll(".search-results .result")].map((r) => ({
       chunk: Number(r.dataset.chunk),
       kind: text(r.querySelector(".result-kind")),
       title: text(r.querySelector(".result-title")),
       place: text(r.querySelector(".result-place")),
       snippet: r.querySelector(".result-snippet").textContent,
       marks: [...r.querySelectorAll("mark")].map((m) => m.textContent),
     }));`,
  );

// The marked words as the core's code-point offsets name them.
const expectedMarks = (item) => item.highlights.map(([s, e]) => Array.from(item.snippet).slice(s, e).join(""));

describe("searching the sources as one types", () => {
  let app;
  let standin;
  let wiki;
  const home = tempDir("journey-sources");
  const work = tempDir("journey-sources-work");
  const docs = copyDocuments(work);
  harvestNote(docs);

  before(async () => {
    wiki = cli(home, "wiki", "create", "Podere", work, "--json");
    const imported = cli(home, "import", String(wiki.id), docs, "--json");
    assert.equal(imported.imported, 5);
    standin = await startStandin();
    app = await startApp({ home });
    await waitReady(app.driver);
    await waitText(app.driver, ".content", "Wiki attiva");
  });
  after(async () => {
    if (app) await app.stop();
    if (standin) await standin.stop();
  });

  it("follows the words typed letter by letter, never showing an older query's passages last", async () => {
    const d = app.driver;
    await clickButton(d, "Fonti originali", ".mode-tabs");
    await waitText(d, ".search-results", "Cerca nelle fonti originali");
    await screenshot(d, "sources-01-empty");
    const box = await field(d, "Cerca nelle fonti");
    assert.equal(await d.executeScript("return document.activeElement === arguments[0]", box), true);
    await recordStates(d, "__summary", ".search-summary");
    const query = "frantoio valle";
    for (const letter of query) {
      await box.sendKeys(letter);
      await d.sleep(40);
    }
    await waitText(d, ".search-summary", `per «${query}»`);
    await screenshot(d, "sources-02-typed");
    // Each summary shown named a prefix of what was typed, each one longer than the last.
    const shown = (await recorded(d, "__summary"))
      .filter(Boolean)
      .map((s) => /per «(.*)»$/.exec(s.text)?.[1] ?? null);
    assert.ok(shown.length >= 1, JSON.stringify(shown));
    for (const [i, q] of shown.entries()) {
      assert.ok(q !== null && query.startsWith(q), JSON.stringify(shown));
      if (i > 0) assert.ok(q.length >= shown[i - 1].length, JSON.stringify(shown));
    }
    assert.equal(shown.at(-1), query);
    // The screen shows what the core answers for the whole text, marks where its offsets say.
    const core = (await invoke(d, "search_passages", { wikiId: wiki.id, query, offset: 0, limit: 20 })).value;
    const drawn = await results(d);
    assert.ok(core.items.length > 0);
    assert.deepEqual(
      drawn.map((r) => [r.chunk, r.title, r.snippet, r.marks]),
      core.items.map((i) => [i.chunkId, i.documentName, i.snippet, expectedMarks(i)]),
    );
    const note = drawn.find((r) => r.title === "nota-frantoio.md");
    assert.ok(note, JSON.stringify(drawn));
    assert.equal(note.kind, "MD");
    assert.ok(note.marks.some((m) => /frantoio/i.test(m)), JSON.stringify(note));
  });

  it("adds the next passages when the list is scrolled to its end, none twice", async () => {
    const d = app.driver;
    const box = await field(d, "Cerca nelle fonti");
    await typeInto(d, box, "vendemmia");
    await waitText(d, ".search-summary", "Primi 20 passaggi per «vendemmia»");
    const first = await results(d);
    assert.equal(first.length, 20);
    assert.ok(first.every((r) => r.marks.some((m) => /vendemmia/i.test(m))), JSON.stringify(first.slice(0, 2)));
    await d.executeScript(`const l = document.querySelector(".search-results"); l.scrollTop = l.scrollHeight;`);
    await waitFor(d, "more results", `return document.querySelectorAll(".search-results .result").length > 20`);
    const more = await results(d);
    assert.equal(new Set(more.map((r) => r.chunk)).size, more.length);
    assert.deepEqual(more.slice(0, 20), first);
    const core = (await invoke(d, "search_passages", { wikiId: wiki.id, query: "vendemmia", offset: 20, limit: 20 })).value;
    assert.deepEqual(
      more.slice(20).map((r) => r.chunk),
      core.items.map((i) => i.chunkId),
    );
    await screenshot(d, "sources-03-more");
  });

  it("says so in Italian when nothing matches, and searches again on Enter", async () => {
    const d = app.driver;
    const box = await field(d, "Cerca nelle fonti");
    await typeInto(d, box, "zanzibarite");
    await waitText(d, ".search-results", "Nessun passaggio trovato");
    assert.match(await textOf(d, ".search-results"), /Nessun passaggio dei documenti contiene «zanzibarite»/);
    await typeInto(d, box, "olio");
    await waitText(d, ".search-summary", "per «olio»");
    await recordStates(d, "__busy", ".search-results", ["aria-busy"]);
    await box.sendKeys("\uE007");
    await waitFor(
      d,
      "a search on Enter",
      `return (window.__busy ?? []).some((s) => s && s.attributes["aria-busy"] === "true")`,
    );
    await waitFor(d, "its end", `return document.querySelector(".search-results").getAttribute("aria-busy") === "false"`);
    await screenshot(d, "sources-04-none-and-enter");
  });

  it("«Chiedi» asks the words in Ibrida, where the answer comes with its sources", async () => {
    const d = app.driver;
    await goToStep(d, "Sistema");
    await clickButton(d, "Connessione avanzata");
    await typeInto(d, await field(d, "Indirizzo locale"), standin.endpoint);
    await (await enabledButton(d, "Ripeti controllo")).click();
    await waitText(d, ".topbar", "LM Studio connesso");
    await clickButton(d, "Podere", ".wiki-library");
    await clickButton(d, "Fonti originali", ".mode-tabs");
    const box = await field(d, "Cerca nelle fonti");
    await typeInto(d, box, "olio nuovo biblioteca");
    await waitText(d, ".search-summary", "«olio nuovo biblioteca»");
    await clickButton(d, "Chiedi", ".search-bar");
    await waitText(d, ".mode-tabs .tab.current", "Ibrida");
    await waitFor(d, "the answer", `return !!document.querySelector(".chat-turn .answer")`, [], 60000);
    assert.equal(await textOf(d, ".chat-turn .bubble"), "olio nuovo biblioteca");
    assert.match(await textOf(d, ".chat-turn .answer"), /Fonti utilizzate/);
    await screenshot(d, "sources-05-asked");
  });
});
