// A wiki that follows its folder and is managed from the window: a file deleted and another
// added while the window is open, the report appearing by itself; «Aggiorna» with nothing to
// do; a document removed from the Wiki tab; a wiki renamed and removed from the library, its
// folder kept, then another removed with the files it wrote (the person's document stays).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  TEXT,
  cli,
  clickButton,
  invoke,
  screenshot,
  startApp,
  tempDir,
  textOf,
  waitFor,
  waitReady,
  waitText,
} from "./support.mjs";

const NOTES = {
  "verbale-marzo.txt": "Verbale di marzo: la commissione approva il bilancio del frantoio sociale.\n",
  "verbale-aprile.txt": "Verbale di aprile: si discute la raccolta delle olive e il nuovo frantoio.\n",
  "orari.md": "# Orari\n\nIl frantoio apre alle otto e chiude a mezzogiorno durante la raccolta.\n",
};

const reportItems = (d) =>
  d.executeScript(
    `${TEXT} return [...document.querySelectorAll(".import-report .report-item")].map((li) =>
       [li.dataset.kind, text(li.querySelector(".report-name"))]);`,
  );

const menuAction = async (d, scope, action) => {
  await d.executeScript(`document.querySelector(arguments[0] + " .menu-button").click()`, scope);
  await waitFor(d, `the menu's ${action}`, `return !!document.querySelector('.menu [data-action="' + arguments[0] + '"]')`, [action]);
  await d.executeScript(`document.querySelector('.menu [data-action="' + arguments[0] + '"]').click()`, action);
};

