// The preview's page images in the real window: the page loads a PDF page of its wiki from
// the application's own scheme under the page's unchanged policy, several zoom levels at once
// while a command is answered, and an address naming no page of the wiki gives no image.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { builtPdfs, cli, invoke, startApp, tempDir, waitReady } from "./support.mjs";

// Loads `src` in an <img> and reports its natural size, or that it failed.
const LOAD_IMAGE = `
  const done = arguments[arguments.length - 1];
  const image = new Image();
  image.onload = () => done({ ok: true, width: image.naturalWidth, height: image.naturalHeight });
  image.onerror = () => done({ ok: false });
  image.src = arguments[0];`;

describe("the preview's page images", () => {
  let app;
  let wikiId;
  let documentId;
  let chunkId;

  before(async () => {
    const home = tempDir("preview-home");
    const docs = path.join(home, "documenti");
    fs.mkdirSync(docs, { recursive: true });
    fs.copyFileSync(path.join(builtPdfs, "rotated.pdf"), path.join(docs, "ruotato.pdf"));
    fs.mkdirSync(path.join(home, "archivio"), { recursive: true });
    const wiki = cli(home, "wiki", "create", "Anteprime", path.join(home, "archivio"), "--json");
    wikiId = wiki.id;
    cli(home, "import", String(wikiId), docs, "--json");
    app = await startApp({ home });
    await waitReady(app.driver);
    const hits = await invoke(app.driver, "preview_citation", {
      wikiId,
      documentPath: path.join(docs, "ruotato.pdf"),
      page: 1,
      excerpt: "",
    });
    assert.ok(hits.ok, hits.error);
    documentId = hits.value.documentId;
    chunkId = hits.value.chunkId;
    assert.equal(hits.value.view, "pdf");
  });
  after(async () => app && (await app.stop()));

  it("draws the page the contract names, turned as shown, and nothing for other ids", async () => {
    const d = app.driver;
    const page = await invoke(d, "preview_page", { wikiId, documentId, page: 1, chunkId });
    assert.ok(page.ok, page.error);
    assert.equal(page.value.width, 842);
    assert.equal(page.value.height, 595);
    assert.ok(page.value.words.length > 10);
    const drawn = await d.executeAsyncScript(LOAD_IMAGE, page.value.image);
    assert.deepEqual(drawn, { ok: true, width: 1684, height: 1190 });
    const small = await d.executeAsyncScript(LOAD_IMAGE, `${page.value.image}?scale=0.5`);
    assert.deepEqual(small, { ok: true, width: 421, height: 298 });
    for (const bad of [
      `corvia://app/preview/${wikiId}/${documentId}/2.png`,
      `corvia://app/preview/${wikiId + 1}/${documentId}/1.png`,
      `corvia://app/preview/${wikiId}/${documentId + 50}/1.png`,
      `corvia://app/preview/${wikiId}/${documentId}/1.jpg`,
    ]) {
      assert.deepEqual(await d.executeAsyncScript(LOAD_IMAGE, bad), { ok: false }, bad);
    }
  });

  it("serves several zoom levels at once, each at its size, beside a command", async () => {
    const d = app.driver;
    const result = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const loads = [];
       for (let k = 0; k < 6; k++) {
         loads.push(new Promise((resolve) => {
           const image = new Image();
           image.onload = () => resolve(image.naturalWidth);
           image.onerror = () => resolve(0);
           image.src = arguments[0] + "?scale=" + (3 + k / 10);
         }));
       }
       window.__corvia.invoke("list_wikis", {}).then((wikis) =>
         Promise.all(loads).then((widths) => done({ wikis: wikis.length, widths })));`,
      `corvia://app/preview/${wikiId}/${documentId}/1.png`,
    );
    assert.equal(result.wikis, 1);
    assert.deepEqual(result.widths, [0, 1, 2, 3, 4, 5].map((k) => Math.round(842 * (3 + k / 10))));
  });
});
