// A newcomer's first start: the welcome step, the system check with LM Studio's server down
// and up, and the choice of a model. Each step is checked on what the screen shows.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  TEXT,
  clickButton,
  deadEndpoint,
  enabledButton,
  field,
  invoke,
  isShown,
  screenshot,
  startApp,
  startStandin,
  steps,
  tempDir,
  textOf,
  typeInto,
  waitFor,
  waitText,
  waitReady,
} from "./support.mjs";

// The two memory and disk cards show sizes the way a person reads them.
function readableBytes(value) {
  if (!Number.isFinite(value) || value <= 0) return "Non disponibile";
  const units = ["B", "KB", "MB", "GB", "TB"];
  const index = Math.min(4, Math.floor(Math.log(value) / Math.log(1024)));
  const scaled = value / 1024 ** index;
  return `${index >= 3 ? scaled.toFixed(1) : Math.round(scaled)} ${units[index]}`;
}

// The card whose label is `label`: its whole text and its classes.
const card = (d, label) =>
  d.executeScript(
    `${TEXT} const [label] = arguments;
     let found = null;
     for (const el of document.querySelectorAll(".content *")) {
       if (el.children.length === 0 && norm(el.textContent) === label) { found = el; break; }
     }
     if (!found) return null;
     // Up to the card: the nearest ancestor that holds more than the label.
     let box = found.parentElement;
     while (box && text(box) === label) box = box.parentElement;
     return { text: text(box), className: box.className };`,
    label,
  );

// The connection pill at the right of the top bar.
const pill = (d) =>
  d.executeScript(
    `${TEXT} const el = [...document.querySelectorAll(".topbar .online, .topbar .offline")][0];
     if (!el) return null;
     const holder = el.closest(".topbar > *") ?? el;
     const shown = text(text(el).includes("LM Studio") ? el : el.parentElement);
     // The dot may be a character or a drawn circle.
     return { text: shown.replace(/^●\\s*/, ""), online: !!holder.querySelector(".online") || el.classList.contains("online"),
              offline: !!holder.querySelector(".offline") || el.classList.contains("offline") };`,
  );

