// The model line of the workspace: LM Studio reached at another address and a model chosen
// without going back through the setup, both found again after a restart (the address and
// the model in settings.json, never a token); then an answer stopped while the model writes.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  cli,
  copyDocuments,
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

const QUESTION = "Dove si ritira l'olio nuovo del frantoio vicino alla biblioteca?";
const MODEL_WAIT_MS = 4000;

describe("the model and the connection, remembered; an answer stopped", () => {
  let app;
  let standin;
  const home = tempDir("journey-settings");
  const work = tempDir("journey-settings-work");
  const docs = copyDocuments(work);
  let wiki;

  const open = async () => {
    app = await startApp({ home });
    const d = app.driver;
    await waitReady(d);
    await waitText(d, ".content", "Wiki attiva");
    return d;
  };
  const chip = (d) => textOf(d, ".model-chip");

  before(async () => {
    wiki = cli(home, "wiki", "create", "Archivio del frantoio", work, "--json");
    assert.equal(cli(home, "import", String(wiki.id), docs, "--json").imported, 4);
    // The model takes long enough to write that there is time to stop it.
    standin = await startStandin({ chatDelayMs: MODEL_WAIT_MS });
  });
  after(async () => {
    if (app) await app.stop();
    if (standin) await standin.stop();
  });

  it("reaches LM Studio and changes the model from the workspace, and finds both after a restart", async () => {
    let d = await open();
    // Nothing answers at the default address on this machine.
    await waitText(d, ".model-chip", "LM Studio non connesso");
    await (await d.executeScript(`return document.querySelector(".model-chip")`)).click();
    await waitFor(d, "the settings panel", `return !!document.querySelector("#model-settings")`);
    const address = await d.executeScript(`return document.querySelector("#model-settings input[name=endpoint]")`);
    await address.sendKeys("\uE009a", "\uE017"); // Ctrl+A, Delete
    await typeInto(d, address, standin.endpoint);
    await address.sendKeys("\uE007");
    await waitText(d, "#model-settings .settings-status", "LM Studio connesso");
    // The stand-in's loaded model is proposed; the person picks the other one, with the keyboard.
    const select = await d.executeScript(`return document.querySelector("#model-settings select")`);
    await select.sendKeys("Gemma");
    await waitText(d, ".model-chip-name", "Gemma 3 12B");
    assert.match(await chip(d), /^Risponde Gemma 3 12B/);
    await screenshot(d, "settings-01-panel");

    const file = path.join(app.dataFolder, "settings.json");
    await new Promise((r) => {
      const deadline = Date.now() + 10000;
      const poll = () => {
        const text = fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
        if (text.includes("google/gemma-3-12b") || Date.now() > deadline) r();
        else setTimeout(poll, 100);
      };
      poll();
    });
    const saved = JSON.parse(fs.readFileSync(file, "utf8"));
    assert.equal(saved.endpoint, standin.endpoint);
    assert.equal(saved.model, "google/gemma-3-12b");
    assert.doesNotMatch(JSON.stringify(saved), /token/i);
    assert.equal(fs.statSync(file).mode & 0o077, 0, "settings.json readable by others");

    await app.stop();
    app = null;
    d = await open();
    // Connected by itself, at the remembered address, with the remembered model.
    // (Until the server's list of models is read, the line names the model by its key.)
    await waitText(d, ".model-chip-name", "Gemma 3 12B");
    assert.match(await chip(d), /^Risponde Gemma 3 12B/);
    assert.ok(
      standin.answered().filter((l) => l.startsWith("GET /api/v1/models")).length >= 2,
      JSON.stringify(standin.answered()),
    );
    await screenshot(d, "settings-02-after-restart");
  });

  it("stops an answer while the model writes, and the next question is answered", async () => {
    const d = app.driver;
    const box = await d.executeScript(`return document.querySelector("form.composer textarea")`);
    await typeInto(d, box, QUESTION);
    await box.sendKeys("\uE007");
    await waitFor(d, "the model writing", `return document.querySelector(".thinking")?.getAttribute("data-stage") === "generating"`, [], 30000);
    const stop = await d.executeScript(`return document.querySelector(".thinking [data-action=stop-answer]")`);
    assert.equal((await stop.getText()).trim(), "Interrompi");
    const asked = Date.now();
    await stop.click();
    await waitFor(d, "the stopped turn", `return !!document.querySelector(".chat-turn .answer-stopped")`);
    assert.ok(Date.now() - asked < MODEL_WAIT_MS, "the turn waited for the model instead of stopping");
    assert.match(await textOf(d, ".chat-turn .answer-stopped"), /^Risposta interrotta/);
    assert.equal(await d.executeScript(`return document.querySelector("form.composer textarea").disabled`), false);
    await screenshot(d, "settings-03-stopped");

    // The model's late answer is not taken: once it would have come, the turn is still stopped
    // and the core stored nothing for it.
    await d.sleep(MODEL_WAIT_MS + 1000);
    assert.equal(await d.executeScript(`return document.querySelectorAll(".chat-turn .answer").length`), 0);
    assert.equal(await d.executeScript(`return document.querySelectorAll(".chat-turn .answer-stopped").length`), 1);
    assert.equal((await invoke(d, "chat_history", { wikiId: wiki.id })).value.length, 0);

    // The next question goes through as usual.
    await typeInto(d, box, QUESTION);
    await box.sendKeys("\uE007");
    await waitFor(d, "the answer", `return !!document.querySelector(".chat-turn .answer")`, [], 60000);
    assert.equal((await invoke(d, "chat_history", { wikiId: wiki.id })).value.length, 1);
    await screenshot(d, "settings-04-answered");
  });
});
