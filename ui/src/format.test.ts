import { describe, expect, it } from "vitest";
import {
  chatModels,
  citationTitle,
  formatBytes,
  type ImportSource,
  USER_STOP,
  importNotice,
  importPercent,
  interruptionView,
  itemMark,
  modelLabel,
  parentFolder,
  recommendModel,
  reportSummary,
} from "./format";
import type { ImportResult, LmModel } from "./types";

const GIB = 1073741824;

describe("formatBytes", () => {
  it.each([
    [0, "Non disponibile"],
    [-5, "Non disponibile"],
    [Number.NaN, "Non disponibile"],
    [Number.POSITIVE_INFINITY, "Non disponibile"],
    [1, "1 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1024 * 1024 - 1, "1024 KB"],
    [1024 * 1024, "1 MB"],
    [GIB, "1.0 GB"],
    [16 * GIB, "16.0 GB"],
    [16.25 * GIB, "16.3 GB"],
    [1024 ** 4, "1.0 TB"],
    [2048 * 1024 ** 4, "2048.0 TB"],
  ])("%s bytes read %s", (bytes, text) => {
    expect(formatBytes(bytes)).toBe(text);
  });

  it("counts units on exact powers of 1024 even where Math.log would fall just short", () => {
    for (let i = 1; i <= 4; i++) expect(formatBytes(1024 ** i)).toMatch(/^1(\.0)? [KMGT]B$/);
  });
});

describe("recommendModel", () => {
  it.each([
    [8 * GIB, "Qwen 3 4B · Q4_K_M", "Qwen 3 1.7B · Q4_K_M"],
    [12 * GIB - 1, "Qwen 3 4B · Q4_K_M", "Qwen 3 1.7B · Q4_K_M"],
    [12 * GIB, "Qwen 3 8B · Q4_K_M", "Qwen 3 14B · Q4_K_M (più lento)"],
    [16 * GIB, "Qwen 3 8B · Q4_K_M", "Qwen 3 14B · Q4_K_M (più lento)"],
    [24 * GIB - 1, "Qwen 3 8B · Q4_K_M", "Qwen 3 14B · Q4_K_M (più lento)"],
    [24 * GIB, "Qwen 3 14B · Q4_K_M", "Qwen 3 8B · Q5_K_M (più rapido)"],
    [64 * GIB, "Qwen 3 14B · Q4_K_M", "Qwen 3 8B · Q5_K_M (più rapido)"],
  ])("%s bytes: %s, else %s", (bytes, primary, alternative) => {
    const advice = recommendModel(bytes);
    expect(advice.primary).toBe(primary);
    expect(advice.alternative).toBe(alternative);
  });

  it("explains each band in its own words", () => {
    expect(recommendModel(8 * GIB).explanation).toBe("Scelta leggera per lasciare memoria al sistema e all’indice.");
    expect(recommendModel(16 * GIB).explanation).toBe("Equilibrio consigliato per 16 GB di memoria unificata.");
    expect(recommendModel(32 * GIB).explanation).toBe(
      "Più memoria permette un modello più capace mantenendo margine per il contesto.",
    );
  });
});

describe("parentFolder", () => {
  it.each([
    ["/Volumes/Archivio/Wiki/mia-wiki", "/Volumes/Archivio/Wiki"],
    ["/Volumes/Archivio/Wiki/mia-wiki/", "/Volumes/Archivio/Wiki"],
    ["/Volumes/Archivio/Wiki/mia-wiki///", "/Volumes/Archivio/Wiki"],
    ["/home", "/home"],
    ["/home/", "/home"],
    ["/", ""],
    ["", ""],
    ["relativa/cartella", "relativa"],
    ["solo-nome", "solo-nome"],
  ])("%j → %j", (path, parent) => {
    expect(parentFolder(path)).toBe(parent);
  });
});

describe("import progress", () => {
  it("rounds halves up and everything else to the nearest whole percent", () => {
    expect(importPercent(1, 8)).toBe(13); // 12.5
    expect(importPercent(3, 8)).toBe(38); // 37.5
    expect(importPercent(1, 3)).toBe(33);
    expect(importPercent(2, 3)).toBe(67);
    expect(importPercent(0, 40)).toBe(0);
    expect(importPercent(40, 40)).toBe(100);
    expect(importPercent(1, 200)).toBe(1); // 0.5
  });
});

describe("import texts", () => {
  const result = (r: Partial<ImportResult>): ImportResult => ({
    imported: 0,
    skipped: 0,
    failed: [],
    chunks: 0,
    items: [],
    notReached: 0,
    interrupted: null,
    ...r,
  });

  it.each([
    [result({}), "0 documenti importati, 0 passaggi indicizzati."],
    [result({ imported: 2, chunks: 10 }), "2 documenti importati, 10 passaggi indicizzati."],
    [result({ imported: 1, chunks: 3, skipped: 4 }), "1 documenti importati, 3 passaggi indicizzati, 4 invariati."],
    [
      result({ failed: ["/a/x.pdf: documento non valido: vuoto"] }),
      "0 documenti importati, 0 passaggi indicizzati, 1 non importati.",
    ],
    [
      result({ imported: 2, chunks: 10, skipped: 1, failed: ["/a/rotto.pdf: errore"] }),
      "2 documenti importati, 10 passaggi indicizzati, 1 invariati, 1 non importati.",
    ],
    [
      result({ imported: 149, chunks: 149, notReached: 153, interrupted: USER_STOP }),
      "Importazione interrotta: 149 documenti importati, 149 passaggi indicizzati, 153 non raggiunti.",
    ],
    [
      result({ imported: 0, skipped: 2, failed: ["/a/x.pdf: errore"], notReached: 7, interrupted: "database non disponibile: x" }),
      "Importazione interrotta: 0 documenti importati, 0 passaggi indicizzati, 2 invariati, 1 non importati, 7 non raggiunti.",
    ],
  ])("notice for %j", (r, text) => {
    expect(importNotice(r)).toBe(text);
  });

  it("sums the report up and marks each outcome, any unknown status as a failure", () => {
    expect(reportSummary(result({ imported: 2, skipped: 1, failed: ["a: b", "c: d"] }))).toBe(
      "Esito importazione · 2 indicizzati · 1 già presenti · 2 non elaborati",
    );
    expect(reportSummary(result({ imported: 149, notReached: 153, interrupted: USER_STOP }))).toBe(
      "Esito importazione · 149 indicizzati · 0 già presenti · 0 non elaborati · 153 non raggiunti",
    );
    expect(reportSummary(result({ imported: 3, interrupted: "database non disponibile: x" }))).toBe(
      "Esito importazione · 3 indicizzati · 0 già presenti · 0 non elaborati · 0 non raggiunti",
    );
    expect(["imported", "skipped", "failed", "timeout"].map(itemMark)).toEqual([
      { mark: "✓", kind: "imported" },
      { mark: "=", kind: "skipped" },
      { mark: "!", kind: "failed" },
      { mark: "!", kind: "failed" },
    ]);
  });
});

describe("an import that ended early", () => {
  const result = (r: Partial<ImportResult>): ImportResult => ({
    imported: 0,
    skipped: 0,
    failed: [],
    chunks: 0,
    items: [],
    notReached: 0,
    interrupted: null,
    ...r,
  });
  const complete = "per completarla: i file già salvati non verranno rielaborati.";

  it.each<[string, Partial<ImportResult>, ImportSource, ReturnType<typeof interruptionView>]>([
    ["a complete import", { imported: 3 }, "folder", null],
    ["a complete import that reached everything", { notReached: 0, interrupted: null }, "documents", null],
    [
      "stopped by the person, a folder",
      { imported: 149, notReached: 153, interrupted: USER_STOP },
      "folder",
      { kind: "stopped", headline: "Importazione interrotta:", detail: `153 file non raggiunti. Importa di nuovo la cartella ${complete}` },
    ],
    [
      "stopped by the person, chosen documents, one left",
      { imported: 1, notReached: 1, interrupted: USER_STOP },
      "documents",
      {
        kind: "stopped",
        headline: "Importazione interrotta:",
        detail: `1 file non raggiunto. Importa di nuovo gli stessi documenti ${complete}`,
      },
    ],
    [
      "stopped by the person after the last file had started",
      { imported: 4, notReached: 0, interrupted: USER_STOP },
      "folder",
      { kind: "stopped", headline: "Importazione interrotta:", detail: "tutti i file erano già stati esaminati." },
    ],
    [
      "the disk filled up",
      { imported: 20, notReached: 80, interrupted: "spazio su disco esaurito (/srv/wiki/w1)" },
      "folder",
      {
        kind: "error",
        headline: "Importazione interrotta: spazio su disco esaurito (/srv/wiki/w1).",
        detail: `80 file non raggiunti. Importa di nuovo la cartella ${complete}`,
      },
    ],
    [
      "the database failed on the last file, its reason ending in a full stop",
      { failed: ["/d/z.md: errore"], notReached: 0, interrupted: "database non disponibile: disk I/O error. " },
      "documents",
      {
        kind: "error",
        headline: "Importazione interrotta: database non disponibile: disk I/O error.",
        detail: `Importa di nuovo gli stessi documenti ${complete}`,
      },
    ],
  ])("%s", (_name, r, source, view) => {
    expect(interruptionView(result(r), source)).toEqual(view);
  });
});

describe("models and citations", () => {
  const model = (key: string, modelType: string, quantization: string | null): LmModel => ({
    key,
    displayName: key.toUpperCase(),
    modelType,
    quantization,
    params: null,
    sizeBytes: 1,
    loaded: false,
  });

  it("offers only language models, in their order, with their quantization", () => {
    const models = [model("emb", "embedding", "F16"), model("a", "llm", "Q4_K_M"), model("b", "llm", null)];
    expect(chatModels(models).map((m) => m.key)).toEqual(["a", "b"]);
    expect(chatModels(models).map(modelLabel)).toEqual(["A · Q4_K_M", "B · quantizzazione non indicata"]);
  });

  it("titles a citation with its page only when it has one that is not 0", () => {
    const c = { documentName: "Bilancio.pdf", documentPath: "/d/Bilancio.pdf", excerpt: "…" };
    expect(citationTitle({ ...c, page: 3 })).toBe("Bilancio.pdf · pagina 3");
    expect(citationTitle({ ...c, page: null })).toBe("Bilancio.pdf");
    expect(citationTitle({ ...c })).toBe("Bilancio.pdf");
    expect(citationTitle({ ...c, page: 0 })).toBe("Bilancio.pdf");
  });
});
