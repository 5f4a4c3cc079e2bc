// Two wikis: while «Manuali» imports a folder with a long scan, the person goes to «Archivio»,
// which is not touched by that import, and asks a question there. The answer (longer than the
// conversation's view) comes while the import still runs, and the view shows its question and
// its first lines, not the end of its sources. Back in «Manuali», the import is there with
// that wiki's chat locked until the report.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  TEXT,
  builtPdfs,
  cli,
  clickButton,
  copyDocuments,
  dialogAnswer,
  enabledButton,
  field,
  goToStep,
  invoke,
  screenshot,
  startApp,
  startStandin,
  tempDir,
  textOf,
  typeInto,
  waitFor,
  waitText,
  waitReady,
} from "./support.mjs";

const QUESTION = "Quando consegna l'olio nuovo il frantoio?";
const FIRST_LINE = "Il frantoio consegna l'olio nuovo il sabato mattina, dalle otto alle dodici [Fonte 1].";
// An answer of forty lines: taller than the conversation's view in the window's default size.
const ANSWER = [
  FIRST_LINE,
  ...Array.from({ length: 39 }, (_, i) => `Dettaglio ${i + 2}: la consegna segue il calendario del consorzio della valle.`),
].join("\n");
const LOCKED = "Chat disponibile al termine dell’indicizzazione";
const FILES = 4;

// Where the last turn's question and the first line of its answer are, against the
// conversation's visible box.
const VIEW = `
  const view = document.querySelector(".conversation");
  const turn = [...view.querySelectorAll(".chat-turn")].at(-1);
  const box = view.getBoundingClientRect();
  const question = turn.querySelector(".question").getBoundingClientRect();
  const answer = turn.querySelector(".answer-text");
  const top = answer.getBoundingClientRect().top + parseFloat(getComputedStyle(answer).paddingTop);
  const line = parseFloat(getComputedStyle(answer).lineHeight) || 24;
  return { view: [box.top, box.bottom], question: [question.top, question.bottom], firstLine: [top, top + line],
           turnHeight: turn.getBoundingClientRect().height, scrollTop: view.scrollTop,
           scrollMax: view.scrollHeight - view.clientHeight };`;

