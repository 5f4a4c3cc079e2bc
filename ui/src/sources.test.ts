import { describe, expect, it } from "vitest";
import {
  type DocumentSort,
  filterDocuments,
  formatImportedAt,
  highlightParts,
  kindOf,
  sortDocuments,
  withoutFrontMatter,
} from "./sources";
import { documentEntry } from "./testing";

// The highlighted pieces only, as the person sees them marked.
const marked = (snippet: string, highlights: number[][]) =>
  highlightParts(snippet, highlights)
    .filter((p) => p.hit)
    .map((p) => p.text);

describe("highlights of a snippet", () => {
  it("count code points, not UTF-16 units, before and inside the marks", () => {
    // 😀 and 𝔸 take two units each; «é» written as e + accent is two code points.
    const cases: [string, number[][], string[]][] = [
      ["il canone mensile", [[3, 9]], ["canone"]],
      ["😀 canone 😀 spese", [[2, 8], [11, 16]], ["canone", "spese"]],
      ["𝔸𝔹 città 𝔸 più", [[3, 8], [11, 14]], ["città", "più"]],
      ["😀😀😀x", [[3, 4]], ["x"]],
      ["😀😀😀x", [[1, 2]], ["😀"]],
      ["caffe\u0301 amaro", [[0, 6]], ["caffe\u0301"]],
      ["Perché no", [[0, 6]], ["Perché"]],
    ];
    for (const [snippet, highlights, expected] of cases) {
      expect(marked(snippet, highlights), snippet).toEqual(expected);
      // Nothing lost or doubled: the pieces put back are the snippet.
      expect(highlightParts(snippet, highlights).map((p) => p.text).join(""), snippet).toBe(snippet);
    }
  });

  it("takes ranges out of order, overlapping, past the end, empty or reversed without breaking a character", () => {
    const snippet = "affitto 😀 spese condominiali";
    const cases: [number[][], string[]][] = [
      [[[10, 15], [0, 7]], ["affitto", "spese"]],
      [[[0, 5], [3, 7]], ["affitto"]],
      [[[16, 999]], ["condominiali"]],
      [[[-4, 3]], ["aff"]],
      [[[4, 4], [7, 3], [40, 50]], []],
      [[[8, 9]], ["😀"]],
      [[[0, 7], [7, 8]], ["affitto", " "]],
    ];
    for (const [highlights, expected] of cases) {
      expect(marked(snippet, highlights), JSON.stringify(highlights)).toEqual(expected);
      expect(highlightParts(snippet, highlights).map((p) => p.text).join("")).toBe(snippet);
    }
  });

  it("never cuts a surrogate pair in two", () => {
    const snippet = "😀a😀b😀";
    for (let start = 0; start <= 5; start++) {
      for (let end = start; end <= 6; end++) {
        for (const part of highlightParts(snippet, [[start, end]])) {
          expect(part.text, `${start}-${end}`).not.toMatch(/^[\uDC00-\uDFFF]|[\uD800-\uDBFF]$/);
        }
      }
    }
  });
});

describe("a document's kind", () => {
  it("is its extension in lower case, from the file name alone", () => {
    const cases: [string, string][] = [
      ["/d/Bilancio.PDF", "pdf"],
      ["/d/archivio.tar.gz", "gz"],
      ["/d/cartella.v2/LEGGIMI", ""],
      ["/d/.nascosto", ""],
      ["C:\\Documenti\\foglio.Xlsx", "xlsx"],
    ];
    expect(cases.map(([path]) => kindOf(path))).toEqual(cases.map(([, kind]) => kind));
  });
});

