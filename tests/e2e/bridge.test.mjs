// The command bridge: one reply per call, the bridge's own errors, events to every listener,
// hostile text in results and events, and no answer to anyone but our own page.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, invoke, screenshot, startApp, tempDir, textsOf, waitReady, waitText } from "./support.mjs";

// Text that would break out of a script literal or an HTML context if it were pasted raw.
const HOSTILE = `</script><img src=x onerror="window.__pwned=1">"'\\\u2028\u2029\`\${1}`;

describe("the command bridge", () => {
  let app;
  const work = tempDir("bridge");

  before(async () => {
    app = await startApp();
    await waitReady(app.driver);
  });
  after(async () => app && (await app.stop()));

  it("answers unknown commands and mistyped arguments with the bridge's own texts", async () => {
    const d = app.driver;
    const cases = [
      ["nope", {}, "comando sconosciuto: `nope`"],
      ["List_Wikis", {}, "comando sconosciuto: `List_Wikis`"],
      [
        "chat_history",
        { wikiId: "3" },
        "argomenti non validi per il comando `chat_history`: `wikiId` deve essere un intero, ricevuto una stringa",
      ],
      [
        "chat_history",
        { wikiId: 1.5 },
        "argomenti non validi per il comando `chat_history`: `wikiId` deve essere un intero, ricevuto un numero non intero",
      ],
      ["create_wiki", { name: "x", language: "Italiano" }, "argomenti non validi per il comando `create_wiki`: `rootPath` manca"],
      ["chat_history", { wikiId: 424242 }, "Wiki non trovata"],
    ];
    for (const [name, args, error] of cases) {
      assert.deepEqual(await invoke(d, name, args), { ok: false, error }, name);
    }
    assert.deepEqual(await invoke(d, "latest_wiki", {}), { ok: true, value: null });
  });

  it("gives every one of 50 calls in flight exactly its own reply", async () => {
    const d = app.driver;
    const root = path.join(work, "many");
    fs.mkdirSync(root);
    const outcome = await d.executeAsyncScript(
      `const [root] = arguments; const done = arguments[arguments.length - 1];
       const settled = new Array(50).fill(0);
       const calls = [];
       for (let i = 0; i < 50; i++) {
         let call;
         if (i % 5 === 0) call = window.__corvia.invoke("create_wiki", { name: "Wiki " + i, language: "Italiano", rootPath: root });
         else if (i % 5 === 1) call = window.__corvia.invoke("list_wikis", {});
         else if (i % 5 === 2) call = window.__corvia.invoke("system_info", {});
         else if (i % 5 === 3) call = window.__corvia.invoke("chat_history", { wikiId: "x" + i });
         else call = window.__corvia.invoke("missing_" + i, {});
         calls.push(call.then((v) => { settled[i]++; return { ok: true, v }; }, (e) => { settled[i]++; return { ok: false, e }; }));
       }
       Promise.all(calls).then((r) => setTimeout(() => done({ r, settled }), 500));`,
      root,
    );
    assert.deepEqual(outcome.settled, new Array(50).fill(1));
    outcome.r.forEach((reply, i) => {
      if (i % 5 === 0) assert.equal(reply.ok && reply.v.name, `Wiki ${i}`, JSON.stringify(reply));
      else if (i % 5 === 1) assert.ok(reply.ok && Array.isArray(reply.v), JSON.stringify(reply));
      else if (i % 5 === 2) assert.ok(reply.ok && typeof reply.v.totalMemoryBytes === "number", JSON.stringify(reply));
      else if (i % 5 === 3) assert.match(reply.e, /`wikiId` deve essere un intero/);
      else assert.equal(reply.e, `comando sconosciuto: \`missing_${i}\``);
    });
    const listed = await invoke(d, "list_wikis", {});
    assert.equal(listed.value.filter((w) => /^Wiki \d+$/.test(w.name)).length, 10);
  });

  it("carries hostile text in results and events as data, never as script", async () => {
    const d = app.driver;
    const root = path.join(work, "hostile");
    fs.mkdirSync(root);
    const created = await invoke(d, "create_wiki", { name: HOSTILE, language: "Italiano", rootPath: root });
    assert.equal(created.ok, true, JSON.stringify(created));
    assert.equal(created.value.name, HOSTILE);

    // Files whose names travel in "import-progress" events and in the result: the hostile
    // text, and bytes that are not UTF-8.
    const docs = path.join(work, "docs");
    fs.mkdirSync(docs);
    const hostileFile = HOSTILE.replaceAll("/", "∕") + ".md";
    fs.writeFileSync(path.join(docs, hostileFile), "# Titolo\n\nTesto di prova con parole sufficienti.\n");
    fs.writeFileSync(Buffer.concat([Buffer.from(docs + "/bad-"), Buffer.from([0xff, 0xfe, 0xc3]), Buffer.from(".md")]), "testo\n");

    const outcome = await d.executeAsyncScript(
      `const [id, docs] = arguments; const done = arguments[arguments.length - 1];
       const first = [], second = [], removed = [];
       const stops = [window.__corvia.listen("import-progress", (p) => first.push(p)),
                      window.__corvia.listen("import-progress", (p) => second.push(p))];
       const stopRemoved = window.__corvia.listen("import-progress", (p) => removed.push(p));
       stopRemoved();
       window.__corvia.invoke("import_documents", { wikiId: id, paths: [docs] }).then(
         (result) => setTimeout(() => { stops.forEach((s) => s()); done({ result, first, second, removed, pwned: typeof window.__pwned }); }, 500),
         (e) => done({ error: String(e) }));`,
      created.value.id,
      docs,
    );
    assert.equal(outcome.error, undefined, outcome.error);
    assert.equal(outcome.pwned, "undefined");
    assert.deepEqual(outcome.removed, []);
    assert.deepEqual(outcome.first, outcome.second); // every listener sees every event
    const { wikiId, ...scanning } = outcome.first[0];
    assert.equal(typeof wikiId, "number");
    assert.deepEqual(scanning, {
      phase: "scanning", processed: 0, total: 0, currentFile: "", filesDone: 0, filesTotal: 0, workDone: 0, workTotal: 0,
      currentPage: null, currentPages: null, documentCount: 0, chunkCount: 0,
    });
    const names = outcome.first.map((p) => p.currentFile);
    assert.ok(names.includes(hostileFile), JSON.stringify(names));
    const itemNames = outcome.result.items.map((item) => item.name);
    assert.ok(itemNames.includes(hostileFile), JSON.stringify(itemNames));
    // The file whose name is not UTF-8 arrives too, under the name the core gives it (the
    // escaping of invalid bytes themselves is covered by tests/shell).
    assert.equal(itemNames.length, 2, JSON.stringify(itemNames));

    // Shown on the page (the library in the sidebar), the hostile name stays text.
    await d.navigate().refresh();
    await waitReady(d);
    await waitText(d, ".wiki-library", "</script>");
    const entries = await textsOf(d, ".wiki-library button");
    assert.ok(entries.some((t) => t.startsWith('</script><img src=x onerror="window.__pwned=1">')), JSON.stringify(entries));
    assert.equal(await d.executeScript("return window.__pwned"), null);
    assert.equal((await d.findElements(By.css(".wiki-library img[src='x']"))).length, 0);
    await screenshot(d, "bridge-hostile-names");
  });

  it("gives no reply to a message from another origin or without this launch's key", async () => {
    const d = app.driver;
    // A sandboxed frame has an opaque origin of its own; the bridge is not given to it.
    await d.executeScript(
      `const f = document.createElement("iframe"); f.id = "other"; f.setAttribute("sandbox", "allow-scripts");
       document.body.appendChild(f);`,
    );
    const silentPost = `const done = arguments[arguments.length - 1];
       const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvia;
       if (!channel) { done({ channel: false, bridge: typeof window.__corvia }); return; }
       let answered = "none";
       channel.postMessage(JSON.stringify({ key: arguments[0], kind: "command", name: "list_wikis", args: {} }))
         .then((v) => { answered = "value:" + String(v); }, (e) => { answered = "error:" + String(e); });
       setTimeout(() => done({ channel: true, bridge: typeof window.__corvia, origin: window.origin, answered }), 2000);`;
    await d.switchTo().frame(d.findElement(By.id("other")));
    const fromFrame = await d.executeAsyncScript(silentPost, "00000000000000000000000000000000");
    await d.switchTo().defaultContent();
    assert.equal(fromFrame.bridge, "undefined");
    // WebKit does expose the channel object there: the refusal is ours.
    assert.deepEqual([fromFrame.channel, fromFrame.origin, fromFrame.answered], [true, "null", "none"]);
    // Our own top frame with a made-up key, and with no key at all.
    for (const key of ["00000000000000000000000000000000", undefined]) {
      const fromTop = await d.executeAsyncScript(silentPost, key);
      assert.deepEqual([fromTop.channel, fromTop.answered], [true, "none"]);
    }
    // The genuine bridge still answers.
    assert.equal((await invoke(d, "list_wikis", {})).ok, true);
  });
});
