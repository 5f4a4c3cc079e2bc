// Asking the wiki: the stages while the answer is prepared, the answer and its citations, a
// citation opening the document, the conversation back after a restart, and "Nuova chat".
// The wiki and its documents are made with the command line beforehand: this journey starts
// where a person who has already imported stands.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import {
  TEXT,
  button,
  cli,
  clickButton,
  copyDocuments,
  enabledButton,
  field,
  goToStep,
  invoke,
  isShown,
  recordStates,
  recorded,
  recordingOpener,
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

const QUESTION = "Dove si ritira l'olio nuovo del frantoio vicino alla biblioteca?";
const SEARCHING = "Sto cercando nelle fonti… Individuo i documenti utili alla domanda.";
const GENERATING = "Sto preparando la risposta… LM Studio sta elaborando i passaggi più pertinenti.";
const EMPTY = "✦ Chiedi alla tua conoscenza Le risposte useranno soltanto i documenti indicizzati e mostreranno sempre le fonti.";

// What the conversation shows, turn by turn.
const conversation = (d) =>
  d.executeScript(
    `${TEXT}
     return [...document.querySelectorAll(".conversation .chat-turn")].map((turn) => ({
       text: text(turn),
       answer: text(turn.querySelector(".answer")),
       citations: [...turn.querySelectorAll(".citation")].map((c) => ({ text: text(c), tag: c.tagName })),
     }));`,
  );