describe("the documents table", () => {
  const docs = [
    documentEntry(1, "Città.pdf", { pages: 12, passages: 40, importedAt: "2025-03-04 10:20:30" }),
    documentEntry(2, "appunti.md", { passages: 3, importedAt: "2025-01-02 08:00:00", status: "mancante" }),
    documentEntry(3, "Bilancio 10.xlsx", { pages: null, passages: 15, importedAt: "2025-05-06 09:00:00" }),
    documentEntry(4, "Bilancio 9.pdf", { pages: 3, passages: 15, importedAt: "2024-12-31 23:59:59" }),
  ];
  const names = (list: typeof docs) => list.map((d) => d.name);

  it("filters on the name and kind, every word, with or without accents and capitals", () => {
    const cases: [string, string[]][] = [
      ["", ["Città.pdf", "appunti.md", "Bilancio 10.xlsx", "Bilancio 9.pdf"]],
      ["citta", ["Città.pdf"]],
      ["CITTÀ", ["Città.pdf"]],
      ["bilancio pdf", ["Bilancio 9.pdf"]],
      ["  xlsx ", ["Bilancio 10.xlsx"]],
      ["verbale", []],
    ];
    for (const [typed, expected] of cases) expect(names(filterDocuments(docs, typed)), typed).toEqual(expected);
  });

  it("sorts by each column both ways, numbers as numbers and documents without pages last", () => {
    const cases: [DocumentSort, string[]][] = [
      [{ column: "name", descending: false }, ["appunti.md", "Bilancio 9.pdf", "Bilancio 10.xlsx", "Città.pdf"]],
      [{ column: "name", descending: true }, ["Città.pdf", "Bilancio 10.xlsx", "Bilancio 9.pdf", "appunti.md"]],
      [{ column: "kind", descending: false }, ["appunti.md", "Bilancio 9.pdf", "Città.pdf", "Bilancio 10.xlsx"]],
      [{ column: "pages", descending: false }, ["Bilancio 9.pdf", "Città.pdf", "appunti.md", "Bilancio 10.xlsx"]],
      [{ column: "pages", descending: true }, ["Città.pdf", "Bilancio 9.pdf", "appunti.md", "Bilancio 10.xlsx"]],
      [{ column: "passages", descending: true }, ["Città.pdf", "Bilancio 9.pdf", "Bilancio 10.xlsx", "appunti.md"]],
      [{ column: "importedAt", descending: false }, ["Bilancio 9.pdf", "appunti.md", "Città.pdf", "Bilancio 10.xlsx"]],
      [{ column: "importedAt", descending: true }, ["Bilancio 10.xlsx", "Città.pdf", "appunti.md", "Bilancio 9.pdf"]],
      [{ column: "status", descending: true }, ["Bilancio 9.pdf", "Bilancio 10.xlsx", "Città.pdf", "appunti.md"]],
    ];
    for (const [sort, expected] of cases) expect(names(sortDocuments(docs, sort)), JSON.stringify(sort)).toEqual(expected);
    // The list it was given is left as it was.
    expect(names(docs)).toEqual(["Città.pdf", "appunti.md", "Bilancio 10.xlsx", "Bilancio 9.pdf"]);
  });

  it("shows the time of import in the machine's time zone, and the core's text when unreadable", () => {
    const zone = process.env.TZ;
    process.env.TZ = "Europe/Rome";
    try {
      // SQLite's CURRENT_TIMESTAMP is UTC without a zone: late in the evening is the next day.
      expect(formatImportedAt("2025-03-04 23:50:00")).toBe("05/03/2025 00:50");
      expect(formatImportedAt("2025-07-01T06:05:09Z")).toBe("01/07/2025 08:05");
      expect(formatImportedAt("2025-03-04T23:50:00+02:00")).toBe("04/03/2025 22:50");
      expect(formatImportedAt("ieri")).toBe("ieri");
    } finally {
      if (zone === undefined) delete process.env.TZ;
      else process.env.TZ = zone;
    }
  });
});

describe("a note's front matter", () => {
  it("is left out; a note without one, or a rule later in the text, stays whole", () => {
    const note = '---\ntitle: "Bilancio.pdf"\noriginal_path: "/d/Bilancio.pdf"\n---\n\n# Bilancio.pdf\n\ntesto\n';
    expect(withoutFrontMatter(note)).toBe("\n# Bilancio.pdf\n\ntesto\n");
    expect(withoutFrontMatter("# Titolo\n\n---\n\naltro\n---\n")).toBe("# Titolo\n\n---\n\naltro\n---\n");
    expect(withoutFrontMatter("\uFEFF---\r\ntitle: x\r\n---\r\ncorpo")).toBe("corpo");
  });
});
