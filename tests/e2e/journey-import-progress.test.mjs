// A person imports a folder whose work is nearly all in one file: six short notes, a text PDF
// of three pages and a scan of twelve pages read by OCR, last in the folder's order. The bar
// follows the work, not the files: it moves through the scan as its pages are recognised
// (seen at about a quarter, a half and three quarters, with a picture of each), names the page,
// never goes back, and the wiki's counts grow as the files land rather than at the end.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  TEXT,
  builtPdfs,
  cli,
  clickButton,
  dialogAnswer,
  fixtureDocuments,
  invoke,
  screenshot,
  startApp,
  tempDir,
  textOf,
  waitFor,
  waitText,
  waitReady,
} from "./support.mjs";

const SCAN = "scansione-lunga.pdf";
const NOTES = 6;
const FILES = NOTES + 2;

// Every distinct state of what the workspace shows about the import, in order.
const RECORDER = `${TEXT}
  const states = (window.__import = []);
  const snap = () => {
    const bar = document.querySelector(".import-progress progress");
    const state = {
      value: text(document.querySelector(".import-progress-value")),
      line: text(document.querySelector(".import-progress-line")),
      bar: bar && bar.hasAttribute("max") ? [Number(bar.getAttribute("value")), Number(bar.getAttribute("max"))] : null,
      counts: text(document.querySelector(".workspace-counts")),
      library: text(document.querySelector(".wiki-library .wiki-entry-count")),
      report: !!document.querySelector(".import-report"),
    };
    const key = JSON.stringify(state);
    if (states.length === 0 || JSON.stringify(states.at(-1)) !== key) states.push(state);
  };
  snap();
  new MutationObserver(snap).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`;

const percentOf = (state) => {
  const m = /^(\d+)\s*%$/.exec(state?.value ?? "");
  return m ? Number(m[1]) : null;
};
const documentsIn = (text) => {
  const m = /(\d+) documenti/.exec(text ?? "");
  return m ? Number(m[1]) : null;
};

