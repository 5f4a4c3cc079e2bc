// What the "Fonti originali" and "Wiki" tabs make of the core's lists: the highlighted pieces
// of a snippet, a document's kind, the documents table sorted and filtered, dates.

import type { DocumentEntry } from "./types";

export interface SnippetPart {
  text: string;
  hit: boolean;
}

// The snippet cut at its highlights. The core counts in code points; a JavaScript string in
// UTF-16 units, where a character outside the Basic Multilingual Plane (an emoji, a
// mathematical letter) takes two. Ranges are clamped to the snippet, empty or reversed ones
// dropped, overlapping ones joined.
export function highlightParts(snippet: string, highlights: readonly (readonly number[])[]): SnippetPart[] {
  // unit[i]: where code point i starts; unit[count] = snippet.length.
  const unit: number[] = [];
  let at = 0;
  for (const ch of snippet) {
    unit.push(at);
    at += ch.length;
  }
  unit.push(at);
  const count = unit.length - 1;
  const ranges = highlights
    .filter((h) => h.length >= 2 && Number.isInteger(h[0]) && Number.isInteger(h[1]))
    .map(([start, end]) => [Math.max(0, Math.min(start, count)), Math.max(0, Math.min(end, count))] as const)
    .filter(([start, end]) => start < end)
    .sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  const merged: [number, number][] = [];
  for (const [start, end] of ranges) {
    const last = merged.at(-1);
    if (last && start < last[1]) last[1] = Math.max(last[1], end);
    else merged.push([start, end]);
  }
  const parts: SnippetPart[] = [];
  let from = 0;
  for (const [start, end] of merged) {
    if (unit[start] > from) parts.push({ text: snippet.slice(from, unit[start]), hit: false });
    parts.push({ text: snippet.slice(unit[start], unit[end]), hit: true });
    from = unit[end];
  }
  if (from < snippet.length) parts.push({ text: snippet.slice(from), hit: false });
  return parts;
}

// A document's kind as the core names it: the extension of its file name in lower case.
export function kindOf(path: string): string {
  const name = path.slice(Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\")) + 1);
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

// Lower case without accents: «Città» is found by «citta».
export function fold(text: string): string {
  return text.normalize("NFD").replace(/\p{M}+/gu, "").toLowerCase();
}

// The documents whose name or kind hold every word typed, in any case and with or without
// accents.
export function filterDocuments(documents: DocumentEntry[], typed: string): DocumentEntry[] {
  const words = fold(typed).split(/\s+/).filter(Boolean);
  if (words.length === 0) return documents;
  return documents.filter((d) => {
    const where = fold(`${d.name} ${d.kind}`);
    return words.every((w) => where.includes(w));
  });
}

export type DocumentColumn = "name" | "kind" | "pages" | "passages" | "importedAt" | "status";
export interface DocumentSort {
  column: DocumentColumn;
  descending: boolean;
}

const collator = new Intl.Collator("it", { sensitivity: "base", numeric: true });

// The moment of an import, from SQLite's «YYYY-MM-DD HH:MM:SS» (UTC) or ISO 8601; null when
// it is neither.
export function importedTime(text: string): number | null {
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d)(?::(\d\d)(?:\.\d+)?)?(Z|[+-]\d\d:?\d\d)?$/.exec(text.trim());
  if (!m) return null;
  const iso = `${m[1]}-${m[2]}-${m[3]}T${m[4]}:${m[5]}:${m[6] ?? "00"}${m[7] ?? "Z"}`;
  const time = Date.parse(iso);
  return Number.isNaN(time) ? null : time;
}

// «04/03/2025 11:20» in the machine's time zone; the core's text when it cannot be read.
export function formatImportedAt(text: string): string {
  const time = importedTime(text);
  if (time === null) return text;
  const d = new Date(time);
  const two = (n: number) => String(n).padStart(2, "0");
  return `${two(d.getDate())}/${two(d.getMonth() + 1)}/${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Sorted by one column; an unknown number of pages (a document without pages) goes last in
// both directions, and rows that tie keep the order of their names.
export function sortDocuments(documents: DocumentEntry[], sort: DocumentSort): DocumentEntry[] {
  const sign = sort.descending ? -1 : 1;
  const byName = (a: DocumentEntry, b: DocumentEntry) => collator.compare(a.name, b.name) || a.id - b.id;
  const compare = (a: DocumentEntry, b: DocumentEntry): number => {
    switch (sort.column) {
      case "name":
        return sign * byName(a, b);
      case "kind":
        return sign * collator.compare(a.kind, b.kind) || byName(a, b);
      case "status":
        return sign * collator.compare(a.status, b.status) || byName(a, b);
      case "passages":
        return sign * (a.passages - b.passages) || byName(a, b);
      case "pages":
        if (a.pages === null || b.pages === null) return (a.pages === null ? 1 : 0) - (b.pages === null ? 1 : 0) || byName(a, b);
        return sign * (a.pages - b.pages) || byName(a, b);
      case "importedAt": {
        const ta = importedTime(a.importedAt) ?? 0;
        const tb = importedTime(b.importedAt) ?? 0;
        return sign * (ta - tb) || byName(a, b);
      }
    }
  };
  return [...documents].sort(compare);
}

// A note as the wiki writes it starts with YAML front matter between two «---» lines: it is
// the file's bookkeeping, not its text.
export function withoutFrontMatter(markdown: string): string {
  const m = /^\uFEFF?---\r?\n[\s\S]*?\r?\n---[ \t]*(?:\r?\n|$)/.exec(markdown);
  return m ? markdown.slice(m[0].length) : markdown;
}
