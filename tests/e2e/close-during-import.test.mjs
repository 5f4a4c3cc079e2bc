// Closing the window while an import recognises a scan: the import is stopped at its next
// file before the program ends. The program ends well within the wait's limit, no program the
// import started (the OCR helper, pdftoppm, tesseract) outlives it, and the wiki's database was
// closed by the import itself: no write-ahead log is left beside it, as one would be by a
// program ended in the middle of its writes. What was stored is whole and counted.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  IMPORT_HELPERS,
  builtPdfs,
  cli,
  clickButton,
  dialogAnswer,
  processesOfHome,
  startApp,
  tempDir,
  waitReady,
  waitText,
} from "./support.mjs";

const SCAN = "nota-041-scansione.pdf";

async function until(what, check, timeout) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

describe("closing the window during an import", () => {
  let app;
  const home = tempDir("close-import");
  const work = tempDir("close-import-work");
  const answer = path.join(work, "answer.json");
  const folder = path.join(work, "Pratiche");
  let wiki;

  before(async () => {
    fs.mkdirSync(folder);
    // 40 notes, a scan of 24 pages that takes a while to recognise, 40 notes more.
    for (let n = 1; n <= 81; n++) {
      if (n === 41) continue;
      fs.writeFileSync(
        path.join(folder, `nota-${String(n).padStart(3, "0")}.txt`),
        `Pratica ${n}: richiesta di contributo per la ristrutturazione della casa in via Roma ${n}.\n`,
      );
    }
    const scan = path.join(builtPdfs, "scan-12.pdf");
    assert.ok(fs.existsSync(scan), `${scan} missing: build the corvia_fixtures target`);
    const joined = spawnSync("pdfunite", [scan, scan, path.join(folder, SCAN)], { encoding: "utf8" });
    assert.equal(joined.status, 0, `pdfunite (poppler-utils): ${joined.error ?? joined.stderr}`);

    const storage = path.join(work, "wiki");
    fs.mkdirSync(storage);
    wiki = cli(home, "wiki", "create", "Pratiche", storage, "--json");
    dialogAnswer(answer, [folder]);
    // One file at a time, so that the import is at the scan, with the notes before it stored,
    // while it is recognised: reading ahead, the recognition may end before the import gets
    // there (under the suite's connection tracer it does), leaving no moment to close at.
    app = await startApp({ home, env: { CORVIA_E2E_DIALOG_ANSWER: answer, CORVIA_IMPORT_READERS: "0" } });
    await app.driver.manage().setTimeouts({ script: 90000 });
    await waitReady(app.driver);
    await waitText(app.driver, ".content", "Wiki attiva");
  });
  after(async () => app && (await app.stop()));

  it("stops the import, then ends, leaving no helper running and the database closed", async () => {
    const d = app.driver;
    const program = processesOfHome(home).find((p) => p.name === "corvia-wiki-ai");
    assert.ok(program, JSON.stringify(processesOfHome(home)));
    await clickButton(d, "+ Cartella");
    await waitText(d, ".import-progress-line", SCAN, 120000);
    const helpers = () => processesOfHome(home).filter((p) => IMPORT_HELPERS.includes(p.name));
    const working = await until("the OCR helper at work", () => helpers().length > 0 && helpers(), 30000);
    const database = path.join(wiki.rootPath, "wiki.sqlite3");
    assert.ok(fs.statSync(`${database}-wal`).size > 0, "the import had not written yet");

    // The window's close request, as its close button sends it.
    await d.close();
    const alive = (pid) => processesOfHome(home).some((p) => p.pid === pid);
    // The limit is 20 s; an import stops at its next file in well under a second.
    await until("the program to end", () => !alive(program.pid), 30000);
    assert.deepEqual(helpers(), []);
    for (const helper of working) assert.equal(alive(helper.pid), false, JSON.stringify(helper));
    assert.equal(fs.existsSync(`${database}-wal`), false, "the database was left with its write-ahead log");

    // What was stored: the notes before the scan, each with its note in the wiki.
    const [after] = cli(home, "invoke", "list_wikis");
    assert.ok(after.documentCount >= 40 && after.documentCount < 80, `stored ${after.documentCount}`);
    const notes = fs.readdirSync(path.join(wiki.rootPath, "sources")).filter((f) => f.endsWith(".md"));
    assert.equal(notes.length, after.documentCount, notes.join(" "));
  });
});