describe("asking the wiki", () => {
  let app;
  let standin;
  const home = tempDir("journey-chat");
  const work = tempDir("journey-chat-work");
  const docs = copyDocuments(work);
  const opener = recordingOpener();
  let wiki;
  let firstAnswer;

  // A window on this home, connected to the stand-in through "Connessione avanzata", back in
  // the workspace of the wiki.
  const open = async () => {
    app = await startApp({ home, env: opener.env });
    const d = app.driver;
    await waitReady(d);
    // A registered wiki: the start lands in the workspace.
    await waitText(d, ".content", "Wiki attiva");
    return d;
  };
  const connect = async (d) => {
    await goToStep(d, "Sistema");
    await clickButton(d, "Connessione avanzata");
    await typeInto(d, await field(d, "Indirizzo locale"), standin.endpoint);
    const again = await enabledButton(d, "Ripeti controllo");
    await again.click();
    await waitText(d, ".topbar", "LM Studio connesso");
    await clickButton(d, "Archivio del frantoio", ".wiki-library");
    await waitText(d, ".content", "Wiki attiva");
  };

  before(async () => {
    wiki = cli(home, "wiki", "create", "Archivio del frantoio", path.join(work), "--json");
    const imported = cli(home, "import", String(wiki.id), docs, "--json");
    assert.equal(imported.imported, 4);
    // The model takes a moment to write, so that its stage is on the screen long enough.
    standin = await startStandin({ chatDelayMs: 1500 });
  });
  after(async () => {
    if (app) await app.stop();
    if (standin) await standin.stop();
  });

  it("shows the stages while the answer is prepared, then the answer with its citations", async () => {
    const d = await open();
    assert.equal(await textOf(d, ".conversation"), EMPTY);
    assert.equal(await isShown(d, ".reset-chat"), false);
    assert.match(await textOf(d, ".mode-tabs"), /^Ibrida Wiki Fonti originali$/);
    await screenshot(d, "chat-01-empty");
    await connect(d);

    const box = await d.executeScript(`return document.querySelector("form.composer textarea")`);
    const send = await d.executeScript(`return document.querySelector("form.composer button[type=submit]")`);
    assert.equal(await send.getAttribute("aria-label"), "Invia domanda");
    assert.equal(await box.getAttribute("placeholder"), "Fai una domanda sui documenti…");
    assert.match(await textOf(d, "form.composer"), /Invio per chiedere · Maiusc \+ Invio per andare a capo/);
    // Spaces only: nothing to send. Shift+Enter adds a line instead of sending.
    await box.sendKeys("   ");
    assert.equal(await send.isEnabled(), false);
    await box.sendKeys("\uE007");
    assert.equal((await conversation(d)).length, 0);
    await typeInto(d, box, "prima riga");
    await box.sendKeys("\uE008\uE007", "\uE008", "seconda riga"); // Shift down, Enter, Shift up
    assert.equal(await d.executeScript("return arguments[0].value", box), "prima riga\nseconda riga");
    assert.equal(await send.isEnabled(), true);
    assert.equal((await conversation(d)).length, 0);

    // The question, sent with Enter; every state of the thinking indicator is recorded.
    await recordStates(d, "__thinking", ".thinking", ["data-stage"]);
    await typeInto(d, box, `  ${QUESTION}  `);
    await box.sendKeys("\uE007");
    await waitText(d, ".thinking", "Sto preparando");
    const asking = await d.executeScript(
      `${TEXT} const ta = document.querySelector("form.composer textarea");
       return { disabled: ta.disabled, placeholder: ta.placeholder, value: ta.value,
                send: document.querySelector("form.composer button[type=submit]").disabled,
                hint: text(document.querySelector("form.composer")),
                reset: document.querySelector(".reset-chat")?.disabled ?? null };`,
    );
    await screenshot(d, "chat-02-generating");
    await waitFor(d, "the answer", `return !!document.querySelector(".chat-turn .answer")`, [], 60000);
    await screenshot(d, "chat-03-answer");

    // Each drawn state of the indicator: its stage attribute and which of the two texts it
    // showed (the pulsing dots after the text are left aside).
    const stages = (await recorded(d, "__thinking"))
      .filter(Boolean)
      .map((s) => [
        s.attributes["data-stage"],
        s.text.startsWith(SEARCHING) ? "searching text" : s.text.startsWith(GENERATING) ? "generating text" : s.text,
      ]);
    const shown = stages.map((s) => s[1]).filter((t, i, all) => i === 0 || t !== all[i - 1]);
    assert.deepEqual(shown, ["searching text", "generating text"], JSON.stringify(stages));
    for (const [stage, text] of stages) {
      assert.equal(text, stage === "generating" ? "generating text" : "searching text", JSON.stringify(stages));
    }
    const { hint, ...locked } = asking;
    assert.deepEqual(locked, { disabled: true, placeholder: "Attendi la risposta in corso…", value: "", send: true, reset: true });
    assert.ok(hint.includes("Ricerca in corso · Attendi qualche secondo"), hint);
    assert.equal(await isShown(d, ".thinking"), false);

    // The turn: the question trimmed, the stand-in's answer, four citations in order.
    const turns = await conversation(d);
    assert.equal(turns.length, 1);
    assert.ok(turns[0].text.startsWith(`Tu ${QUESTION} Corvia Wiki AI Ecco che cosa dicono le fonti locali su «${QUESTION}»:`), turns[0].text);
    assert.ok(turns[0].answer.includes("nota-frantoio.md: «# Frantoio della Valle"), turns[0].answer);
    assert.ok(turns[0].answer.includes("Fonti utilizzate"), turns[0].answer);
    assert.doesNotMatch(turns[0].answer, /Le fonti disponibili potrebbero non essere sufficienti/);
    // The core stored the turn under the page's id and time; the screen shows its citations,
    // each a button, in the core's order.
    const stored = (await invoke(d, "chat_history", { wikiId: wiki.id })).value;
    assert.equal(stored.length, 1);
    assert.equal(stored[0].question, QUESTION);
    assert.match(stored[0].id, /^\d{13}-[0-9a-z]+$/);
    assert.match(stored[0].createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const expected = stored[0].answer.citations.map((c, i) => {
      const title = c.page ? `${c.documentName} · pagina ${c.page}` : c.documentName;
      return `${i + 1} ${title} “${c.excerpt.replace(/\s+/g, " ").trim()}” Anteprima ›`;
    });
    assert.ok(expected.length >= 2, JSON.stringify(stored[0].answer));
    assert.deepEqual(turns[0].citations, expected.map((text) => ({ text, tag: "BUTTON" })));
    assert.ok(expected.some((t) => /^\d biblioteca\.pdf · pagina \d “/.test(t)), JSON.stringify(expected));
    assert.ok(expected.some((t) => /^\d nota-frantoio\.md “/.test(t)), JSON.stringify(expected));
    assert.ok(standin.answered().includes("POST /api/v1/chat -> 200"), JSON.stringify(standin.answered()));
    assert.match(await textOf(d, "form.composer"), /Invio per chiedere · Maiusc \+ Invio per andare a capo/);
    assert.equal(await isShown(d, ".reset-chat"), true);
    firstAnswer = turns[0];
  });

  it("opens a cited document's preview, and from it the document with the desktop's opener", async () => {
    const d = app.driver;
    const citation = (name) =>
      d.executeScript(`return [...document.querySelectorAll(".chat-turn .citation")].find((c) => c.textContent.includes(arguments[0]))`, name);
    await (await citation("biblioteca.pdf")).click();
    await waitText(d, ".preview-title", "biblioteca.pdf");
    // The preview is no open file: nothing was handed to the desktop yet.
    assert.deepEqual(opener.calls(), []);
    await (await button(d, "Apri il file", ".preview")).click();
    await d.wait(() => opener.calls().length === 1, 20000, "the opener was not run");
    assert.deepEqual(opener.calls(), [[path.join(docs, "biblioteca.pdf")]]);
    await (await citation("nota-frantoio.md")).click();
    await waitText(d, ".preview-title", "nota-frantoio.md");
    await (await button(d, "Apri il file", ".preview")).click();
    await d.wait(() => opener.calls().length === 2, 20000, "the opener was not run again");
    assert.deepEqual(opener.calls()[1], [path.join(docs, "nota-frantoio.md")]);
    // Nothing is shown for it.
    assert.equal(await textOf(d, ".notice"), null);
    await (await d.executeScript(`return document.querySelector(".preview .preview-close")`)).click();
    await waitFor(d, "the preview closed", `return !document.querySelector(".preview")`);
  });

  it("comes back after a restart in the workspace with the conversation", async () => {
    await app.stop();
    app = null;
    const d = await open();
    await waitFor(d, "the conversation", `return document.querySelectorAll(".chat-turn").length > 0`);
    assert.match(await textOf(d, ".content"), /Wiki attiva\s*Archivio del frantoio\s*4 documenti · \d+ passaggi indicizzati/i);
    assert.deepEqual(await conversation(d), [firstAnswer]);
    const local = await d.executeScript(`return localStorage.getItem("corvia-wiki-ai:chat:" + arguments[0])`, wiki.id);
    assert.equal(JSON.parse(local).length, 1);
    await screenshot(d, "chat-04-after-restart");
  });

  it("starts a new chat: the empty state is back, the button goes, the core forgets", async () => {
    const d = app.driver;
    await (await button(d, "Nuova chat", ".mode-tabs")).click();
    // It asks first: «Annulla» keeps the conversation, «Cancella la chat» starts over.
    await waitFor(d, "the confirmation", `return !!document.querySelector(".dialog[data-dialog=new-chat]")`);
    await screenshot(d, "chat-04b-new-chat-confirm");
    await d.executeScript(`document.querySelector(".dialog[data-dialog=new-chat] [data-action=confirm]").click()`);
    await waitText(d, ".conversation", "Chiedi alla tua conoscenza");
    assert.equal(await textOf(d, ".conversation"), EMPTY);
    assert.equal(await isShown(d, ".reset-chat"), false);
    await d.wait(async () => (await invoke(d, "chat_history", { wikiId: wiki.id })).value?.length === 0, 10000, "the core kept the turns");
    // The local copy is written once the frame showing the change is on screen.
    await waitFor(d, "the empty local copy", `return localStorage.getItem("corvia-wiki-ai:chat:" + arguments[0]) === "[]"`, [wiki.id], 10000);
    await screenshot(d, "chat-05-new-chat");
    // And it stays empty after a restart.
    await app.stop();
    app = null;
    const again = await open();
    assert.equal(await textOf(again, ".conversation"), EMPTY);
  });

  it("says so when the documents hold nothing for a question, without the model", async () => {
    // A new chat sends no earlier turn, whose words would widen the search.
    const d = app.driver;
    await connect(d);
    const before = standin.answered().filter((l) => l.startsWith("POST")).length;
    await recordStates(d, "__thinking2", ".thinking", ["data-stage"]);
    const box = await d.executeScript(`return document.querySelector("form.composer textarea")`);
    await typeInto(d, box, "Quokka zanzibarite ornitorinchi?");
    await (await d.executeScript(`return document.querySelector("form.composer button[type=submit]")`)).click();
    await waitFor(d, "the answer", `return document.querySelectorAll(".chat-turn .answer").length === 1`, [], 60000);
    const turns = await conversation(d);
    assert.equal(turns.length, 1);
    assert.equal(
      turns[0].answer,
      "Corvia Wiki AI Non ho trovato passaggi pertinenti nei documenti indicizzati. Prova a riformulare la domanda o importa altre fonti. Le fonti disponibili potrebbero non essere sufficienti.",
    );
    assert.equal(await d.executeScript(`return document.querySelectorAll(".chat-turn")[0].querySelectorAll(".caution").length`), 1);
    assert.deepEqual(turns[0].citations, []);
    // Only the searching stage: the model was not asked.
    const stages = (await recorded(d, "__thinking2")).filter(Boolean).map((s) => s.attributes["data-stage"]);
    assert.ok(stages.length > 0 && stages.every((s) => s !== "generating"), JSON.stringify(stages));
    assert.equal(standin.answered().filter((l) => l.startsWith("POST")).length, before);
    await screenshot(d, "chat-06-no-sources");
  });

  it("keeps a question whose answer failed, with the error, when LM Studio stops", async () => {
    const d = app.driver;
    await standin.stop();
    const box = await d.executeScript(`return document.querySelector("form.composer textarea")`);
    await typeInto(d, box, QUESTION);
    await box.sendKeys("\uE007");
    await waitFor(d, "the failed answer", `return !!document.querySelector(".chat-turn .answer-error")`, [], 60000);
    const failed = await textOf(d, ".chat-turn:last-child .answer-error");
    assert.match(failed, /^Non sono riuscito a completare la risposta\. Risposta non disponibile: provider AI: LM Studio non risponde: \S/);
    assert.equal(await textOf(d, ".notice"), `${failed.replace("Non sono riuscito a completare la risposta. ", "")} ×`);
    // Kept on screen and in the local copy, never in the core.
    assert.equal((await conversation(d)).length, 2);
    // The local copy is written once the frame showing the change is on screen: first with the
    // question pending, then with its error.
    const copy = `const turns = JSON.parse(localStorage.getItem("corvia-wiki-ai:chat:" + arguments[0]) ?? "[]");
      return turns.length === 2 && typeof turns[1].error === "string"`;
    await waitFor(d, "the failed turn in the local copy", copy, [wiki.id], 10000);
    const local = JSON.parse(await d.executeScript(`return localStorage.getItem("corvia-wiki-ai:chat:" + arguments[0])`, wiki.id));
    assert.equal(local.length, 2);
    assert.match(local[1].error, /^Risposta non disponibile: provider AI: LM Studio non risponde: /);
    assert.equal((await invoke(d, "chat_history", { wikiId: wiki.id })).value.length, 1);
    await screenshot(d, "chat-07-failed");
  });
});
