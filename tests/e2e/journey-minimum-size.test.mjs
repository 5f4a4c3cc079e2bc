// The window at its smallest (960 × 680): on every step and in a full workspace, nothing is
// cut off. Every drawn element must lie inside the window, or below the fold of a container
// that scrolls down to it; nothing may need sideways scrolling or stick out of a box that
// hides its overflow, unless the box shortens its text with an ellipsis on purpose.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import fs from "node:fs";
import { CUT_OFF, button, cli, copyDocuments, dialogAnswer, goToStep, screenshot, startApp, tempDir, waitFor, waitReady } from "./support.mjs";

describe("the window at its minimum size", () => {
  let app;
  const home = tempDir("journey-min");
  const work = tempDir("journey-min-work");
  const answer = path.join(work, "answer.json");

  before(async () => {
    // A wiki with documents and a conversation long enough to need scrolling, with a long
    // name that must be shortened rather than cut.
    const wiki = cli(home, "wiki", "create", "Archivio storico della cooperativa agricola della valle del Serchio", work, "--json");
    cli(home, "import", String(wiki.id), copyDocuments(work), "--json");
    const turns = Array.from({ length: 6 }, (_, i) => ({
      id: `${1765800000000 + i}-e2e${i}`,
      question: `Domanda numero ${i + 1}: che cosa dicono i documenti sulla consegna delle olive al frantoio della valle?`,
      createdAt: new Date(Date.UTC(2026, 11, 15, 9, i)).toISOString(),
      answer: {
        answer: `Risposta ${i + 1}. ` + "Le famiglie consegnano le olive entro le otto di sera. ".repeat(6),
        citations: [
          {
            documentName: "un-nome-di-documento-molto-lungo-che-non-sta-su-una-riga-della-conversazione-neanche-a-volerlo.pdf",
            documentPath: path.join(work, "documenti", "biblioteca.pdf"),
            page: 3,
            section: null,
            excerpt: "La città si sveglia presto: alle sei il fornaio è già al lavoro e il caffè profuma la piazza.",
            wikiPath: path.join(wiki.rootPath, "sources", "source-1.md"),
          },
        ],
        insufficientSources: i === 2,
      },
      error: null,
    }));
    cli(home, "invoke", "sync_chat_history", JSON.stringify({ wikiId: wiki.id, turns }));
    // A folder to import from the page: the documents again (unchanged) and a broken file, so
    // that the report opens by itself, with its rows, over the workspace.
    const again = copyDocuments(work, "di nuovo");
    fs.copyFileSync(path.join(path.dirname(new URL(import.meta.url).pathname), "fixtures", "rotto.pdf"), path.join(again, "rotto.pdf"));
    dialogAnswer(answer, [again]);
    app = await startApp({ home, env: { CORVIA_E2E_DIALOG_ANSWER: answer } });
    await waitReady(app.driver);
    await app.driver.manage().window().setRect({ width: 960, height: 680 });
    await waitFor(app.driver, "the smallest size", `return window.innerWidth === 960 && window.innerHeight === 680`);
  });
  after(async () => app && (await app.stop()));

  const views = [
    ["workspace", null, ".chat-turn"],
    ["report", "import", ".import-report[open] li"],
    ["creation", "Crea Wiki", ".content input"],
    ["model", "Modello", ".content select"],
    ["system", "Sistema", ".content details"],
    ["welcome", "Privacy", ".hero"],
  ];
  for (const [name, step, drawn] of views) {
    it(`shows the ${name} view whole`, async () => {
      const d = app.driver;
      if (step === "import") await (await button(d, "+ Cartella")).click();
      else if (step) await goToStep(d, step);
      await waitFor(d, `the ${name} view`, `return !!document.querySelector(arguments[0])`, [drawn], 120000);
      if (name === "system") {
        // Open the connection settings too: the longest version of the step.
        await d.executeScript(
          `const x = [...document.querySelectorAll(".content details")].find((e) => e.textContent.includes("Connessione avanzata"));
           if (x && !x.open) x.querySelector("summary").click();`,
        );
      }
      // Let transitions end before measuring.
      await d.executeAsyncScript(`const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 400)));`);
      await screenshot(d, `minimum-size-${name}`);
      assert.deepEqual(await d.executeScript(CUT_OFF), [], `cut off in the ${name} view`);
    });
  }
});
