// The small rules of what the screens show: byte sizes, the model advice, folders, the
// import figures and the texts built from a result.

import type { Citation, ImportResult, LmModel } from "./types";

const GIB = 1073741824;
const UNITS = ["B", "KB", "MB", "GB", "TB"] as const;

// "Non disponibile" for nothing measurable; otherwise the largest unit (up to TB) that the
// value reaches, whole numbers below GB and one decimal from GB on.
export function formatBytes(value: number): string {
  if (!Number.isFinite(value) || value <= 0) return "Non disponibile";
  // The unit is the whole part of log1024(value). Counted by comparison rather than with
  // Math.log, whose quotient can land a hair below an exact power (1024³ → 2.9999…).
  let index = 0;
  while (index < UNITS.length - 1 && value >= 1024 ** (index + 1)) index += 1;
  const scaled = value / 1024 ** index;
  const digits = index >= 3 ? 1 : 0;
  return `${scaled.toFixed(digits)} ${UNITS[index]}`;
}

export interface Recommendation {
  primary: string;
  alternative: string;
  explanation: string;
}

// Advice by the machine's memory in GiB (not rounded). It is only shown: the model the
// questions use is always the one chosen in the list. The memory is "unificata" on a Mac
// (Apple silicon's memory shared with the graphics), plain memory elsewhere.
export function recommendModel(totalMemoryBytes: number, machine: "Mac" | "computer" = "Mac"): Recommendation {
  const gib = totalMemoryBytes / GIB;
  if (gib < 12) {
    return {
      primary: "Qwen 3 4B · Q4_K_M",
      alternative: "Qwen 3 1.7B · Q4_K_M",
      explanation: "Scelta leggera per lasciare memoria al sistema e all’indice.",
    };
  }
  if (gib < 24) {
    return {
      primary: "Qwen 3 8B · Q4_K_M",
      alternative: "Qwen 3 14B · Q4_K_M (più lento)",
      explanation: `Equilibrio consigliato per 16 GB di memoria${machine === "Mac" ? " unificata" : ""}.`,
    };
  }
  return {
    primary: "Qwen 3 14B · Q4_K_M",
    alternative: "Qwen 3 8B · Q5_K_M (più rapido)",
    explanation: "Più memoria permette un modello più capace mantenendo margine per il contesto.",
  };
}

// The folder that holds `path`: the start folder of the import dialogs, next to the wiki
// folder rather than inside it. A path with no parent but the root stays as it is.
export function parentFolder(path: string): string {
  let end = path.length;
  while (end > 0 && path[end - 1] === "/") end -= 1;
  const trimmed = path.slice(0, end);
  const slash = trimmed.lastIndexOf("/");
  return slash > 0 ? trimmed.slice(0, slash) : trimmed;
}

// Only language models can answer questions.
export function chatModels(models: LmModel[]): LmModel[] {
  return models.filter((m) => m.modelType === "llm");
}

export function modelLabel(model: LmModel): string {
  return `${model.displayName} · ${model.quantization ?? "quantizzazione non indicata"}`;
}

// processed × 100 / total, halves rounded up, in whole integers so that 1 of 8 reads 13.
export function importPercent(processed: number, total: number): number {
  return Math.floor((processed * 200 + total) / (2 * total));
}

export function importNotice(result: ImportResult): string {
  let text = `${result.imported} documenti importati, ${result.chunks} passaggi indicizzati`;
  if (result.skipped !== 0) text += `, ${result.skipped} invariati`;
  if (result.failed.length !== 0) text += `, ${result.failed.length} non importati`;
  if (result.notReached !== 0) text += `, ${result.notReached} non raggiunti`;
  return (result.interrupted !== null ? "Importazione interrotta: " : "") + text + ".";
}

