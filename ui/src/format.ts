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
// questions use is always the one chosen in the list.
export function recommendModel(totalMemoryBytes: number): Recommendation {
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
      explanation: "Equilibrio consigliato per 16 GB di memoria unificata.",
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

export function reportSummary(result: ImportResult): string {
  let text = `Esito importazione · ${result.imported} indicizzati · ${result.skipped} già presenti · ${result.failed.length} non elaborati`;
  if (result.interrupted !== null || result.notReached !== 0) text += ` · ${result.notReached} non raggiunti`;
  return text;
}

// The reason the core gives when the person stopped the import.
export const USER_STOP = "importazione interrotta dall'utente";

export function notReachedText(count: number): string {
  return count === 1 ? "1 file non raggiunto" : `${count} file non raggiunti`;
}

export type ImportSource = "folder" | "documents";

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
  const stopped = reason === USER_STOP;
  const headline = stopped ? "Importazione interrotta:" : `Importazione interrotta: ${reason.replace(/[.\s]+$/u, "")}.`;
  const again = source === "folder" ? "Importa di nuovo la cartella" : "Importa di nuovo gli stessi documenti";
  let detail = `${again} per completarla: i file già salvati non verranno rielaborati.`;
  if (result.notReached !== 0) detail = `${notReachedText(result.notReached)}. ${detail}`;
  else if (stopped) detail = "tutti i file erano già stati esaminati.";
  return { kind: stopped ? "stopped" : "error", headline, detail };
}

// The report tells three outcomes apart; anything the core calls otherwise is a failure.
export function itemMark(status: string): { mark: string; kind: "imported" | "skipped" | "failed" } {
  if (status === "imported") return { mark: "✓", kind: "imported" };
  if (status === "skipped") return { mark: "=", kind: "skipped" };
  return { mark: "!", kind: "failed" };
}

export function citationTitle(citation: Citation): string {
  const page = citation.page;
  return page !== null && page !== undefined && page !== 0
    ? `${citation.documentName} · pagina ${page}`
    : citation.documentName;
}
