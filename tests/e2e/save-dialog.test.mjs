// The save dialog behind "save_chat_transcript": under automation its answer comes from the
// answer file (the first path, [] for a cancel) and its options are logged, as the open
// dialog's; without an answer file GTK's own save dialog opens over the window.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { dialogAnswer, dialogCalls, invoke, startApp, tempDir, waitReady } from "./support.mjs";

const turns = [
  {
    id: "t1",
    question: "Quanto costa il canone?",
    answer: {
      answer: "500 euro al mese [Fonte 1].",
      citations: [
        {
          documentName: "contratto.pdf",
          documentPath: "/documenti/contratto.pdf",
          page: 3,
          section: null,
          excerpt: "Il canone mensile…",
          wikiPath: null,
        },
      ],
      insufficientSources: false,
    },
    error: null,
    createdAt: "2025-01-01T00:00:00.000Z",
  },
];

// A wiki with one stored turn, made through the window's own commands.
async function wikiWithConversation(driver, storage) {
  const created = await invoke(driver, "create_wiki", { name: "Casa al mare", language: "Italiano", rootPath: storage });
  assert.equal(created.ok, true, JSON.stringify(created));
  const synced = await invoke(driver, "sync_chat_history", { wikiId: created.value.id, turns });
  assert.equal(synced.ok, true, JSON.stringify(synced));
  return created.value.id;
}

describe("the save dialog answered by the automation's answer file", () => {
  let app;
  const work = tempDir("save-dialog");
  const answer = path.join(work, "answer.json");
  const log = path.join(work, "dialog-log.jsonl");
  const storage = path.join(work, "wikis");
  fs.mkdirSync(storage);

  before(async () => {
    dialogAnswer(answer, []);
    app = await startApp({ env: { CORVIA_E2E_DIALOG_ANSWER: answer, CORVIA_E2E_DIALOG_LOG: log } });
    await waitReady(app.driver);
  });
  after(async () => app && (await app.stop()));

  it("writes the conversation where the answer says, gives null for a cancel, and logs the options", async () => {
    const d = app.driver;
    const id = await wikiWithConversation(d, storage);
    const target = path.join(work, "trascrizione.md");
    const cases = [
      { answer: [target], expect: { ok: true, value: { path: target } }, written: true },
      { answer: [], expect: { ok: true, value: null }, written: false },
      { answer: { non: "una lista" }, expect: { ok: false, error: "risposta della finestra di dialogo non valida" }, written: false },
    ];
    for (const c of cases) {
      fs.rmSync(target, { force: true });
      fs.writeFileSync(answer, JSON.stringify(c.answer));
      assert.deepEqual(await invoke(d, "save_chat_transcript", { wikiId: id }), c.expect, JSON.stringify(c.answer));
      assert.equal(fs.existsSync(target), c.written, JSON.stringify(c.answer));
      if (c.written) {
        const text = fs.readFileSync(target, "utf8");
        assert.ok(text.startsWith("# Conversazione: Casa al mare\n"), text);
        assert.match(text, /## Domanda 1\n\nQuanto costa il canone\?\n\n### Risposta\n\n500 euro al mese \[Fonte 1\]\.\n/);
        assert.match(text, /\n- \[Fonte 1\] contratto\.pdf, pagina 3\n/);
      }
    }
    const calls = dialogCalls(log);
    assert.equal(calls.length, cases.length);
    for (const call of calls) {
      assert.deepEqual(call, { save: true, title: "Salva la conversazione", currentName: "conversazione-casa-al-mare.md" });
    }
  });
});

describe("the save dialog without an answer file", () => {
  let app;
  const storage = tempDir("save-dialog-real");

  before(async () => {
    app = await startApp();
    await waitReady(app.driver);
  });
  after(async () => app && (await app.stop()));

  it("opens GTK's save dialog over the window and leaves the call pending", async () => {
    const d = app.driver;
    const id = await wikiWithConversation(d, storage);
    const toplevels = () => execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
    assert.doesNotMatch(toplevels(), /"Salva la conversazione"/);
    await d.executeScript(
      `window.__saved = "in attesa";
       window.__corvia.invoke("save_chat_transcript", { wikiId: arguments[0] })
         .then((v) => { window.__saved = JSON.stringify(v); }, (e) => { window.__saved = "errore " + e; });`,
      id,
    );
    let seen = false;
    for (let i = 0; i < 50 && !seen; i++) {
      await d.sleep(100);
      seen = /"Salva la conversazione": \("corvia-wiki-ai"/.test(toplevels());
    }
    assert.ok(seen, "the save dialog did not appear");
    assert.equal(await d.executeScript("return window.__saved"), "in attesa");
  });
});