// The notice after «Leggi di nuovo»: the document's new passages, or why it was not read.
export function rereadNotice(name: string, result: ImportResult): string {
  const item = result.items.find((i) => i.status !== "imported" && i.status !== "skipped");
  if (result.imported !== 0) return `«${name}» letto di nuovo: ${result.chunks} passaggi indicizzati.`;
  if (result.interrupted !== null) return `Nuova lettura di «${name}» interrotta.`;
  if (item) return `«${name}» non è stato letto: ${item.message}`;
  return `«${name}» letto di nuovo: nessun cambiamento.`;
}

export function reportSummary(result: ImportResult, source: ImportSource = "documents"): string {
  if (isSync(source)) return syncSummary(result);
  let text = `Esito importazione · ${result.imported} indicizzati · ${result.skipped} già presenti · ${result.failed.length} non elaborati`;
  if (result.interrupted !== null || result.notReached !== 0) text += ` · ${result.notReached} non raggiunti`;
  return text;
}

// "1 rimosso", "2 rimossi": the sync's own counters read as Italian; the older figures keep
// the wording the import has always used.
function counted(count: number, one: string, many: string): string {
  return `${count} ${count === 1 ? one : many}`;
}

// The figures of a sync: what it read, left, removed, moved; the rarer ones only when they
// happened, so that the line of a quiet folder stays short.
export function syncSummary(result: ImportResult): string {
  let text = `Esito aggiornamento · ${result.imported} indicizzati · ${result.skipped} invariati`;
  const removed = result.removed ?? 0;
  const moved = result.moved ?? 0;
  const unreachable = result.unreachable ?? 0;
  if (removed !== 0) text += ` · ${counted(removed, "rimosso", "rimossi")}`;
  if (moved !== 0) text += ` · ${counted(moved, "spostato", "spostati")}`;
  if (unreachable !== 0) text += ` · ${counted(unreachable, "non raggiungibile", "non raggiungibili")}`;
  text += ` · ${result.failed.length} non elaborati`;
  if (result.interrupted !== null || result.notReached !== 0) text += ` · ${result.notReached} non raggiunti`;
  return text;
}

// Whether a sync changed anything the person should hear of.
export function syncChanged(result: ImportResult): boolean {
  return (
    result.imported + (result.removed ?? 0) + (result.moved ?? 0) + (result.unreachable ?? 0) + result.failed.length !== 0 ||
    result.interrupted !== null
  );
}

// The notice after a sync: asked for with «Aggiorna», or run by the watch of the folders
// (`automatic`), which the person did not ask for and so is told where it came from.
export function syncNotice(result: ImportResult, automatic: boolean): string {
  const parts: string[] = [];
  if (result.imported !== 0) parts.push(counted(result.imported, "documento importato", "documenti importati"));
  if ((result.removed ?? 0) !== 0) parts.push(counted(result.removed!, "rimosso", "rimossi"));
  if ((result.moved ?? 0) !== 0) parts.push(counted(result.moved!, "spostato", "spostati"));
  if (result.failed.length !== 0) parts.push(counted(result.failed.length, "non importato", "non importati"));
  if ((result.unreachable ?? 0) !== 0) {
    parts.push(counted(result.unreachable!, "fonte non raggiungibile", "fonti non raggiungibili"));
  }
  if (result.notReached !== 0) parts.push(notReachedText(result.notReached));
  if (result.interrupted !== null) {
    return "Aggiornamento interrotto" + (parts.length !== 0 ? ": " + parts.join(", ") : "") + ".";
  }
  if (parts.length === 0) return "La Wiki è già aggiornata: nessun file è cambiato.";
  // Only sources out of reach (a drive unplugged, a folder renamed): nothing was changed, and
  // the notice says what stays rather than announcing an update.
  const unreachable = result.unreachable ?? 0;
  if (unreachable !== 0 && parts.length === 1) {
    return unreachable === 1
      ? "1 fonte della Wiki non è raggiungibile: i suoi documenti restano nella Wiki."
      : `${unreachable} fonti della Wiki non sono raggiungibili: i loro documenti restano nella Wiki.`;
  }
  const head = automatic ? "I file della Wiki sono cambiati, aggiornamento eseguito: " : "Wiki aggiornata: ";
  return head + parts.join(", ") + ".";
}

