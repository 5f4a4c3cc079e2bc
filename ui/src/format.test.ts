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
  machineWord,
  modelLabel,
  parentFolder,
  recommendModel,
  reportSummary,
  rereadNotice,
  syncNotice,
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
    expect(recommendModel(16 * GIB, "computer").explanation).toBe("Equilibrio consigliato per 16 GB di memoria.");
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
    expect(["imported", "skipped", "removed", "moved", "unreachable", "failed", "timeout", ""].map(itemMark)).toEqual([
      { mark: "✓", kind: "imported" },
      { mark: "=", kind: "skipped" },
      { mark: "−", kind: "removed" },
      { mark: "→", kind: "moved" },
      { mark: "?", kind: "unreachable" },
      { mark: "!", kind: "failed" },
      { mark: "!", kind: "failed" },
      { mark: "!", kind: "failed" },
    ]);
  });
});

describe("sync texts", () => {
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

  // The summary names the sync's own counters only when they happened, in the singular
  // for one; an import's summary never names them.
  it.each<[Partial<ImportResult>, ImportSource, string]>([
    [{ skipped: 40 }, "sync", "Esito aggiornamento · 0 indicizzati · 40 invariati · 0 non elaborati"],
    [
      { imported: 2, skipped: 3, removed: 1, moved: 1, unreachable: 2, failed: ["x: y"] },
      "watch",
      "Esito aggiornamento · 2 indicizzati · 3 invariati · 1 rimosso · 1 spostato · 2 non raggiungibili · 1 non elaborati",
    ],
    [
      { removed: 3, moved: 2, notReached: 5, interrupted: USER_STOP },
      "sync",
      "Esito aggiornamento · 0 indicizzati · 0 invariati · 3 rimossi · 2 spostati · 0 non elaborati · 5 non raggiunti",
    ],
    [{ imported: 1, removed: 4 }, "documents", "Esito importazione · 1 indicizzati · 0 già presenti · 0 non elaborati"],
  ])("summary of %j from %s", (r, source, text) => {
    expect(reportSummary(result(r), source)).toBe(text);
  });

  it.each<[Partial<ImportResult>, boolean, string]>([
    [{ skipped: 9 }, false, "La Wiki è già aggiornata: nessun file è cambiato."],
    [{ imported: 1, removed: 1 }, false, "Wiki aggiornata: 1 documento importato, 1 rimosso."],
    [
      { imported: 3, moved: 2, failed: ["a: b"], unreachable: 1 },
      true,
      "I file della Wiki sono cambiati, aggiornamento eseguito: 3 documenti importati, 2 spostati, 1 non importato, 1 fonte non raggiungibile.",
    ],
    [{ unreachable: 2 }, false, "2 fonti della Wiki non sono raggiungibili: i loro documenti restano nella Wiki."],
    [{ unreachable: 1, skipped: 8 }, true, "1 fonte della Wiki non è raggiungibile: i suoi documenti restano nella Wiki."],
    [{ unreachable: 1, removed: 1 }, true, "I file della Wiki sono cambiati, aggiornamento eseguito: 1 rimosso, 1 fonte non raggiungibile."],
    [{ removed: 2, notReached: 4, interrupted: USER_STOP }, false, "Aggiornamento interrotto: 2 rimossi, 4 file non raggiunti."],
    [{ interrupted: USER_STOP }, true, "Aggiornamento interrotto."],
  ])("notice of %j (by the watch: %s)", (r, automatic, text) => {
    expect(syncNotice(result(r), automatic)).toBe(text);
  });

  it.each<[Partial<ImportResult>, string]>([
    [{ imported: 1, chunks: 12 }, "«Bilancio.pdf» letto di nuovo: 12 passaggi indicizzati."],
    [
      { failed: ["/d/Bilancio.pdf: documento non valido"], items: [{ name: "Bilancio.pdf", status: "failed", message: "documento non valido" }] },
      "«Bilancio.pdf» non è stato letto: documento non valido",
    ],
    [{ interrupted: USER_STOP, notReached: 1 }, "Nuova lettura di «Bilancio.pdf» interrotta."],
    [{ skipped: 1, items: [{ name: "Bilancio.pdf", status: "skipped", message: "invariato" }] }, "«Bilancio.pdf» letto di nuovo: nessun cambiamento."],
  ])("notice of a new reading %j", (r, text) => {
    expect(rereadNotice("Bilancio.pdf", result(r))).toBe(text);
  });
});

describe("the machine's name in the texts", () => {
  it.each<[string | null, string]>([
    ["Darwin", "Mac"],
    ["darwin", "Mac"],
    ["macOS", "Mac"],
    [" Mac OS X", "Mac"],
    ["Linux", "computer"],
    ["Windows", "computer"],
    ["FreeBSD", "computer"],
    ["Sistema sconosciuto", "computer"],
    ["", "computer"],
    [null, "computer"],
  ])("%j → %s", (os, word) => {
    expect(machineWord(os)).toBe(word);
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
      "a sync stopped by the person: the core's own words for it",
      { imported: 2, notReached: 5, interrupted: "aggiornamento interrotto dall'utente" },
      "sync",
      {
        kind: "stopped",
        headline: "Aggiornamento interrotto:",
        detail: "5 file non raggiunti. Premi «Aggiorna» per completarlo: i file già salvati non verranno rielaborati.",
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
    [
      "a sync stopped by the person",
      { removed: 1, notReached: 12, interrupted: USER_STOP },
      "sync",
      {
        kind: "stopped",
        headline: "Aggiornamento interrotto:",
        detail: "12 file non raggiunti. Premi «Aggiorna» per completarlo: i file già salvati non verranno rielaborati.",
      },
    ],
    [
      "a sync of the watch ended by a full disk",
      { notReached: 3, interrupted: "spazio su disco esaurito" },
      "watch",
      {
        kind: "error",
        headline: "Aggiornamento interrotto: spazio su disco esaurito.",
        detail: "3 file non raggiunti. Premi «Aggiorna» per completarlo: i file già salvati non verranno rielaborati.",
      },
    ],
    [
      "a new reading stopped before its file",
      { notReached: 1, interrupted: USER_STOP },
      "reread",
      { kind: "stopped", headline: "Lettura interrotta:", detail: "1 file non raggiunto. Usa «Leggi di nuovo» per riprovare." },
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
