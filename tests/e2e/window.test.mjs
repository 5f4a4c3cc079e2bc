// The window itself: size, position, minimum size, the embedded page, clicks and typing, and
// the open dialog answered through the automation-only answer file.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { By, START_URI, invoke, screenshot, startApp, tempDir, waitReady } from "./support.mjs";

describe("the main window", () => {
  let app;
  const work = tempDir("window");
  const answer = path.join(work, "answer.json");
  const log = path.join(work, "dialog-log.jsonl");
  const storage = path.join(work, "wikis");
  fs.mkdirSync(storage);

  before(async () => {
    fs.writeFileSync(answer, JSON.stringify([storage]));
    app = await startApp({ env: { CORVIA_E2E_DIALOG_ANSWER: answer, CORVIA_E2E_DIALOG_LOG: log } });
    await waitReady(app.driver);
  });
  after(async () => app && (await app.stop()));

  it("opens the embedded page, titled, 1280 × 820 and centred", async () => {
    const d = app.driver;
    assert.equal(await d.getCurrentUrl(), START_URI);
    assert.equal(await d.getTitle(), "Corvia Wiki AI");
    const [innerW, innerH, screenW, screenH] = await d.executeScript(
      "return [window.innerWidth, window.innerHeight, screen.width, screen.height]",
    );
    assert.deepEqual([innerW, innerH], [1280, 820]);
    const rect = await d.manage().window().getRect();
    // Centred: equal margins left and right, above and below (a pixel of rounding allowed).
    assert.ok(Math.abs(rect.x - (screenW - rect.width) / 2) <= 1, JSON.stringify(rect));
    assert.ok(Math.abs(rect.y - (screenH - rect.height) / 2) <= 1, JSON.stringify(rect));
    // The stylesheet came through the scheme with its type: it has rules, and the shell is
    // laid out by them as a grid.
    const style = await d.executeScript(
      `return { rules: [...document.styleSheets].reduce((n, s) => n + s.cssRules.length, 0),
                display: getComputedStyle(document.querySelector(".app-shell")).display }`,
    );
    assert.ok(style.rules > 0, JSON.stringify(style));
    assert.equal(style.display, "grid");
    await screenshot(d, "window-start");
  });

  it("runs the start-up hook: the data folder and the registry exist on first start", async () => {
    assert.ok(fs.statSync(app.dataFolder).isDirectory());
    assert.ok(fs.statSync(path.join(app.dataFolder, "registry.sqlite3")).isFile());
    assert.deepEqual(await invoke(app.driver, "latest_wiki", {}), { ok: true, value: null });
  });

  // A form of the test's own, so that what is proved here is the window's input and the
  // dialog, whatever the page draws: typed text and a click reach the page, the click opens
  // the dialog, and its answer and the typed name reach the core.
  it("takes clicks and typing, and the dialog's answer, to create a wiki", async () => {
    const d = app.driver;
    await d.executeScript(
      `const form = document.createElement("form");
       form.id = "e2e-form";
       form.style.cssText = "position:fixed;left:300px;top:200px;z-index:10000;background:#fff;padding:8px";
       form.innerHTML = '<input id="e2e-name" value="La mia Wiki"><button id="e2e-pick" type="button">Sfoglia</button>' +
                        '<button id="e2e-create" type="submit">Crea</button><output id="e2e-out"></output>';
       document.body.appendChild(form);
       let folder = null;
       form.querySelector("#e2e-pick").addEventListener("click", async () => {
         folder = await window.__corvia.openDialog({ directory: true, multiple: false, title: "Dove salvare la Wiki" });
         form.querySelector("#e2e-out").value = "cartella: " + folder;
       });
       form.addEventListener("submit", (event) => {
         event.preventDefault();
         window.__corvia.invoke("create_wiki", { name: form.querySelector("#e2e-name").value, language: "Italiano", rootPath: folder })
           .then((w) => { form.querySelector("#e2e-out").value = "creata: " + w.name; },
                 (e) => { form.querySelector("#e2e-out").value = "errore: " + e; });
       });`,
    );
    const name = d.findElement(By.id("e2e-name"));
    await name.clear();
    await name.sendKeys("Wiki di prova è");
    await d.findElement(By.id("e2e-pick")).click();
    const out = d.findElement(By.id("e2e-out"));
    await d.wait(async () => (await out.getText()) === `cartella: ${storage}`, 10000);
    await name.sendKeys("\uE007"); // Enter in the field sends the form
    await d.wait(async () => (await out.getText()).startsWith("creata"), 10000);
    assert.equal(await out.getText(), "creata: Wiki di prova è");
    const latest = await invoke(d, "latest_wiki", {});
    assert.equal(latest.value?.name, "Wiki di prova è");
    assert.ok(latest.value.rootPath.startsWith(storage + "/"), latest.value.rootPath);
    await d.executeScript(`document.getElementById("e2e-form").remove()`);
    // The options the page passed reached the dialog.
    const recorded = fs.readFileSync(log, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(recorded.at(-1), {
      directory: true,
      multiple: false,
      title: "Dove salvare la Wiki",
      filters: [],
      defaultPath: null,
      canCreateDirectories: null,
    });
  });

  it("answers the dialog with one path, a list, or null when cancelled, and records every option", async () => {
    const d = app.driver;
    const open = (options) =>
      d.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__corvia.openDialog(arguments[0]).then((v) => done({ ok: true, v }), (e) => done({ ok: false, e: String(e) }));`,
        options,
      );
    const files = [path.join(work, "a.pdf"), path.join(work, "b.md")];
    const documents = {
      directory: false,
      multiple: true,
      title: "Scegli i documenti",
      filters: [{ name: "Documenti", extensions: ["pdf", "txt", "md"] }],
      defaultPath: work,
      canCreateDirectories: false,
    };
    const cases = [
      { answer: files, options: documents, expect: { ok: true, v: files } },
      { answer: [files[0]], options: documents, expect: { ok: true, v: [files[0]] } },
      { answer: [], options: documents, expect: { ok: true, v: null } },
      { answer: [storage], options: { directory: true }, expect: { ok: true, v: storage } },
      { answer: [], options: { directory: true }, expect: { ok: true, v: null } },
      {
        answer: [storage],
        options: { title: 7 },
        expect: { ok: false, e: "opzioni della finestra di dialogo non valide: `title` deve essere una stringa" },
      },
    ];
    for (const c of cases) {
      fs.writeFileSync(answer, JSON.stringify(c.answer));
      assert.deepEqual(await open(c.options), c.expect, JSON.stringify(c));
    }
    const recorded = fs.readFileSync(log, "utf8").trim().split("\n").map((l) => JSON.parse(l));
    assert.deepEqual(recorded.at(-5), documents); // the last documents call, all six options
  });

  it("cannot be made smaller than 960 × 680", async () => {
    const d = app.driver;
    await d.manage().window().setRect({ width: 600, height: 400 });
    await d.sleep(300);
    const [w, h] = await d.executeScript("return [window.innerWidth, window.innerHeight]");
    assert.ok(w >= 960 && h >= 680, `inner size ${w} × ${h}`);
    await d.manage().window().setRect({ width: 1100, height: 760 });
    await d.sleep(300);
    assert.deepEqual(await d.executeScript("return [window.innerWidth, window.innerHeight]"), [1100, 760]);
  });
});