// The reasons the core gives when the person stopped an import or a sync.
export const USER_STOP = "importazione interrotta dall'utente";
export const USER_STOP_SYNC = "aggiornamento interrotto dall'utente";

export function notReachedText(count: number): string {
  return count === 1 ? "1 file non raggiunto" : `${count} file non raggiunti`;
}

// What an import was given: documents or a folder chosen in the dialogs, the sync asked for
// with «Aggiorna», the sync the watch of the folders ran by itself, one document read again.
export type ImportSource = "folder" | "documents" | "sync" | "watch" | "reread";

export function isSync(source: ImportSource): boolean {
  return source === "sync" || source === "watch";
}

export interface InterruptionView {
  kind: "stopped" | "error"; // stopped by the person, or ended by a failure
  headline: string;
  detail: string;
}

// What the report says of an import that ended early: why (the core's reason unless the
// person stopped it), how many files it did not reach and how to finish it. A new import of
// the same choice completes it, since the files already stored are recognised and skipped.
export function interruptionView(result: ImportResult, source: ImportSource): InterruptionView | null {
  const reason = result.interrupted;
  if (reason === null) return null;
  const stopped = reason === USER_STOP || reason === USER_STOP_SYNC;
  const sync = isSync(source);
  const what = sync ? "Aggiornamento interrotto" : source === "reread" ? "Lettura interrotta" : "Importazione interrotta";
  const headline = stopped ? `${what}:` : `${what}: ${reason.replace(/[.\s]+$/u, "")}.`;
  let detail: string;
  if (sync) detail = "Premi «Aggiorna» per completarlo: i file già salvati non verranno rielaborati.";
  else if (source === "reread") detail = "Usa «Leggi di nuovo» per riprovare.";
  else {
    const again = source === "folder" ? "Importa di nuovo la cartella" : "Importa di nuovo gli stessi documenti";
    detail = `${again} per completarla: i file già salvati non verranno rielaborati.`;
  }
  if (result.notReached !== 0) detail = `${notReachedText(result.notReached)}. ${detail}`;
  else if (stopped) detail = "tutti i file erano già stati esaminati.";
  return { kind: stopped ? "stopped" : "error", headline, detail };
}

export type ItemKind = "imported" | "skipped" | "removed" | "moved" | "unreachable" | "failed";

// The report tells its outcomes apart by mark and colour; anything the core calls otherwise
// is a failure. A source that cannot be reached is a warning of its own: nothing was lost
// (its documents stay), but the person may have a drive to plug in.
export function itemMark(status: string): { mark: string; kind: ItemKind } {
  switch (status) {
    case "imported":
      return { mark: "✓", kind: "imported" };
    case "skipped":
      return { mark: "=", kind: "skipped" };
    case "removed":
      return { mark: "−", kind: "removed" };
    case "moved":
      return { mark: "→", kind: "moved" };
    case "unreachable":
      return { mark: "?", kind: "unreachable" };
    default:
      return { mark: "!", kind: "failed" };
  }
}

// What the person has to act on: a report with one of these opens by itself and lists them
// first.
export function needsAttention(kind: ItemKind): boolean {
  return kind === "failed" || kind === "unreachable";
}

// The word for the machine in the texts that name it: the Mac on macOS (whose core reports
// the kernel's name, Darwin), the computer everywhere else and while the system is unknown.
export function machineWord(os: string | null): "Mac" | "computer" {
  if (os === null) return "computer";
  return /^(darwin|mac\s?os)/iu.test(os.trim()) ? "Mac" : "computer";
}

export function citationTitle(citation: Citation): string {
  const page = citation.page;
  return page !== null && page !== undefined && page !== 0
    ? `${citation.documentName} · pagina ${page}`
    : citation.documentName;
}
