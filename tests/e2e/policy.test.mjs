// The security policy: the content security policy on the scheme's responses, no network,
// no navigation away, no new windows.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, POLICY, START_URI, recordingServer, screenshot, startApp, waitReady } from "./support.mjs";

describe("the window's security policy", () => {
  let app;
  let server;

  before(async () => {
    server = await recordingServer();
    app = await startApp();
    await waitReady(app.driver);
  });
  after(async () => {
    if (app) await app.stop();
    if (server) await server.close();
  });

  // Runs a fetch in the current document and reports how it failed and what policy the
  // violation named.
  const tryFetch = (d, url) =>
    d.executeAsyncScript(
      `const [url] = arguments; const done = arguments[arguments.length - 1];
       const violations = [];
       document.addEventListener("securitypolicyviolation", (e) =>
         violations.push({ directive: e.effectiveDirective, policy: e.originalPolicy, blocked: e.blockedURI }));
       fetch(url).then((r) => "fetched " + r.status, (e) => "failed: " + e.name)
         .then((outcome) => setTimeout(() => done({ outcome, violations }), 300));`,
      url,
    );

  it("refuses a fetch to another origin, naming the policy of the page's response", async () => {
    const d = app.driver;
    for (const url of [server.url, server.url.replace("127.0.0.1", "localhost") + "x", "https://example.com/"]) {
      const r = await tryFetch(d, url);
      assert.equal(r.outcome, "failed: TypeError", url);
      assert.equal(r.violations.length, 1, url);
      assert.equal(r.violations[0].directive, "connect-src");
      assert.equal(r.violations[0].policy, POLICY);
    }
    assert.deepEqual(server.requests, []);
  });

  it("sends the policy with a response for a missing file too", async () => {
    const d = app.driver;
    await d.executeScript(
      `const f = document.createElement("iframe"); f.id = "missing"; f.src = "/no-such-file.html"; document.body.appendChild(f);`,
    );
    await d.sleep(500);
    await d.switchTo().frame(d.findElement(By.id("missing")));
    const r = await tryFetch(d, server.url + "from-404");
    await d.switchTo().defaultContent();
    assert.equal(r.outcome, "failed: TypeError");
    assert.equal(r.violations[0]?.policy, POLICY);
    assert.deepEqual(server.requests, []);
  });

  it("refuses navigation away and new windows; the page stays", async () => {
    const d = app.driver;
    const marker = await d.executeScript("window.__stay = 'ancora qui'; return window.__stay");
    for (const target of [server.url, "file:///etc/hostname", "about:srcdoc", "data:text/html,<p>x</p>", "corvia://other/index.html"]) {
      await d.executeScript("location.href = arguments[0]", target);
      await d.sleep(700);
      assert.equal(await d.getCurrentUrl(), START_URI, target);
      assert.equal(await d.executeScript("return window.__stay"), marker, target);
    }
    const opened = await d.executeScript("return window.open(arguments[0]) === null", server.url);
    assert.equal(opened, true);
    await d.sleep(500);
    assert.equal((await d.getAllWindowHandles()).length, 1);
    assert.deepEqual(server.requests, []);
    await screenshot(d, "policy-page-stays");
  });

  // A download link saves nothing: the navigation it makes is answered by our policy
  // before WebKit could turn it into a download (download-started cancels any other).
  it("saves nothing from a download link", async () => {
    const d = app.driver;
    await d.executeScript(
      `const a = document.createElement("a"); a.id = "dl"; a.href = "/index.html"; a.download = "pagina.html";
       a.textContent = "scarica"; document.body.appendChild(a);`,
    );
    await d.findElement(By.id("dl")).click();
    await d.sleep(1500);
    assert.equal(await d.getCurrentUrl(), START_URI);
    const written = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (entry.name.includes("pagina")) written.push(full);
      }
    };
    walk(app.home);
    assert.deepEqual(written, []);
  });

  it("denies permission requests", async () => {
    const d = app.driver;
    const outcome = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const results = {};
       const geo = new Promise((r) => navigator.geolocation
         ? navigator.geolocation.getCurrentPosition(() => r("granted"), (e) => r("refused " + e.code), { timeout: 3000 })
         : r("absent"));
       const media = navigator.mediaDevices && navigator.mediaDevices.getUserMedia
         ? navigator.mediaDevices.getUserMedia({ video: true }).then(() => "granted", (e) => "refused " + e.name)
         : Promise.resolve("absent");
       const notes = typeof Notification === "undefined" ? Promise.resolve("absent")
         : Notification.requestPermission().then((p) => p === "granted" ? "granted" : "refused " + p);
       Promise.all([geo, media, notes]).then(done);`,
    );
    for (const answer of outcome) assert.notEqual(answer, "granted", JSON.stringify(outcome));
  });
});