describe("a wiki that follows its folder, managed from the window", () => {
  let app;
  let wiki;
  let other;
  const home = tempDir("journey-folders");
  const work = tempDir("journey-folders-work");
  const folder = path.join(work, "Frantoio");
  const otherRoot = path.join(work, "altra");

  before(async () => {
    fs.mkdirSync(folder);
    for (const [name, text] of Object.entries(NOTES)) fs.writeFileSync(path.join(folder, name), text);
    fs.mkdirSync(path.join(work, "wiki"));
    wiki = cli(home, "wiki", "create", "Frantoio sociale", path.join(work, "wiki"), "--json");
    assert.equal(cli(home, "import", String(wiki.id), folder, "--json").imported, 3);
    fs.mkdirSync(otherRoot);
    other = cli(home, "wiki", "create", "Archivio vecchio", otherRoot, "--json");
    app = await startApp({ home });
    await waitReady(app.driver);
    await waitText(app.driver, ".content", "Wiki attiva");
  });
  after(async () => app && (await app.stop()));

  it("shows by itself the report of a file deleted and one added while the window is open", async () => {
    const d = app.driver;
    await d.executeScript(`document.querySelector('.wiki-item[data-wiki-id="${wiki.id}"] .wiki-entry').click()`);
    await waitText(d, ".content", "Frantoio sociale");
    fs.rmSync(path.join(folder, "verbale-marzo.txt"));
    fs.writeFileSync(path.join(folder, "verbale-maggio.txt"), "Verbale di maggio: il frantoio rinnova la pressa idraulica.\n");
    await waitFor(d, "the watch's report", `return !!document.querySelector(".import-report")`, [], 30000);
    const items = await reportItems(d);
    assert.deepEqual(
      items.filter(([kind]) => kind !== "skipped").sort(),
      [["imported", "verbale-maggio.txt"], ["removed", "verbale-marzo.txt"]],
      JSON.stringify(items),
    );
    await screenshot(d, "folders-01-watch-report");
    const listed = (await invoke(d, "list_documents", { wikiId: wiki.id })).value.documents.map((x) => x.name).sort();
    assert.deepEqual(listed, ["orari.md", "verbale-aprile.txt", "verbale-maggio.txt"]);
    assert.match(await textOf(d, ".workspace-counts"), /^3 documenti · /);
    const found = (await invoke(d, "search_passages", { wikiId: wiki.id, query: "pressa ", offset: 0, limit: 5 })).value;
    assert.equal(found.items[0]?.documentName, "verbale-maggio.txt");
  });

  it("«Aggiorna» with nothing changed reads nothing again", async () => {
    const d = app.driver;
    await d.executeScript(`document.querySelector(".workspace-actions [data-action=sync]").click()`);
    await waitFor(d, "the sync's report", `return document.querySelector(".import-report")?.dataset.source === "sync"`, [], 30000);
    const items = await reportItems(d);
    assert.ok(items.every(([kind]) => kind === "skipped"), JSON.stringify(items));
    await screenshot(d, "folders-02-sync-nothing-changed");
  });

  it("removes a document from the Wiki tab after asking", async () => {
    const d = app.driver;
    await clickButton(d, "Wiki", ".mode-tabs");
    await waitFor(d, "the documents", `return document.querySelectorAll(".documents tbody tr").length === 3`);
    const id = (await invoke(d, "list_documents", { wikiId: wiki.id })).value.documents.find((x) => x.name === "orari.md").id;
    await menuAction(d, `.documents tr[data-document-id="${id}"]`, "remove");
    await waitText(d, ".dialog[data-dialog=remove-document] .dialog-title", "Rimuovere «orari.md» dalla Wiki?");
    await screenshot(d, "folders-03-remove-document");
    await d.executeScript(`document.querySelector(".dialog [data-action=confirm]").click()`);
    await waitFor(d, "the row gone", `return document.querySelectorAll(".documents tbody tr").length === 2`);
    assert.ok(fs.existsSync(path.join(folder, "orari.md")), "the person's file was touched");
    const left = (await invoke(d, "search_passages", { wikiId: wiki.id, query: "mezzogiorno ", offset: 0, limit: 5 })).value;
    assert.deepEqual(left.items, []);
    // «Aggiorna» does not bring it back: its file is still in the folder, but removed by hand.
    await d.executeScript(`document.querySelector(".notice-close")?.click()`);
    await d.executeScript(`document.querySelector(".workspace-actions [data-action=sync]").click()`);
    await waitText(d, ".notice", "La Wiki è già aggiornata");
    assert.equal((await invoke(d, "list_documents", { wikiId: wiki.id })).value.documents.length, 2);
  });

  it("renames a wiki in the sidebar", async () => {
    const d = app.driver;
    await menuAction(d, `.wiki-item[data-wiki-id="${wiki.id}"]`, "rename");
    await waitFor(d, "the name field", `return !!document.querySelector(".wiki-rename input")`);
    // Typed as a person does: the field is drawn again as it changes, so it is found each time.
    await d.executeScript(`const i = document.querySelector(".wiki-rename input"); i.select();`);
    await d.actions().sendKeys("Frantoio della valle", "\uE007").perform();
    await waitText(d, `.wiki-item[data-wiki-id="${wiki.id}"] .wiki-entry-name`, "Frantoio della valle");
    const listed = (await invoke(d, "list_wikis", {})).value.find((w) => w.id === wiki.id);
    assert.equal(listed.name, "Frantoio della valle");
    await screenshot(d, "folders-04-renamed");
  });

  it("removes a wiki from the library keeping its folder, and another with the files it wrote", async () => {
    const d = app.driver;
    const keptFiles = fs.readdirSync(otherRoot, { recursive: true }).sort();
    await menuAction(d, `.wiki-item[data-wiki-id="${other.id}"]`, "delete");
    await waitFor(d, "the dialog", `return !!document.querySelector(".dialog[data-dialog=delete-wiki]")`);
    await screenshot(d, "folders-05-remove-wiki");
    await d.executeScript(`document.querySelector(".dialog [data-action=confirm]").click()`);
    await waitFor(d, "the entry gone", `return !document.querySelector('.wiki-item[data-wiki-id="${other.id}"]')`);
    assert.deepEqual(fs.readdirSync(otherRoot, { recursive: true }).sort(), keptFiles);

    // The first wiki, with its files: a document of the person's inside its folder stays.
    const root = (await invoke(d, "list_wikis", {})).value.find((w) => w.id === wiki.id).rootPath;
    fs.writeFileSync(path.join(root, "mio-appunto.txt"), "Appunto personale.\n");
    await menuAction(d, `.wiki-item[data-wiki-id="${wiki.id}"]`, "delete");
    await waitFor(d, "the dialog", `return !!document.querySelector(".dialog[data-dialog=delete-wiki]")`);
    await d.executeScript(`document.querySelector(".dialog [data-action=delete-files]").click()`);
    await waitFor(d, "the second step", `return !!document.querySelector(".dialog[data-dialog=delete-wiki-files]")`);
    await screenshot(d, "folders-06-remove-wiki-files");
    await d.executeScript(`document.querySelector(".dialog [data-action=confirm]").click()`);
    await waitFor(d, "the library empty", `return !document.querySelector(".wiki-item")`);
    assert.deepEqual(fs.readdirSync(root), ["mio-appunto.txt"]);
    assert.deepEqual(fs.readdirSync(folder).sort(), ["orari.md", "verbale-aprile.txt", "verbale-maggio.txt"]);
    await screenshot(d, "folders-07-library-empty");
  });
});
