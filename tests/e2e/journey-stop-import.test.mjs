// A person imports a large folder (300 short Italian notes and two scans, 302 files), stops
// it half way with «Interrompi», reads in the report what was stored and how many files were
// not reached, then imports the same folder again to complete it: what was stored is
// recognised as unchanged, the rest is imported, nothing is left out.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  CUT_OFF,
  IMPORT_HELPERS,
  TEXT,
  button,
  builtPdfs,
  cli,
  clickButton,
  dialogAnswer,
  invoke,
  processesOfHome,
  recordStates,
  recorded,
  screenshot,
  startApp,
  tempDir,
  textOf,
  waitFor,
  waitText,
  waitReady,
} from "./support.mjs";

const NOTES = 300;
// The scans sit among the notes. The first, 24 pages, is recognised for several seconds, and
// the import waits on it, which is when it is stopped. The window imports one file at a time
// here: reading ahead, the scan's recognition may start while the notes before it are still
// being stored and end before the import gets to it (under the suite's connection tracer it
// always does), and then there is no moment to stop it at.
const LONG_SCAN = ["scan-12.pdf", "scan-12.pdf"];
const SCANS = { "nota-150-scansione.pdf": LONG_SCAN, "nota-225-scansione.pdf": ["scan-italian.pdf"] };
const TOTAL = NOTES + Object.keys(SCANS).length;
const FIRST_SCAN = "nota-150-scansione.pdf";
const COMPLETE = "per completarla: i file già salvati non verranno rielaborati.";

const TOWNS = ["Bologna", "Ravenna", "Modena", "Parma", "Ferrara", "Rimini", "Piacenza", "Forlì", "Cesena", "Imola"];
const SUBJECTS = [
  "la manutenzione delle strade comunali",
  "il calendario della raccolta differenziata",
  "l'apertura serale della biblioteca",
  "i lavori di restauro della torre civica",
  "il mercato contadino del sabato mattina",
  "le iscrizioni al centro estivo per ragazzi",
];

// A short note of its own for each number, so that no two files have the same bytes.
function note(n) {
  const town = TOWNS[n % TOWNS.length];
  const subject = SUBJECTS[n % SUBJECTS.length];
  return (
    `Verbale numero ${n} del consiglio di ${town}.\n\n` +
    `Si è discusso de ${subject}: la commissione ha approvato la proposta con ${n % 7} voti contrari ` +
    `e ha chiesto all'ufficio tecnico una relazione entro ${10 + (n % 20)} giorni. ` +
    `Il protocollo ${1000 + n} resta a disposizione dei cittadini presso lo sportello.\n`
  );
}

// The report's rows, in order: { name, status, text }. A long report draws its first rows and
// a «Mostra altri» row; that button is pressed until every row is drawn.
const reportRows = async (d) => {
  for (let round = 0; round < 20; round++) {
    const more = await d.executeScript(
      `const b = document.querySelector(".import-report .report-more button"); if (b) b.click(); return !!b;`,
    );
    if (!more) break;
  }
  return d.executeScript(
    `${TEXT} return [...document.querySelectorAll(".import-report li:not(.report-more)")].map((li) => ({
       name: li.querySelector(".report-name").textContent,
       status: ["imported", "skipped", "failed"].find((s) => li.classList.contains(s)) ?? li.className,
       message: text(li.querySelector(".report-message")) }));`,
  );
};

