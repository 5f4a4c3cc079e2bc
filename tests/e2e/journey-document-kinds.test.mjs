// A person imports a folder holding one document of every kind the application reads — PDFs
// (text and scanned), Markdown, text in Windows-1252, csv, workbooks, Word (docx and doc), RTF,
// OpenDocument text, slides (pptx, odp), a saved web page, an e-book, a message and a mailbox —
// through «+ Cartella», then asks a question that a Word section and a slide answer.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  TEXT,
  clickButton,
  dialogAnswer,
  enabledButton,
  field,
  fixtureDocuments,
  goToStep,
  invoke,
  screenshot,
  startApp,
  startStandin,
  tempDir,
  cli,
  typeInto,
  waitFor,
  waitReady,
  waitText,
} from "./support.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);
const fixtures = path.resolve(here, "../fixtures");
const FILES = {
  [fixtureDocuments]: ["nota-frantoio.md", "biblioteca.pdf", "scansione.pdf", "foglio-misto.xlsx"],
  [path.join(here, "fixtures", "kinds")]: ["ferie.pptx", "regolamento.odt", "appunti-windows.txt", "spese.csv"],
  [path.join(fixtures, "office")]: ["lettera.docx", "presentazione.odp"],
  [path.join(fixtures, "legacy")]: ["contratto.doc", "contratto.rtf", "semplice.eml", "posta.mbox"],
  [path.join(fixtures, "html")]: ["verbale-windows-1252.html"],
  [path.join(fixtures, "epub")]: ["racconto.epub"],
  [path.join(fixtures, "spreadsheets")]: ["misto.ods"],
};
const COUNT = Object.values(FILES).flat().length;
const QUESTION = "Quanto è il canone mensile e quanto sono cresciute le vendite di caffè nel trimestre?";

describe("a folder of every kind of document", () => {
  let app;
  let standin;
  let wiki;
  const home = tempDir("journey-kinds");
  const work = tempDir("journey-kinds-work");
  const answer = path.join(work, "answer.json");
  const folder = path.join(work, "Ufficio");

  before(async () => {
    fs.mkdirSync(folder);
    for (const [dir, names] of Object.entries(FILES)) {
      for (const name of names) fs.copyFileSync(path.join(dir, name), path.join(folder, name));
    }
    const storage = path.join(work, "wiki");
    fs.mkdirSync(storage);
    wiki = cli(home, "wiki", "create", "Ufficio", storage, "--json");
    standin = await startStandin();
    dialogAnswer(answer, [folder]);
    app = await startApp({ home, env: { CORVIA_E2E_DIALOG_ANSWER: answer } });
    await app.driver.manage().setTimeouts({ script: 90000 });
    await waitReady(app.driver);
    await waitText(app.driver, ".content", "Wiki attiva");
  });
  after(async () => {
    if (app) await app.stop();
    if (standin) await standin.stop();
  });

  it("imports every file of the folder, each by its own reader", async () => {
    const d = app.driver;
    await clickButton(d, "+ Cartella");
    await waitFor(d, "the report", `return !!document.querySelector(".import-report")`, [], 120000);
    await d.executeScript(`document.querySelector(".import-report").open = true`);
    await screenshot(d, "kinds-01-report");
    assert.equal(
      await d.executeScript(`${TEXT} return text(document.querySelector(".import-report summary"))`),
      `Esito importazione · ${COUNT} indicizzati · 0 già presenti · 0 non elaborati`,
    );
    // Every file named in the report as indexed, with its passages.
    const rows = await d.executeScript(
      `${TEXT} return [...document.querySelectorAll(".import-report li")].map((li) => text(li));`,
    );
    for (const name of Object.values(FILES).flat()) {
      assert.ok(
        rows.some((row) => row.includes(name) && /Indicizzato (correttamente|con OCR) · \d+ passaggi/.test(row)),
        `${name}: ${JSON.stringify(rows)}`,
      );
    }
    // The text in Windows-1252 is found by its accented words.
    const found = cli(home, "ask", String(wiki.id), "città lunedì caffè", "--model", "qwen/qwen3-4b", "--endpoint", standin.endpoint, "--json");
    assert.ok(found.citations.some((c) => c.documentName === "appunti-windows.txt"), JSON.stringify(found.citations));
  });

  it("answers a question from a Word section and a slide, citing both", async () => {
    const d = app.driver;
    await goToStep(d, "Sistema");
    await clickButton(d, "Connessione avanzata");
    await typeInto(d, await field(d, "Indirizzo locale"), standin.endpoint);
    await (await enabledButton(d, "Ripeti controllo")).click();
    await waitText(d, ".topbar", "LM Studio connesso");
    await clickButton(d, "Ufficio", ".wiki-library");
    await waitText(d, ".content", "Wiki attiva");

    const box = await d.executeScript(`return document.querySelector("form.composer textarea")`);
    await typeInto(d, box, QUESTION);
    await box.sendKeys("\uE007");
    await waitFor(d, "the answer", `return !!document.querySelector(".chat-turn .answer")`, [], 60000);
    await screenshot(d, "kinds-02-answer");
    await d.executeScript(`[...document.querySelectorAll(".chat-turn .citation")].at(-1).scrollIntoView({ block: "end" })`);
    await screenshot(d, "kinds-03-citations");
    const citations = await d.executeScript(
      `${TEXT} return [...document.querySelectorAll(".chat-turn .citation")].map((c) => text(c));`,
    );
    // The slide cites its page; the Word passage has no page, its excerpt opens with its section.
    assert.ok(
      citations.some((c) => /^\d presentazione\.odp · pagina 2 “Risultati del trimestre .*Vendite di caffè cresciute del 12%/.test(c)),
      JSON.stringify(citations),
    );
    assert.ok(
      citations.some((c) => /^\d lettera\.docx “### Canone e pagamenti .*Canone mensile 850 €/.test(c)),
      JSON.stringify(citations),
    );
    const stored = (await invoke(d, "chat_history", { wikiId: wiki.id })).value;
    const turn = stored.find((t) => t.question === QUESTION);
    const sections = turn.answer.citations.map((c) => [c.documentName, c.page ?? null, c.section ?? null]);
    assert.ok(
      sections.some(([name, page, section]) => name === "lettera.docx" && page === null && section === "Canone e pagamenti"),
      JSON.stringify(sections),
    );
    assert.ok(
      sections.some(([name, page, section]) => name === "presentazione.odp" && page === 2 && section === "Risultati del trimestre"),
      JSON.stringify(sections),
    );
  });
});
