// The installed window (CORVIA_APP, /usr/bin/corvia-wiki-ai) on the home folder the package
// test made (CORVIA_PACKAGE_HOME, with the wiki it imported into): it starts under Xvfb,
// traced for connections as every window of the suite, and answers the page's first calls
// with the wiki and its two documents.
import { describe, it } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { invoke, screenshot, startApp, waitReady, waitText } from "../e2e/support.mjs";

const home = process.env.CORVIA_PACKAGE_HOME;

describe("the installed window", () => {
  it("starts and answers with the wiki made from the command line", async () => {
    assert.ok(home, "CORVIA_PACKAGE_HOME names the person's home folder");
    // The person's own folders: the XDG variables unset, as in the package test.
    const env = {
      XDG_DATA_HOME: path.join(home, ".local", "share"),
      XDG_CACHE_HOME: path.join(home, ".cache"),
      XDG_CONFIG_HOME: path.join(home, ".config"),
    };
    const app = await startApp({ home, env });
    try {
      await waitReady(app.driver);
      await waitText(app.driver, ".content", "Wiki attiva");
      const listed = await invoke(app.driver, "list_wikis", {});
      assert.equal(listed.ok, true, JSON.stringify(listed));
      const wikis = listed.value;
      assert.deepEqual(
        wikis.map((w) => [w.name, w.documentCount]),
        [["Archivio", 2]],
      );
      await screenshot(app.driver, "package-window");
    } finally {
      await app.stop();
    }
  });
});
