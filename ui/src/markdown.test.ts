// @vitest-environment happy-dom
import { describe, expect, it } from "vitest";
import { answerParts, renderMarkdown } from "./markdown";

// The rendered HTML as a tree, as the page would hold it.
function tree(html: string): HTMLElement {
  const box = document.createElement("div");
  box.innerHTML = html;
  return box;
}

const attributes = (root: Element) =>
  [...root.querySelectorAll("*")].flatMap((el) => [...el.attributes].map((a) => `${el.tagName.toLowerCase()}[${a.name}]`));

describe("the safe Markdown renderer", () => {
  it("writes raw HTML out as text: no element, no handler comes from the text", () => {
    const hostile = [
      "<script>window.__pwned = 1</script>",
      '<img src="x" onerror="window.__pwned = 1">',
      '<a href="javascript:alert(1)">qui</a>',
      '<iframe src="http://127.0.0.1:9/"></iframe>',
      "<style>body{display:none}</style>",
      "<svg onload=alert(1)>",
      "- voce <b onmouseover=alert(1)>grassetto</b>",
      "| a | b |\n|---|---|\n| <script>x</script> | <img src=y onerror=z> |",
    ];
    for (const text of hostile) {
      const html = renderMarkdown(text);
      const root = tree(html);
      expect(root.querySelectorAll("script, img, iframe, style, svg, b").length, text).toBe(0);
      expect(attributes(root).filter((a) => /\[on|\[src|\[style/.test(a)), text).toEqual([]);
      // What was written is what is read.
      for (const piece of ["<script>", "<img", "onerror=", "<iframe", "<svg"]) {
        if (text.includes(piece)) expect(root.textContent, text).toContain(piece);
      }
    }
  });

  it("keeps web, mail and in-page links and drops every other address", () => {
    const cases: [string, string | null][] = [
      ["[sito](http://127.0.0.1/pagina)", "http://127.0.0.1/pagina"],
      ["[sito](https://127.0.0.1/pagina)", "https://127.0.0.1/pagina"],
      ["[posta](mailto:ufficio@example.invalid)", "mailto:ufficio@example.invalid"],
      ["[sopra](#inizio)", "#inizio"],
      ["[x](javascript:alert(1))", null],
      ["[x](JaVaScRiPt:alert(1))", null],
      ["[x](vbscript:msgbox)", null],
      ["[x](data:text/html;base64,PHNjcmlwdD4=)", null],
      ["[x](file:///etc/passwd)", null],
      // Inside the window these would take it away from the page.
      ["[x](corvia://app/index.html)", null],
      ["[x](altra-nota.md)", null],
      ["[x](/assets/index.js)", null],
    ];
    for (const [text, href] of cases) {
      const links = [...tree(renderMarkdown(text)).querySelectorAll("a")];
      expect(links.map((a) => a.getAttribute("href")), text).toEqual(href === null ? [] : [href]);
      if (href === null) expect(tree(renderMarkdown(text)).textContent, text).toContain("x");
    }
  });

  it("draws images from the application's own scheme only; any other shows its description", () => {
    const cases: [string, string | null][] = [
      ["![pagina](corvia://app/preview/1/2/3.png)", "corvia://app/preview/1/2/3.png"],
      ["![remota](http://127.0.0.1:9/spia.png)", null],
      ["![dati](data:image/png;base64,iVBORw0KGgo=)", null],
      ["![locale](file:///tmp/a.png)", null],
      ["![relativa](immagine.png)", null],
      ["[![dentro](http://127.0.0.1:9/a.png)](http://127.0.0.1/)", null],
    ];
    for (const [text, src] of cases) {
      const root = tree(renderMarkdown(text));
      expect([...root.querySelectorAll("img")].map((i) => i.getAttribute("src")), text).toEqual(src === null ? [] : [src]);
      if (src === null) expect(root.textContent, text).toMatch(/remota|dati|locale|relativa|dentro/);
    }
  });

  it("renders what models write: lists, bold, tables and line breaks", () => {
    const root = tree(
      renderMarkdown("Riepilogo:\n- **canone**: 500 €\n- spese *a parte*\n\n| voce | importo |\n|---|---:|\n| affitto | 500 |\n\nprima riga\nseconda riga"),
    );
    expect([...root.querySelectorAll("li")].map((li) => li.textContent)).toEqual(["canone: 500 €", "spese a parte"]);
    expect(root.querySelector("li strong")?.textContent).toBe("canone");
    expect(root.querySelector("li em")?.textContent).toBe("a parte");
    expect([...root.querySelectorAll("th")].map((c) => c.textContent)).toEqual(["voce", "importo"]);
    expect([...root.querySelectorAll("td")].map((c) => c.textContent)).toEqual(["affitto", "500"]);
    // A single line break of the model stays a line break.
    expect(root.querySelector("p:last-child")?.innerHTML).toBe("prima riga<br>\nseconda riga");
  });
});

describe("«[Fonte N]» in an answer", () => {
  const links = (text: string, sources: number) =>
    [...tree(renderMarkdown(text, sources)).querySelectorAll("a.source-link")].map((a) => [
      a.textContent,
      a.getAttribute("data-source"),
    ]);

  it("becomes a link to its citation wherever it stands, only for the citations there are", () => {
    const cases: [string, number, (string | null)[][]][] = [
      ["Chiude in utile [Fonte 1].", 1, [["[Fonte 1]", "1"]]],
      ["- **Canone** [Fonte 2]\n- spese [Fonte 1, pagina 3]", 2, [["[Fonte 2]", "2"], ["[Fonte 1, pagina 3]", "1"]]],
      ["| voce | fonte |\n|---|---|\n| canone | [Fonte 3] |", 3, [["[Fonte 3]", "3"]]],
      ["**grassetto [Fonte 1]**", 1, [["[Fonte 1]", "1"]]],
      ["[Fonte 5] non c'è, [Fonte 0] nemmeno", 4, []],
      ["Senza fonti [Fonte 1]", 0, []],
      // Inside a link of its own it stays text: links do not nest.
      ["[vedi [Fonte 1]](http://127.0.0.1/)", 1, []],
      // In code it is code.
      ["`[Fonte 1]`", 1, []],
    ];
    for (const [text, sources, expected] of cases) expect(links(text, sources), text).toEqual(expected);
  });

  it("leaves the answer's text as it was around the links", () => {
    const text = "Il bilancio chiude in utile [Fonte 2] e la nota lo conferma [Fonte 1, pagina 3]; [Fonte 9] non c'è.";
    expect(tree(renderMarkdown(text, 2)).textContent).toBe(text);
  });

  it("makes links only of the sources the answer has", () => {
    expect(answerParts("A [Fonte 1] b [Fonte 3] c [Fonte 2 — nota.md, pagina 4]", 2)).toEqual([
      "A ",
      { text: "[Fonte 1]", number: 1 },
      " b [Fonte 3] c ",
      { text: "[Fonte 2 — nota.md, pagina 4]", number: 2 },
    ]);
  });
});
