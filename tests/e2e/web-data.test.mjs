// The web view's data lives in the application data folder (<data>/it.corvia.wikiai/webview),
// and what an earlier version kept in its own folder, <data>/corvia-wiki-ai (WebKit named it
// after the program), is moved there at the first start: a conversation copy left in the old
// place is found by the page, and the old folder is no longer used.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { cli, startApp, tempDir, waitReady, waitText } from "./support.mjs";

const QUESTION = "Quando scade il contratto di affitto della sede?";
const ANSWER = "Il contratto scade il 30 giugno [Fonte 1].";
const CHAT_KEY = "corvia-wiki-ai:chat:1"; // the page's key for wiki 1's conversation copy

describe("the web view's data folder", () => {
  it("moves an earlier version's local storage into the application data folder, once", async () => {
    const home = tempDir("web-data");
    const data = path.join(home, "data");
    const webview = path.join(data, "it.corvia.wikiai", "webview");
    const earlier = path.join(data, "corvia-wiki-ai");

    // An earlier version's local storage, written by WebKit itself: a window (with no wiki yet,
    // so the page keeps no copy of its own) is given the conversation copy, then its folder is
    // put where earlier versions had it. The layout inside is WebKit's own in both places.
    let app = await startApp({ home });
    await waitReady(app.driver);
    const turn = {
      id: "1718000000000-abc",
      question: QUESTION,
      answer: { answer: ANSWER, citations: [], insufficientSources: false },
      error: null,
      createdAt: "2025-06-10T08:00:00.000Z",
    };
    await app.driver.executeScript(`localStorage.setItem(arguments[0], arguments[1])`, CHAT_KEY, JSON.stringify([turn]));
    await app.stop();
    assert.ok(fs.existsSync(path.join(webview, "localstorage")), "WebKit wrote its local storage under webview/");
    assert.equal(fs.existsSync(earlier), false, "this version writes nothing in the earlier folder");
    fs.renameSync(webview, earlier);

    // The person updates, has a wiki, and starts the window: the copy is found and shown (the
    // page, finding no conversation in the wiki, keeps the copy's turns there).
    const storage = path.join(home, "wikis");
    fs.mkdirSync(storage);
    cli(home, "wiki", "create", "Sede", storage, "--json");
    app = await startApp({ home });
    try {
      await waitReady(app.driver);
      await waitText(app.driver, ".content", "Wiki attiva");
      await waitText(app.driver, ".conversation", QUESTION);
      await waitText(app.driver, ".conversation", "Il contratto scade il 30 giugno");
    } finally {
      await app.stop();
    }
    assert.equal(fs.existsSync(earlier), false, "the earlier folder is gone");
    assert.ok(fs.existsSync(path.join(webview, "localstorage")));
    assert.equal(fs.statSync(webview).mode & 0o777, 0o700);
    const history = cli(home, "history", "1", "--json");
    assert.deepEqual(history.map((t) => t.question), [QUESTION]);

    // A later start neither makes the earlier folder again nor reads one an older version
    // might leave there: what is in the application data folder stays the page's.
    fs.mkdirSync(path.join(earlier, "localstorage"), { recursive: true });
    fs.writeFileSync(path.join(earlier, "localstorage", "corvia_app_0.localstorage"), "di una versione vecchia");
    app = await startApp({ home });
    try {
      await waitReady(app.driver);
      const copy = await app.driver.executeScript(`return localStorage.getItem(arguments[0])`, CHAT_KEY);
      assert.deepEqual(JSON.parse(copy).map((t) => t.question), [QUESTION]);
    } finally {
      await app.stop();
    }
    assert.equal(
      fs.readFileSync(path.join(earlier, "localstorage", "corvia_app_0.localstorage"), "utf8"),
      "di una versione vecchia",
    );
  });
});
