// A newcomer creates a wiki in a folder chosen through the open dialog, then imports a folder
// of real documents (a note, a text PDF, a scanned PDF, a workbook) and watches the progress
// and the report; then imports it again (all unchanged) and a broken file (one failure).
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  TEXT,
  button,
  clickButton,
  copyDocuments,
  dialogAnswer,
  dialogCalls,
  field,
  invoke,
  isShown,
  recordStates,
  recorded,
  screenshot,
  startApp,
  steps,
  tempDir,
  textOf,
  typeInto,
  waitFor,
  waitText,
  waitReady,
} from "./support.mjs";

const IMPORTING = "Importazione e indicizzazione in corso… Le cartelle grandi possono richiedere alcuni minuti.";

describe("creating a wiki and importing documents", () => {
  let app;
  const work = tempDir("journey-wiki");
  const answer = path.join(work, "answer.json");
  const log = path.join(work, "dialog-log.jsonl");
  const storage = path.join(work, "Archivio Wiki");
  fs.mkdirSync(storage);
  const docs = copyDocuments(work);
  const broken = path.join(work, "rotto.pdf");
  fs.copyFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), "fixtures", "rotto.pdf"), broken);
  let wiki;

  before(async () => {
    dialogAnswer(answer, []);
    app = await startApp({ env: { CORVIA_E2E_DIALOG_ANSWER: answer, CORVIA_E2E_DIALOG_LOG: log } });
    await waitReady(app.driver);
  });
  after(async () => app && (await app.stop()));

  const notice = (d) => textOf(d, ".notice");

  it("creates a wiki in the folder chosen in the dialog", async () => {
    const d = app.driver;
    await clickButton(d, "Inizia la configurazione");
    await clickButton(d, "Continua");
    await waitText(d, ".content", "Scegli il modello");
    await clickButton(d, "Continua");
    await waitText(d, ".content", "Crea la tua Wiki");
    const content = await textOf(d, ".content");
    assert.match(content, /Passaggio 4 di 4/i);
    assert.ok(
      content.includes(
        "Verranno create le cartelle sources, entities, concepts e synthesis. I documenti originali non saranno modificati.",
      ),
      content,
    );
    const name = await field(d, "Nome della Wiki");
    const language = await field(d, "Lingua principale");
    const folder = await field(d, "Cartella di conservazione");
    assert.equal(await d.executeScript("return arguments[0].value", name), "La mia Wiki");
    assert.deepEqual(await d.executeScript(`return [...arguments[0].options].map((o) => o.text)`, language), ["Italiano", "English"]);
    assert.equal(await d.executeScript("return arguments[0].value", folder), "");
    assert.equal(await folder.getAttribute("placeholder"), "Scegli una cartella…");
    assert.equal(await d.executeScript("return arguments[0].readOnly", folder), true);

    // A cancelled dialog leaves the folder empty; creating then is refused with a notice.
    await clickButton(d, "Sfoglia");
    await d.wait(() => dialogCalls(log).length === 1, 10000, "the dialog was not opened");
    await typeInto(d, name, "  Archivio di casa  ");
    await clickButton(d, "Crea Wiki", ".content");
    await waitText(d, ".notice", "Inserisci un nome");
    assert.match(await notice(d), /^Inserisci un nome e scegli una cartella di conservazione\./);
    assert.deepEqual((await invoke(d, "list_wikis", {})).value, []);
    await screenshot(d, "wiki-01-refused");

    // The notice closes with its button.
    const close = await d.executeScript(`return document.querySelector(".notice button[aria-label='Chiudi avviso']")`);
    assert.equal((await close.getText()).trim(), "×");
    await close.click();
    await waitFor(d, "the notice to go", `return !document.querySelector(".notice")`);

    dialogAnswer(answer, [storage]);
    await clickButton(d, "Sfoglia");
    await waitFor(d, "the chosen folder", `return arguments[0].value === arguments[1]`, [folder, storage]);
    // Chosen with the keyboard: a pointer click opens GTK's own menu, which the window's
    // pictures do not show.
    await language.sendKeys("English");
    await screenshot(d, "wiki-02-form");
    await clickButton(d, "Crea Wiki", ".content");

    await waitText(d, ".content", "Wiki attiva");
    const listed = (await invoke(d, "list_wikis", {})).value;
    assert.equal(listed.length, 1);
    wiki = listed[0];
    assert.deepEqual([wiki.name, wiki.language], ["Archivio di casa", "English"]); // trimmed
    assert.ok(wiki.rootPath.startsWith(storage + "/"), wiki.rootPath);
    assert.ok(fs.statSync(path.join(wiki.rootPath, "sources")).isDirectory());
    const head = await textOf(d, ".content");
    assert.match(head, /Wiki attiva\s*Archivio di casa\s*0 documenti · 0 passaggi indicizzati/i);
    assert.match(await notice(d), /^Wiki creata\. Ora puoi importare le prime fonti\./);
    assert.deepEqual(
      (await steps(d)).map((s) => s.label + ":" + s.marker),
      ["Privacy:✓", "Sistema:✓", "Modello:✓", "Crea Wiki:✓", "Workspace:5"],
    );
    // The library: the new wiki, marked active, with its document count.
    const library = await textOf(d, ".wiki-library");
    assert.match(library, /Le mie Wiki\s*Archivio di casa\s*0 documenti/);
    assert.match(library, /＋ Crea una nuova Wiki/);
    assert.equal(await d.executeScript(`return document.querySelectorAll(".wiki-library .wiki-item.active").length`), 1);
    // The chat is empty and waits for a question.
    assert.match(await textOf(d, ".chat-card"), /Chiedi alla tua conoscenza/);
    // The options the page gave the dialog, both times.
    assert.deepEqual(dialogCalls(log), [
      ...Array(2).fill({
        directory: true,
        multiple: false,
        title: "Dove salvare la Wiki",
        filters: [],
        defaultPath: null,
        canCreateDirectories: null,
      }),
    ]);
    await screenshot(d, "wiki-03-created");
  });

  it("imports a folder of real documents with the progress moving, then shows the report", async () => {
    const d = app.driver;
    dialogAnswer(answer, [docs]);
    await recordStates(d, "__progress", ".import-progress");
    await recordStates(d, "__chatCard", ".chat-card", ["aria-disabled"]);
    await clickButton(d, "+ Cartella");
    // While it runs: the progress, the notice, the locked chat and import buttons.
    await waitFor(d, "the progress", `return !!document.querySelector(".import-progress")`, [], 20000);
    const during = await d.executeScript(
      `${TEXT} const ta = document.querySelector("form.composer textarea");
       const buttons = [...document.querySelectorAll(".content button")].filter((b) => /^\\+ (Documenti|Cartella)$/.test(b.textContent.trim()));
       return { notice: text(document.querySelector(".notice")),
                importing: document.querySelector(".chat-card")?.classList.contains("is-importing"),
                textarea: ta && { disabled: ta.disabled, placeholder: ta.placeholder },
                hint: text(document.querySelector("form.composer")) ?? "",
                importButtons: buttons.map((b) => b.disabled) };`,
    );
    await screenshot(d, "wiki-04-importing");
    await waitFor(d, "the report", `return !!document.querySelector(".import-report")`, [], 120000);
    await screenshot(d, "wiki-05-report-closed");

    // What the progress showed, state by state (every change the page drew).
    const states = (await recorded(d, "__progress")).filter(Boolean);
    assert.ok(states.length >= 2, JSON.stringify(states));
    assert.match(states[0].text, /^Analisi della cartella\s*Preparazione…/, JSON.stringify(states[0]));
    const indexing = states.filter((s) => s.text.startsWith("Indicizzazione documenti"));
    assert.ok(indexing.length >= 2, `the progress did not move: ${JSON.stringify(states)}`);
    const values = indexing.map((s) => Number(s.progress?.value));
    // The bar measures work (bytes, pages, recognised pages), the line counts files.
    for (const s of indexing) {
      const [done, max] = [Number(s.progress?.value), Number(s.progress?.max)];
      assert.ok(max > 0 && done >= 0 && done <= max, JSON.stringify(s));
      const percent = Math.floor((done * 200 + max) / (2 * max));
      assert.ok(s.text.includes(`${done < max ? Math.min(percent, 99) : percent}%`), JSON.stringify(s));
      assert.match(s.text, /\b[0-4] di 4( · \S.*)?$/, JSON.stringify(s));
    }
    assert.ok(values.every((v, i) => i === 0 || v >= values[i - 1]), `progress went back: ${values}`);
    assert.ok(values.at(-1) > values[0], `progress did not grow: ${values}`);
    // The file being read is named in the line under the bar.
    const named = indexing.map((s) => s.text.split(" · ").at(-1)).filter((n) => /\.(md|pdf|xlsx)$/.test(n));
    assert.ok(named.length > 0, JSON.stringify(indexing));

    assert.equal(during.notice?.startsWith(IMPORTING), true, JSON.stringify(during));
    assert.equal(during.importing, true);
    assert.deepEqual(during.textarea, { disabled: true, placeholder: "Chat disponibile al termine dell’indicizzazione" });
    assert.ok(during.hint.includes("Indicizzazione in corso · La chat è temporaneamente sospesa"), during.hint);
    assert.deepEqual(during.importButtons, [true, true]);
    const card = (await recorded(d, "__chatCard")).filter(Boolean);
    assert.ok(card.some((s) => s.className.includes("is-importing") && s.attributes["aria-disabled"] === "true"), JSON.stringify(card));
    assert.equal(await d.executeScript(`return document.querySelector(".chat-card").classList.contains("is-importing")`), false);

    // The report: closed (no failure), its summary and one row per document.
    const report = await d.executeScript(
      `${TEXT} const r = document.querySelector(".import-report");
       return { open: r.open ?? r.hasAttribute("open"), errors: r.classList.contains("has-errors"),
                summary: text(r.querySelector("summary")) };`,
    );
    assert.deepEqual(report, {
      open: false,
      errors: false,
      summary: "Esito importazione · 4 indicizzati · 0 già presenti · 0 non elaborati",
    });
    await clickButton(d, "Esito importazione");
    const rows = await d.executeScript(
      `${TEXT} return [...document.querySelectorAll(".import-report li")].map((el) => ({ text: text(el), className: el.className }))`,
    );
    const byName = Object.fromEntries(rows.map((r) => [r.text.replace(/^✓ /, "").split(" ")[0], r]));
    assert.deepEqual(Object.keys(byName).sort(), ["biblioteca.pdf", "foglio-misto.xlsx", "nota-frantoio.md", "scansione.pdf"]);
    for (const row of Object.values(byName)) {
      assert.match(row.text, /^✓ \S+ Indicizzato (correttamente|con OCR) · \d+ passaggi$/, JSON.stringify(row));
      assert.ok(row.className.split(/\s+/).includes("imported"), JSON.stringify(row));
    }
    assert.match(byName["scansione.pdf"].text, /con OCR/);
    await screenshot(d, "wiki-06-report-open");

    // The counts: the head, the library and the notice agree with the core.
    const now = (await invoke(d, "list_wikis", {})).value[0];
    assert.equal(now.documentCount, 4);
    assert.match(await notice(d), new RegExp(`^4 documenti importati, ${now.chunkCount} passaggi indicizzati\\.`));
    assert.match(await textOf(d, ".content"), new RegExp(`4 documenti · ${now.chunkCount} passaggi indicizzati`));
    assert.match(await textOf(d, ".wiki-library"), /Archivio di casa\s*4 documenti/);
    // The import dialog started in the folder that holds the wiki, with no new folders.
    assert.deepEqual(dialogCalls(log).at(-1), {
      directory: true,
      multiple: false,
      title: "Scegli una cartella da importare",
      filters: [],
      defaultPath: path.dirname(wiki.rootPath),
      canCreateDirectories: false,
    });
  });

  it("imports the same folder again as unchanged, and a broken file as a failure", async () => {
    const d = app.driver;
    const before = (await invoke(d, "list_wikis", {})).value[0];
    await (await button(d, "+ Cartella")).click();
    await waitText(d, ".import-report summary", "4 già presenti", 120000);
    assert.equal(await textOf(d, ".import-report summary"), "Esito importazione · 0 indicizzati · 4 già presenti · 0 non elaborati");
    assert.match(await notice(d), /^0 documenti importati, 0 passaggi indicizzati, 4 invariati\./);

    // "+ Documenti" with one file that is not a PDF at all.
    dialogAnswer(answer, [broken]);
    await (await button(d, "+ Documenti")).click();
    await waitText(d, ".import-report summary", "1 non elaborati", 120000);
    const report = await d.executeScript(
      `${TEXT} const r = document.querySelector(".import-report");
       return { open: r.open ?? r.hasAttribute("open"), errors: r.classList.contains("has-errors"),
                text: text(r) };`,
    );
    assert.equal(report.open, true);
    assert.equal(report.errors, true);
    assert.match(report.text, /^Esito importazione · 0 indicizzati · 0 già presenti · 1 non elaborati ! rotto\.pdf \S/);
    assert.match(await notice(d), /^0 documenti importati, 0 passaggi indicizzati, 1 non importati\./);
    assert.deepEqual(dialogCalls(log).at(-1), {
      directory: false,
      multiple: true,
      title: "Scegli i documenti",
      filters: [{ name: "Documenti", extensions: ["pdf", "txt", "md", "markdown", "csv", "tsv", "xls", "xlsx", "xlsm", "xlsb", "ods", "docx", "docm", "dotx", "odt", "ott", "pptx", "odp", "html", "htm", "xhtml", "epub", "doc", "dot", "rtf", "eml", "mbox"] }],
      defaultPath: path.dirname(wiki.rootPath),
      canCreateDirectories: false,
    });
    // A cancelled document dialog starts nothing.
    dialogAnswer(answer, []);
    await (await button(d, "+ Documenti")).click();
    await d.wait(() => dialogCalls(log).length === 6, 10000, "the document dialog was not opened");
    assert.equal(await isShown(d, ".import-progress"), false);
    assert.equal(await textOf(d, ".import-report summary"), "Esito importazione · 0 indicizzati · 0 già presenti · 1 non elaborati");
    const after = (await invoke(d, "list_wikis", {})).value[0];
    assert.deepEqual([after.documentCount, after.chunkCount], [before.documentCount, before.chunkCount]);
    await screenshot(d, "wiki-07-report-failure");
  });
});