describe("another wiki answers while the first imports", () => {
  let app;
  let standin;
  let manuali;
  const home = tempDir("journey-other");
  const work = tempDir("journey-other-work");
  const answer = path.join(work, "answer.json");
  const folder = path.join(work, "Manuali da importare");

  const title = (d) => textOf(d, "#workspace-title");
  const openWiki = async (d, name) => {
    await clickButton(d, name, ".wiki-library");
    await waitFor(d, `the workspace of «${name}»`, `return document.querySelector("#workspace-title")?.textContent.trim() === arguments[0]`, [name]);
  };

  before(async () => {
    assert.ok(fs.existsSync(path.join(builtPdfs, "scan-12.pdf")), `scan-12.pdf missing in ${builtPdfs}: build the corvia_fixtures target`);
    const archive = cli(home, "wiki", "create", "Archivio", work, "--json");
    assert.equal(cli(home, "import", String(archive.id), copyDocuments(work), "--json").imported, 4);
    manuali = cli(home, "wiki", "create", "Manuali", work, "--json");
    fs.mkdirSync(folder);
    for (let n = 1; n < FILES; n++) fs.writeFileSync(path.join(folder, `capitolo-${n}.md`), `# Capitolo ${n}\n\nIstruzioni della macchina, parte ${n}.\n`);
    // A long scan (twice the twelve pages) last: the import is still reading it when the answer comes.
    const scan = path.join(builtPdfs, "scan-12.pdf");
    const joined = spawnSync("pdfunite", [scan, scan, path.join(folder, "manuale-scansionato.pdf")], { encoding: "utf8" });
    assert.equal(joined.status, 0, `pdfunite (poppler-utils): ${joined.error ?? joined.stderr}`);
    standin = await startStandin({
      chatReply: {
        body: {
          model_instance_id: "qwen/qwen3-4b",
          output: [{ type: "message", content: ANSWER }],
          stats: { input_tokens: 900, total_output_tokens: 400 },
          response_id: "resp_journey_other",
        },
      },
    });
    dialogAnswer(answer, [folder]);
    app = await startApp({ home, env: { CORVIA_E2E_DIALOG_ANSWER: answer } });
    await app.driver.manage().setTimeouts({ script: 90000 });
    const d = app.driver;
    await waitReady(d);
    await waitText(d, ".content", "Wiki attiva");
    await goToStep(d, "Sistema");
    await clickButton(d, "Connessione avanzata");
    await typeInto(d, await field(d, "Indirizzo locale"), standin.endpoint);
    await (await enabledButton(d, "Ripeti controllo")).click();
    await waitText(d, ".topbar", "LM Studio connesso");
    await openWiki(d, "Manuali");
  });
  after(async () => {
    if (app) await app.stop();
    if (standin) await standin.stop();
  });

  it("answers in «Archivio» while «Manuali» imports, with the question and the answer's first lines in view", async () => {
    const d = app.driver;
    // The core's import events, as they come, with the page's clock.
    await d.executeScript(
      `window.__events = [];
       window.__corvia.listen("import-progress", (p) => window.__events.push({ t: performance.now(), wikiId: p.wikiId,
         filesDone: p.filesDone, filesTotal: p.filesTotal, currentFile: p.currentFile }));`,
    );
    await clickButton(d, "+ Cartella");
    await waitText(d, ".import-progress-line", ` di ${FILES}`, 60000);
    // No picture here: a screenshot waits for frames, which recognition slows, and the
    // question must be asked while the scan is read.

    await openWiki(d, "Archivio");
    // Nothing of the other wiki's import here: no panel, the composer and the import buttons free.
    const here = await d.executeScript(
      `${TEXT} const ta = document.querySelector("form.composer textarea");
       const buttons = [...document.querySelectorAll(".workspace-actions button")];
       return { panel: !!document.querySelector(".import-progress"), importing: document.querySelector(".chat-card").classList.contains("is-importing"),
                textarea: { disabled: ta.disabled, placeholder: ta.placeholder },
                buttons: buttons.map((b) => text(b) + (b.disabled ? " (disabled)" : "")) };`,
    );
    assert.deepEqual(here, {
      panel: false,
      importing: false,
      textarea: { disabled: false, placeholder: "Fai una domanda sui documenti…" },
      buttons: ["↻ Aggiorna", "+ Documenti", "+ Cartella"],
    });

    const box = await d.executeScript(`return document.querySelector("form.composer textarea")`);
    await typeInto(d, box, QUESTION);
    await box.sendKeys("\uE007");
    const answeredAt = await waitFor(
      d,
      "the answer",
      `return document.querySelector(".chat-turn .answer-text") && performance.now()`,
      [],
      60000,
    );
    // The view settles (a smooth scroll runs for a moment): the same place for half a second.
    await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const view = document.querySelector(".conversation");
       let last = -1, still = 0;
       const tick = () => { if (view.scrollTop === last) still++; else { still = 0; last = view.scrollTop; }
                            if (still >= 5) done(); else setTimeout(tick, 100); };
       tick();`,
    );
    const where = await d.executeScript(VIEW);
    await screenshot(d, "other-02-answer");
    const shown = JSON.stringify(where);
    // The answer is taller than the view, so showing its end would hide its start.
    assert.ok(where.turnHeight > where.view[1] - where.view[0], `the answer fits the view, the check proves nothing: ${shown}`);
    assert.ok(where.question[0] >= where.view[0] - 1 && where.question[1] <= where.view[1] + 1, `the question is out of view: ${shown}`);
    assert.ok(where.firstLine[0] >= where.view[0] - 1 && where.firstLine[1] <= where.view[1] + 1, `the first line is out of view: ${shown}`);
    assert.ok((await d.executeScript(`return document.querySelector(".chat-turn .answer-text").textContent`)).startsWith(FIRST_LINE));
    assert.match(await textOf(d, ".chat-turn .sources"), /^Fonti utilizzate 1 /);

    // «Manuali»'s import was still running when the answer came: one of its events (at the
    // latest its last, sent as it ends) comes after the answer.
    const next = await waitFor(
      d,
      "an import event after the answer, or the import's end before it",
      `const ended = window.__events.find((e) => e.t <= arguments[0] && e.currentFile === "" && e.filesTotal > 0 && e.filesDone === e.filesTotal);
       return window.__events.find((e) => e.t > arguments[0]) ?? (ended && { endedBefore: ended });`,
      [answeredAt],
      120000,
    );
    assert.equal(next.endedBefore, undefined, `the import had ended before the answer came at ${answeredAt}: ${JSON.stringify(next)}`);
    const events = await d.executeScript("return window.__events");
    assert.ok(events.every((e) => e.wikiId === manuali.id), JSON.stringify(events.slice(0, 3)));
  });

  it("shows «Manuali»'s import with its chat locked, then its report, and «Archivio» keeps its answer", async () => {
    const d = app.driver;
    await openWiki(d, "Manuali");
    const during = await d.executeScript(
      `const ta = document.querySelector("form.composer textarea");
       return { report: !!document.querySelector(".import-report"), panel: !!document.querySelector(".import-progress"),
                textarea: ta && { disabled: ta.disabled, placeholder: ta.placeholder } };`,
    );
    // The scan may have ended meanwhile on a fast machine; while it runs, the chat here waits.
    if (!during.report) {
      assert.deepEqual(during, { report: false, panel: true, textarea: { disabled: true, placeholder: LOCKED } });
      await screenshot(d, "other-03-locked-here");
    }
    await waitFor(d, "the report", `return !!document.querySelector(".import-report")`, [], 120000);
    assert.equal(await textOf(d, ".import-report summary"), `Esito importazione · ${FILES} indicizzati · 0 già presenti · 0 non elaborati`);
    assert.equal(await d.executeScript(`return document.querySelector("form.composer textarea").disabled`), false);
    const wikis = (await invoke(d, "list_wikis", {})).value;
    assert.deepEqual(
      wikis.map((w) => [w.name, w.documentCount]).sort(),
      [
        ["Archivio", 4],
        ["Manuali", FILES],
      ],
    );
    await openWiki(d, "Archivio");
    await waitFor(d, "the conversation of «Archivio»", `return document.querySelectorAll(".chat-turn .answer-text").length === 1`);
    assert.equal(await title(d), "Archivio");
    await screenshot(d, "other-04-archive-after");
  });
});
