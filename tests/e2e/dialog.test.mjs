// Without an answer file the page gets GTK's real file chooser: it opens over the window with
// the title the page asked for, and the call waits for the user. (Answering it needs a
// person or a window manager driven by xdotool: the other tests use the answer file.)
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { startApp, waitReady } from "./support.mjs";

let app;
before(async () => {
  app = await startApp();
  await waitReady(app.driver);
});
after(async () => app && (await app.stop()));

it("opens GTK's file chooser with the page's title and leaves the call pending", async () => {
  const d = app.driver;
  const toplevels = () => execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
  assert.doesNotMatch(toplevels(), /"Scegli una cartella da importare"/);
  await d.executeScript(
    `window.__answer = "in attesa";
     window.__corvia.openDialog({ directory: true, title: "Scegli una cartella da importare" })
       .then((v) => { window.__answer = JSON.stringify(v); }, (e) => { window.__answer = "errore " + e; });`,
  );
  let seen = false;
  for (let i = 0; i < 50 && !seen; i++) {
    await d.sleep(100);
    seen = /"Scegli una cartella da importare": \("corvia-wiki-ai"/.test(toplevels());
  }
  assert.ok(seen, "the file chooser did not appear");
  assert.equal(await d.executeScript("return window.__answer"), "in attesa");
});