describe("stopping an import half way and completing it", () => {
  let app;
  const home = tempDir("journey-stop");
  const work = tempDir("journey-stop-work");
  const answer = path.join(work, "answer.json");
  const folder = path.join(work, "Verbali del consiglio");
  const names = [];
  let stoppedAt; // how many files the stopped import handled

  before(async () => {
    for (const source of new Set(Object.values(SCANS).flat())) {
      assert.ok(fs.existsSync(path.join(builtPdfs, source)), `${source} missing in ${builtPdfs}: build the corvia_fixtures target`);
    }
    fs.mkdirSync(folder);
    for (let n = 1; n <= NOTES; n++) fs.writeFileSync(path.join(folder, `nota-${String(n).padStart(3, "0")}.txt`), note(n));
    for (const [name, sources] of Object.entries(SCANS)) {
      const target = path.join(folder, name);
      if (sources.length === 1) {
        fs.copyFileSync(path.join(builtPdfs, sources[0]), target);
        continue;
      }
      const joined = spawnSync("pdfunite", [...sources.map((s) => path.join(builtPdfs, s)), target], { encoding: "utf8" });
      assert.equal(joined.status, 0, `pdfunite (poppler-utils): ${joined.error ?? joined.stderr}`);
    }
    // The order the import walks them in: by name, byte by byte.
    names.push(...fs.readdirSync(folder).sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1)));
    assert.equal(names.length, TOTAL);
    assert.equal(names.indexOf(FIRST_SCAN), 149);

    const storage = path.join(work, "wiki");
    fs.mkdirSync(storage);
    cli(home, "wiki", "create", "Verbali", storage, "--json");
    dialogAnswer(answer, [folder]);
    app = await startApp({ home, env: { CORVIA_E2E_DIALOG_ANSWER: answer, CORVIA_IMPORT_READERS: "0" } });
    // Recognition takes every processor it is lent: the page may wait a while for a frame to
    // draw, and a screenshot waits for two.
    await app.driver.manage().setTimeouts({ script: 90000 });
    await waitReady(app.driver);
    await waitText(app.driver, ".content", "Wiki attiva");
  });
  after(async () => app && (await app.stop()));

  it("stops the import with «Interrompi» and reports what was stored and what was not reached", async () => {
    const d = app.driver;
    await recordStates(d, "__panel", ".import-panel");
    await clickButton(d, "+ Cartella");
    await waitText(d, ".import-progress-line", ` di ${TOTAL}`, 60000);
    await screenshot(d, "stop-01-importing");
    // The import waits for the long scan's recognition: the line under the bar names it.
    const panel = await waitFor(
      d,
      `the import at ${FIRST_SCAN}`,
      `${TEXT} const b = document.querySelector(".import-panel button");
       const line = text(document.querySelector(".import-progress-line"));
       return line?.includes(arguments[0]) && { label: text(document.querySelector(".import-progress-label")), line,
                                                button: b && { text: text(b), disabled: b.disabled } };`,
      [FIRST_SCAN],
      120000,
    );
    // The line names the scan and, once its helper reports, the page it is at.
    assert.match(panel.line, new RegExp(`^149 di ${TOTAL} · ${FIRST_SCAN.replace(".", "\\.")}( · pagina \\d+ di \\d+)?$`));
    assert.deepEqual({ ...panel, line: undefined }, {
      label: "Indicizzazione documenti",
      line: undefined,
      button: { text: "Interrompi", disabled: false },
    });
    // The helper is at work on the scan.
    const helpers = () => processesOfHome(home).filter((p) => IMPORT_HELPERS.includes(p.name));
    await d.wait(async () => helpers().length > 0, 30000, "no OCR helper was reading the scan");
    await clickButton(d, "Interrompi", ".import-panel");
    await waitFor(d, "the report", `return !!document.querySelector(".import-report")`, [], 60000);
    await screenshot(d, "stop-02-stopped");

    // The panel said it was stopping, with its button disabled, and went away with the report.
    const states = (await recorded(d, "__panel")).filter(Boolean);
    const stopping = states.filter((s) => s.className.includes("is-stopping"));
    assert.ok(stopping.length > 0, JSON.stringify(states.slice(-3)));
    for (const s of stopping) assert.match(s.text, /Interruzione in corso…$/, JSON.stringify(s));
    // Never more handled than found, never backwards; an early end shows where it stopped.
    const counts = states
      .filter((s) => s.progress?.max != null) // the walk before the first file has no known end
      .map((s) => [Number(s.progress.value), Number(s.progress.max)]);
    assert.ok(counts.length > 1, JSON.stringify(states.slice(0, 3)));
    // The bar measures work (the scans' pages weigh far more than a note), never past its end.
    for (const [value, max] of counts) assert.ok(max > 0 && value <= max, JSON.stringify(counts));
    assert.ok(counts.every(([v], i) => i === 0 || v >= counts[i - 1][0]), JSON.stringify(counts));
    for (const s of states.filter((x) => /non raggiunt/.test(x.text))) {
      assert.match(s.text, new RegExp(`(\\d+) di ${TOTAL} · (\\d+) file non raggiunti`), JSON.stringify(s));
    }
    assert.equal(await d.executeScript(`return document.querySelector(".import-panel")`), null);

    // What was stored: the notes before the scan, in order; the scan and what follows were not reached.
    const rows = await reportRows(d);
    stoppedAt = rows.length;
    assert.ok(stoppedAt >= 149 && stoppedAt < TOTAL, `handled ${stoppedAt}`);
    assert.deepEqual(rows.map((r) => r.name), names.slice(0, stoppedAt));
    for (const r of rows) assert.match(`${r.status} ${r.message}`, /^imported Indicizzato correttamente · 1 passaggi$/, JSON.stringify(r));
    const notReached = TOTAL - stoppedAt;
    assert.equal(
      await textOf(d, ".import-interrupted"),
      `Importazione interrotta: ${notReached} file non raggiunti. Importa di nuovo la cartella ${COMPLETE}`,
    );
    assert.equal(await d.executeScript(`return document.querySelector(".import-interrupted").className`), "import-interrupted stopped");
    assert.equal(
      await textOf(d, ".import-report summary"),
      `Esito importazione · ${stoppedAt} indicizzati · 0 già presenti · 0 non elaborati · ${notReached} non raggiunti`,
    );
    assert.match(await textOf(d, ".notice"), new RegExp(`^Importazione interrotta: ${stoppedAt} documenti importati, ${stoppedAt} passaggi indicizzati, ${notReached} non raggiunti\\.`));
    // The counts agree with the core, and the chat is open again.
    const wiki = (await invoke(d, "list_wikis", {})).value[0];
    assert.deepEqual([wiki.documentCount, wiki.chunkCount], [stoppedAt, stoppedAt]);
    assert.match(await textOf(d, ".workspace-counts"), new RegExp(`^${stoppedAt} documenti · ${stoppedAt} passaggi indicizzati$`));
    assert.equal(await d.executeScript(`return document.querySelector("form.composer textarea").disabled`), false);
    // The helper was stopped with the import.
    assert.deepEqual(helpers(), []);

    await clickButton(d, "Esito importazione");
    await screenshot(d, "stop-03-stopped-report-open");

    // At the window's smallest the advice wraps and nothing is cut off.
    await d.manage().window().setRect({ width: 960, height: 680 });
    await waitFor(d, "the smallest size", `return window.innerWidth === 960 && window.innerHeight === 680`);
    await screenshot(d, "stop-04-stopped-minimum-size");
    assert.deepEqual(await d.executeScript(CUT_OFF), [], "cut off at the smallest size");
    await d.manage().window().setRect({ width: 1280, height: 820 });
  });

  it("imports the same folder again: the stored files are unchanged, the rest imported, nothing left out", async () => {
    const d = app.driver;
    await clickButton(d, "+ Cartella");
    await waitFor(d, "the progress", `return !!document.querySelector(".import-panel")`, [], 20000);
    await waitText(d, ".import-progress-line", FIRST_SCAN, 120000);
    await screenshot(d, "stop-05-resuming");
    await waitFor(d, "the report", `return !!document.querySelector(".import-report")`, [], 300000);
    await screenshot(d, "stop-06-completed");

    const rest = TOTAL - stoppedAt;
    assert.equal(await d.executeScript(`return document.querySelector(".import-interrupted")`), null);
    assert.equal(
      await textOf(d, ".import-report summary"),
      `Esito importazione · ${rest} indicizzati · ${stoppedAt} già presenti · 0 non elaborati`,
    );
    const rows = await reportRows(d);
    assert.deepEqual(rows.map((r) => r.name), names);
    rows.slice(0, stoppedAt).forEach((r) => assert.deepEqual([r.status, r.message], ["skipped", "Già presente e invariato"], r.name));
    for (const r of rows.slice(stoppedAt)) {
      assert.equal(r.status, "imported", JSON.stringify(r));
      assert.match(r.message, r.name.endsWith(".pdf") ? /^Indicizzato con OCR · \d+ passaggi$/ : /^Indicizzato correttamente · 1 passaggi$/, r.name);
    }
    const wiki = (await invoke(d, "list_wikis", {})).value[0];
    assert.equal(wiki.documentCount, TOTAL);
    assert.match(await textOf(d, ".workspace-counts"), new RegExp(`^${TOTAL} documenti · ${wiki.chunkCount} passaggi indicizzati$`));
    assert.match(await textOf(d, ".notice"), new RegExp(`^${rest} documenti importati, \\d+ passaggi indicizzati, ${stoppedAt} invariati\\.`));

    await clickButton(d, "Esito importazione");
    await d.executeScript(`document.querySelector(".report-items").scrollTop = 148 * 36`);
    await screenshot(d, "stop-07-completed-report-open");
  });
});
