// Without an answer file the page gets GTK's real file chooser: it opens over the window with
// the title the page asked for, and the call waits for the user. (Answering it needs a
// person or a window manager driven by xdotool: the other tests use the answer file.) Closing
// the window meanwhile ends the program: the dialog's modal grab used to swallow the close.
import { after, before, it } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { processesOfHome, startApp, waitReady } from "./support.mjs";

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
  // The first file chooser of a fresh home builds its caches (icons, places, recent files):
  // on a loaded machine under the tracer that has taken several seconds.
  let seen = false;
  let windows = "";
  for (const deadline = Date.now() + 30000; !seen && Date.now() < deadline; ) {
    await d.sleep(100);
    windows = toplevels();
    seen = /"Scegli una cartella da importare": \("corvia-wiki-ai"/.test(windows);
  }
  const named = windows.split("\n").filter((line) => /"[^"]+": \(/.test(line));
  assert.ok(seen, `the file chooser did not appear in 30 s; the display's named windows:\n${named.join("\n")}`);
  assert.equal(await d.executeScript("return window.__answer"), "in attesa");
});

it("ends when its window is closed while the file chooser is still open", async () => {
  const d = app.driver;
  await d.close();
  const deadline = Date.now() + 15000;
  while (processesOfHome(app.home).some((p) => p.name === "corvia-wiki-ai") && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(
    processesOfHome(app.home).filter((p) => p.name === "corvia-wiki-ai"),
    [],
    "the program was still running 15 s after its window was closed",
  );
});