describe("the progress of an import follows its work", () => {
  let app;
  const home = tempDir("journey-progress");
  const work = tempDir("journey-progress-work");
  const answer = path.join(work, "answer.json");
  const folder = path.join(work, "Raccolta");
  const seen = {}; // the percent and line shown when each picture was taken

  before(async () => {
    assert.ok(fs.existsSync(path.join(builtPdfs, "scan-12.pdf")), `scan-12.pdf missing in ${builtPdfs}: build the corvia_fixtures target`);
    fs.mkdirSync(folder);
    for (let n = 1; n <= NOTES; n++) {
      fs.writeFileSync(
        path.join(folder, `nota-0${n}.md`),
        `# Nota ${n}\n\nIl mercato del sabato riapre in piazza il giorno ${n + 10}; i banchi sono ${20 + n}.\n`,
      );
    }
    fs.copyFileSync(path.join(fixtureDocuments, "biblioteca.pdf"), path.join(folder, "biblioteca.pdf"));
    fs.copyFileSync(path.join(builtPdfs, "scan-12.pdf"), path.join(folder, SCAN));
    const storage = path.join(work, "wiki");
    fs.mkdirSync(storage);
    cli(home, "wiki", "create", "Raccolta", storage, "--json");
    dialogAnswer(answer, [folder]);
    // One file at a time: reading ahead, the scan's pages may move the bar while the line still
    // names a note being stored, and which one depends on the machine's load.
    app = await startApp({ home, env: { CORVIA_E2E_DIALOG_ANSWER: answer, CORVIA_IMPORT_READERS: "0" } });
    // Recognition takes every processor it is lent: a screenshot may wait a while for its frames.
    await app.driver.manage().setTimeouts({ script: 90000 });
    await waitReady(app.driver);
    await waitText(app.driver, ".content", "Wiki attiva");
  });
  after(async () => app && (await app.stop()));

  it("shows the share of the work at a quarter, a half and three quarters, then the report", async () => {
    const d = app.driver;
    // A picture of the start, which also waits until the window draws: a window just opened
    // may draw its first frames only seconds later (software rendering), and a picture taken
    // before would wait for them while the scan runs.
    await screenshot(d, "progress-00-start");
    await d.executeScript(RECORDER);
    await clickButton(d, "+ Cartella");
    for (const target of [25, 50, 75]) {
      const shown = await waitFor(
        d,
        `the progress at ${target}%`,
        `${TEXT} const value = text(document.querySelector(".import-progress-value"));
         const m = /^(\\d+)\\s*%$/.exec(value ?? "");
         return (m && Number(m[1]) >= arguments[0] && { value, line: text(document.querySelector(".import-progress-line")) })
           || (document.querySelector(".import-report") && { value: "report", line: "" });`,
        [target],
        120000,
      );
      seen[target] = shown;
      await screenshot(d, `progress-${target}`);
    }
    await waitFor(d, "the report", `return !!document.querySelector(".import-report")`, [], 120000);
    await screenshot(d, "progress-report");
    assert.equal(
      await textOf(d, ".import-report summary"),
      `Esito importazione · ${FILES} indicizzati · 0 già presenti · 0 non elaborati`,
    );
  });

  it("moved through the scan page by page, never back, and grew the counts as files landed", async () => {
    const d = app.driver;
    const states = (await d.executeScript("return window.__import")).filter((s) => s.value || s.report);
    const log = JSON.stringify(states.slice(-12));

    // Each picture was taken while the scan was read (a picture waits for frames, which
    // recognition slows: how near it came to its mark is not asserted, the states below are).
    for (const target of [25, 50, 75]) {
      const percent = percentOf(seen[target]);
      assert.ok(percent !== null && percent < 100, `at the ${target}% picture: ${JSON.stringify(seen[target])}`);
      assert.match(seen[target].line, new RegExp(`^\\d+ di ${FILES} · ${SCAN} · pagina \\d+ di 12$`), JSON.stringify(seen[target]));
    }

    // The percent never goes back, and agrees with the bar.
    const running = states.filter((s) => percentOf(s) !== null);
    const percents = running.map(percentOf);
    assert.ok(percents.every((p, i) => i === 0 || p >= percents[i - 1]), `the percent went back: ${percents}`);
    for (const s of running) {
      assert.ok(s.bar && s.bar[1] > 0, JSON.stringify(s));
      assert.ok(Math.abs((100 * s.bar[0]) / s.bar[1] - percentOf(s)) <= 1, `bar and percent disagree: ${JSON.stringify(s)}`);
    }

    // While the scan is read, the share moves through each quarter of the work, and the line
    // names the page reached.
    const onScan = running.filter((s) => (s.line ?? "").includes(SCAN));
    for (const [low, high] of [
      [12.5, 37.5],
      [37.5, 62.5],
      [62.5, 87.5],
    ]) {
      assert.ok(
        onScan.some((s) => percentOf(s) >= low && percentOf(s) < high),
        `no state between ${low}% and ${high}% while ${SCAN} was read: ${onScan.map((s) => s.value + " " + s.line).join(" | ")}`,
      );
    }
    const pages = new Set(onScan.map((s) => /pagina (\d+) di 12$/.exec(s.line)?.[1]).filter(Boolean).map(Number));
    assert.ok(pages.size >= 3, `the line named too few pages of the scan: ${[...pages]}`);
    // The pages done of the scan, 0 before its first is recognised.
    assert.ok([...pages].every((p) => p >= 0 && p <= 12), `${[...pages]}`);

    // The files before the scan were in the wiki while it was read: the head and the library
    // counted them before the end.
    const before = states.filter((s) => !s.report && (s.line ?? "").includes(SCAN));
    assert.ok(before.some((s) => documentsIn(s.counts) === FILES - 1), `head counts during the scan: ${log}`);
    assert.ok(before.some((s) => documentsIn(s.library) === FILES - 1), `library counts during the scan: ${log}`);
    const counts = states.map((s) => documentsIn(s.counts)).filter((n) => n !== null);
    assert.ok(counts.every((n, i) => i === 0 || n >= counts[i - 1]), `the count went back: ${counts}`);
    const now = (await invoke(d, "list_wikis", {})).value[0];
    assert.equal(now.documentCount, FILES);
    assert.match(await textOf(d, ".workspace-counts"), new RegExp(`^${FILES} documenti · ${now.chunkCount} passaggi indicizzati$`));
    assert.match(await textOf(d, ".wiki-library .wiki-entry-count"), new RegExp(`^${FILES} documenti$`));
  });
});