describe("first start: welcome, system check, model", () => {
  let app;
  let standin;
  const home = tempDir("journey-setup");
  // LM Studio "installed" in this home, so that the message without a server is always the
  // same one, whatever this machine has.
  fs.mkdirSync(path.join(home, "Applications", "LM Studio.app"), { recursive: true });

  before(async () => {
    standin = await startStandin({
      models: [
        {
          type: "llm",
          key: "qwen/qwen3-4b",
          display_name: "Qwen3 4B",
          quantization: { name: "Q4_K_M" },
          size_bytes: 2497280256,
          loaded_instances: [{ id: "qwen/qwen3-4b" }],
        },
        { type: "embedding", key: "nomic-embed", display_name: "Nomic Embed", quantization: { name: "Q4_K_M" }, size_bytes: 84106624 },
        { type: "llm", key: "google/gemma-3-12b", display_name: "Gemma 3 12B", quantization: null, size_bytes: 8070000000 },
      ],
    });
    app = await startApp({ home });
    await waitReady(app.driver);
  });
  after(async () => {
    if (app) await app.stop();
    if (standin) await standin.stop();
  });

  it("starts on the welcome step with nothing set up", async () => {
    const d = app.driver;
    assert.equal(await d.getTitle(), "Corvia Wiki AI");
    const text = await waitFor(d, "the welcome step", `${TEXT} return text(document.querySelector(".hero"));`);
    for (const line of [
      "✦",
      "Benvenuto",
      "I tuoi documenti.",
      "La tua conoscenza.",
      "Trasforma una cartella di documenti in una Wiki AI privata, navigabile e interrogabile. Tutto resta su questo computer.",
      "Privato per progetto",
      "I file non lasciano mai il computer.",
      "Risposte verificabili",
      "Ogni risposta rimanda alla fonte.",
      "Nessuna telemetria",
      "Non raccogliamo dati di utilizzo.",
      "Ho compreso che le risposte AI devono essere verificate sulle fonti.",
      "Inizia la configurazione",
    ]) {
      assert.ok(text.toLowerCase().includes(line.toLowerCase()), `welcome lacks "${line}": ${text}`);
    }
    // The three principles in order, each with its number.
    assert.match(text, /01\s*Privato per progetto.*02\s*Risposte verificabili.*03\s*Nessuna telemetria/i);
    assert.equal(await d.executeScript(`return document.querySelector(".hero input[type=checkbox]")?.checked`), true);
    // The top bar: the brand with its logo, the beta line and the connection pill.
    const topbar = await textOf(d, ".topbar");
    assert.match(topbar, /Public Beta · solo uso locale/);
    assert.match(topbar, /WIKI AI/);
    assert.equal(await d.executeScript(`return document.querySelector(".topbar img")?.getAttribute("alt")`), "Corvia");
    assert.ok(await d.executeScript(`const i = document.querySelector(".topbar img"); return i && i.complete && i.naturalWidth > 0`));
    // The five steps, the first current; no wiki library yet; the privacy card.
    assert.deepEqual(
      (await steps(d)).map((s) => [s.label, s.marker, s.active, s.done]),
      [
        ["Privacy", "1", true, false],
        ["Sistema", "2", false, false],
        ["Modello", "3", false, false],
        ["Crea Wiki", "4", false, false],
        ["Workspace", "5", false, false],
      ],
    );
    assert.match(await textOf(d, ".sidebar"), /Configurazione/);
    assert.match(await textOf(d, ".sidebar"), /⌂\s*100% sul tuo computer\s*Nessun cloud, telemetria o CDN\./);
    assert.equal(await isShown(d, ".wiki-library"), false);
    // A later step cannot be reached from the sidebar.
    const later = await d.executeScript(
      `return [...document.querySelectorAll(".sidebar button")].find((b) => b.textContent.trim().endsWith("Modello"))`,
    );
    await later.click();
    assert.ok(await isShown(d, ".hero"), "a click on a later step left the welcome step");
    // The poppins font files came from the application itself.
    const fonts = await d.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       document.fonts.ready.then(() => done([...document.fonts].filter((f) => /poppins/i.test(f.family))
         .map((f) => f.weight + ":" + f.status)));`,
    );
    assert.ok(fonts.some((f) => f.endsWith(":loaded")), JSON.stringify(fonts));
    await screenshot(d, "setup-01-welcome");
  });

  it("checks the system with the server down, then up, then down again", async () => {
    const d = app.driver;
    await clickButton(d, "Inizia la configurazione");
    await waitText(d, ".content", "Controllo del sistema");
    const content = await textOf(d, ".content");
    assert.match(content, /Passaggio 2 di 4/i);
    assert.match(content, /Verifichiamo l’hardware e la connessione locale\. Nessun dato viene inviato online\./);
    assert.deepEqual(
      (await steps(d)).slice(0, 2).map((s) => [s.label, s.marker, s.active, s.done]),
      [
        ["Privacy", "✓", false, true],
        ["Sistema", "2", true, false],
      ],
    );

    // The machine's own description, as the core gives it.
    const info = (await invoke(d, "system_info", {})).value;
    const computer = await card(d, "Computer");
    assert.equal(computer.text, `Computer ${info.chip} ${info.os} ${info.osVersion} · ${info.architecture}`);
    assert.equal((await card(d, "Memoria")).text, `Memoria ${readableBytes(info.totalMemoryBytes)} Memoria totale rilevata`);
    assert.match((await card(d, "Spazio libero")).text, /^Spazio libero (\d+(\.\d)? (B|KB|MB|GB|TB)|Non disponibile) Per Wiki, indice e modelli$/);

    // The address is typed in "Connessione avanzata", closed at first.
    const advanced = await d.executeScript(
      `return [...document.querySelectorAll("details")].find((x) => x.querySelector("summary")?.textContent.includes("Connessione avanzata"))`,
    );
    assert.ok(advanced, "no 'Connessione avanzata' section");
    assert.equal(await advanced.getAttribute("open"), null);
    await clickButton(d, "Connessione avanzata");
    const address = await field(d, "Indirizzo locale");
    assert.equal(await address.getAttribute("value"), "http://127.0.0.1:1234");
    assert.equal(await (await field(d, "Token API (facoltativo)")).getAttribute("type"), "password");

    const check = async (endpoint, expected) => {
      // The start-up check may still run: the button is disabled until it ends.
      const again = await enabledButton(d, "Ripeti controllo");
      await typeInto(d, address, endpoint);
      const before = standin.answered().length;
      await again.click();
      await waitText(d, ".content", expected.message);
      await waitFor(
        d,
        "the end of the check",
        `return [...document.querySelectorAll("button")].some((x) => x.textContent.includes("Ripeti controllo") && !x.disabled)`,
      );
      const lm = await card(d, "LM Studio");
      assert.equal(lm.text, `LM Studio ${expected.value} ${expected.message}`);
      assert.ok(lm.className.split(/\s+/).includes(expected.tint), lm.className);
      const p = await pill(d);
      assert.equal(p.text, expected.pill);
      assert.deepEqual([p.online, p.offline], [expected.tint === "ok", expected.tint === "warning"]);
      return standin.answered().slice(before);
    };

    const down = {
      value: "Richiede attenzione",
      message: "LM Studio installato; avvia il server locale",
      tint: "warning",
      pill: "LM Studio non connesso",
    };
    const up = { value: "Server disponibile", message: "API REST v1 disponibile", tint: "ok", pill: "LM Studio connesso" };
    // Nothing listens there.
    assert.deepEqual(await check(await deadEndpoint(), down), []);
    await screenshot(d, "setup-02-check-down");
    // The stand-in answers: the probe and the model list reached it.
    const asked = await check(standin.endpoint, up);
    assert.ok(asked.includes("GET /api/v1/models -> 200"), JSON.stringify(asked));
    await screenshot(d, "setup-03-check-up");
  });

  it("offers the language models of LM Studio and takes the one chosen", async () => {
    const d = app.driver;
    await clickButton(d, "Continua");
    await waitText(d, ".content", "Scegli il modello");
    const content = await textOf(d, ".content");
    assert.match(content, /Passaggio 3 di 4/i);
    assert.match(content, /La raccomandazione considera la memoria disponibile e lascia margine all’indice\./);
    const gib = (await invoke(d, "system_info", {})).value.totalMemoryBytes / 1073741824;
    const [primary, alternative] =
      gib < 12
        ? ["Qwen 3 4B · Q4_K_M", "Qwen 3 1.7B · Q4_K_M"]
        : gib < 24
          ? ["Qwen 3 8B · Q4_K_M", "Qwen 3 14B · Q4_K_M (più lento)"]
          : ["Qwen 3 14B · Q4_K_M", "Qwen 3 8B · Q5_K_M (più rapido)"];
    assert.ok(content.includes(`Consigliato per questo computer ${primary}`), content);
    assert.ok(content.includes(`Alternativa: ${alternative}`), content);
    assert.doesNotMatch(content, /LM Studio non è operativo/);

    const select = await field(d, "Modelli disponibili in LM Studio");
    const options = () =>
      d.executeScript(`return [...arguments[0].options].map((o) => [o.value, o.text.replace(/\\s+/g, " ").trim()])`, select);
    // Only the language models, in list order; the first one chosen by the check.
    assert.deepEqual(await options(), [
      ["", "Seleziona un modello"],
      ["qwen/qwen3-4b", "Qwen3 4B · Q4_K_M"],
      ["google/gemma-3-12b", "Gemma 3 12B · quantizzazione non indicata"],
    ]);
    assert.equal(await d.executeScript("return arguments[0].value", select), "qwen/qwen3-4b");
    await screenshot(d, "setup-04-models");
    // A person picks the second model (with the keyboard: a pointer click opens GTK's own
    // menu, which the window's pictures do not show).
    await select.sendKeys("Gemma");
    assert.equal(await d.executeScript("return arguments[0].value", select), "google/gemma-3-12b");
    // Back and forth keeps the choice.
    await clickButton(d, "Indietro");
    await waitText(d, ".content", "Controllo del sistema");
    await clickButton(d, "Continua");
    const again = await field(d, "Modelli disponibili in LM Studio");
    assert.equal(await d.executeScript("return arguments[0].value", again), "google/gemma-3-12b");
    await screenshot(d, "setup-05-model-chosen");
  });

  it("without a server, lists no model, warns, and still lets the user go on", async () => {
    const d = app.driver;
    await standin.stop();
    await clickButton(d, "Indietro");
    const again = await enabledButton(d, "Ripeti controllo");
    await again.click();
    await waitText(d, ".topbar", "LM Studio non connesso");
    assert.equal((await card(d, "LM Studio")).text, "LM Studio Richiede attenzione LM Studio installato; avvia il server locale");
    await clickButton(d, "Continua");
    const select = await field(d, "Modelli disponibili in LM Studio");
    assert.deepEqual(
      await d.executeScript(`return [...arguments[0].options].map((o) => [o.value, o.text.trim()])`, select),
      [["", "Avvia prima LM Studio"]],
    );
    // It shows that entry, though the choice made while the server answered is kept.
    assert.equal(await d.executeScript(`return arguments[0].selectedOptions[0]?.text ?? null`, select), "Avvia prima LM Studio");
    const content = await textOf(d, ".content");
    assert.ok(
      content.includes(
        "LM Studio non è operativo Installa o apri LM Studio, abilita il server locale sulla porta 1234 e torna qui per ripetere il controllo. Puoi comunque creare e indicizzare la Wiki.",
      ),
      content,
    );
    await screenshot(d, "setup-06-no-server");
    await clickButton(d, "Continua");
    await waitText(d, ".content", "Crea la tua Wiki");
    assert.deepEqual(
      (await steps(d)).map((s) => [s.label, s.marker]),
      [
        ["Privacy", "✓"],
        ["Sistema", "✓"],
        ["Modello", "✓"],
        ["Crea Wiki", "4"],
        ["Workspace", "5"],
      ],
    );
  });
});
