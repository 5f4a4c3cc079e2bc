// What the page makes of the core's "import-progress" events: the share of the work done
// (never shown going back), the files, the page of the current file and, once the pace is
// known, the time left. Pure functions of the events and the clock, so that the rules are
// tested without a browser and the screen only draws what they return.

import { importPercent, notReachedText } from "./format";
import type { ImportProgress } from "./types";

// An event as the page reads it. An older core sends only phase, processed, total and
// currentFile: its work is then the files themselves, and it names no wiki.
export interface ProgressReading {
  wikiId: number | null;
  phase: string;
  filesDone: number;
  filesTotal: number;
  workDone: number;
  workTotal: number;
  currentFile: string;
  currentPage: number | null;
  currentPages: number | null;
  documentCount: number | null;
  chunkCount: number | null;
}

const count = (value: unknown): number | null =>
  typeof value === "number" && Number.isFinite(value) && value >= 0 ? value : null;

export function readProgress(event: ImportProgress): ProgressReading {
  const filesDone = count(event.filesDone) ?? count(event.processed) ?? 0;
  const filesTotal = count(event.filesTotal) ?? count(event.total) ?? 0;
  const workTotal = count(event.workTotal);
  const workDone = count(event.workDone);
  const byWork = workTotal !== null && workDone !== null;
  const wikiId = count(event.wikiId);
  return {
    wikiId: wikiId !== null && Number.isInteger(wikiId) ? wikiId : null,
    phase: event.phase,
    filesDone,
    filesTotal,
    workDone: byWork ? workDone : filesDone,
    workTotal: byWork ? workTotal : filesTotal,
    currentFile: typeof event.currentFile === "string" ? event.currentFile : "",
    currentPage: count(event.currentPage),
    currentPages: count(event.currentPages),
    documentCount: count(event.documentCount),
    chunkCount: count(event.chunkCount),
  };
}

// The time left is shown once the pace means something: after this long of known work or
// this share of it, whichever comes first.
export const STABLE_AFTER_MS = 10_000;
export const STABLE_AFTER_SHARE = 0.05;
// How quickly the estimate of the end follows a new one: half of a change within about
// ten seconds, so that a slow file (a scan read page by page) does not swing it.
const SMOOTHING_MS = 15_000;

export interface ProgressTrack {
  reading: ProgressReading;
  startedAt: number;
  // The furthest share shown so far, as the work done and the total it was a share of: the
  // bar and the percent never go back when a file reveals more work than was counted.
  shown: { done: number; total: number } | null;
  // The first moment the total was known and the work done then; the pace is measured from it.
  base: { at: number; work: number } | null;
  lastAt: number;
  // The smoothed estimate of when the work ends (ms), and the minutes the screen says are
  // left (0: less than one), or null while the pace is not yet known.
  endAt: number | null;
  minutesLeft: number | null;
}

export const SCANNING: ProgressReading = {
  wikiId: null,
  phase: "scanning",
  filesDone: 0,
  filesTotal: 0,
  workDone: 0,
  workTotal: 0,
  currentFile: "",
  currentPage: null,
  currentPages: null,
  documentCount: null,
  chunkCount: null,
};

export function startTrack(now: number, wikiId: number | null = null): ProgressTrack {
  return {
    reading: { ...SCANNING, wikiId },
    startedAt: now,
    shown: null,
    base: null,
    lastAt: now,
    endAt: null,
    minutesLeft: null,
  };
}

export function advanceTrack(track: ProgressTrack, reading: ProgressReading, now: number): ProgressTrack {
  const total = reading.workTotal;
  if (total <= 0) return { ...track, reading, lastAt: now };
  const done = Math.min(Math.max(reading.workDone, 0), total);
  const old = track.shown;
  // done/total against old.done/old.total, by cross products (no rounding of the shares).
  const shown = old === null || done * old.total >= old.done * total ? { done, total } : old;
  const base = track.base ?? { at: now, work: done };
  let endAt = track.endAt;
  let minutesLeft = track.minutesLeft;
  const elapsed = now - base.at;
  const gained = done - base.work;
  // Measured from the first known total, not from the click: a long walk of the folders
  // tells nothing of the pace.
  const stable = elapsed >= STABLE_AFTER_MS || done / total >= STABLE_AFTER_SHARE;
  if (stable && elapsed > 0 && gained > 0) {
    const estimate = now + ((total - done) * elapsed) / gained;
    endAt = endAt === null ? estimate : endAt + (estimate - endAt) * (1 - Math.exp(-(now - track.lastAt) / SMOOTHING_MS));
    minutesLeft = shownMinutes(minutesLeft, Math.max(0, endAt - now) / 60_000);
  }
  return { reading, startedAt: track.startedAt, shown, base, lastAt: now, endAt, minutesLeft };
}

// Whole minutes below an hour, five-minute steps above; the figure shown stays until the
// estimate has moved three quarters of a step away from it, so that an estimate hovering
// between two figures does not make the line flicker.
export function shownMinutes(previous: number | null, minutes: number): number {
  const step = (m: number) => (m >= 60 ? 5 : 1);
  if (previous !== null && Math.abs(minutes - previous) < 0.75 * step(previous)) return previous;
  if (minutes < 0.75) return 0;
  return minutes < 60 ? Math.max(1, Math.round(minutes)) : Math.round(minutes / 5) * 5;
}

export function timeLeftText(minutes: number): string {
  if (minutes <= 0) return "Manca meno di un minuto";
  if (minutes < 60) return minutes === 1 ? "Manca circa 1 minuto" : `Mancano circa ${minutes} minuti`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes % 60;
  const hoursText = hours === 1 ? "1 ora" : `${hours} ore`;
  if (rest === 0) return hours === 1 ? "Manca circa 1 ora" : `Mancano circa ${hoursText}`;
  return `Mancano circa ${hoursText} e ${rest} minuti`;
}

export interface ProgressView {
  label: string;
  value: string;
  bar: { max: number; value: number } | null; // null: no known end yet
  line: string | null;
  timeLeft: string | null;
}

export function progressView(track: ProgressTrack): ProgressView {
  const r = track.reading;
  const indexing = r.phase === "indexing";
  const shown = track.shown;
  let line: string | null = null;
  if (indexing) {
    line = `${r.filesDone} di ${r.filesTotal}`;
    if (r.currentFile !== "") {
      line += ` · ${r.currentFile}`;
      if (r.currentPage !== null && r.currentPages !== null && r.currentPages > 0) {
        line += ` · pagina ${Math.min(r.currentPage, r.currentPages)} di ${r.currentPages}`;
      }
    }
    // The last event names no file; an import that ended early sends it with fewer files
    // handled than found, and the bar stays where it stopped.
    else if (r.filesDone < r.filesTotal) line += ` · ${notReachedText(r.filesTotal - r.filesDone)}`;
  }
  let value = "Preparazione…";
  if (shown !== null) {
    // Halves round up, but 100 % is kept for work that is all done.
    const percent = importPercent(shown.done, shown.total);
    value = `${shown.done < shown.total ? Math.min(percent, 99) : percent}%`;
  }
  return {
    label: indexing ? "Indicizzazione documenti" : "Analisi della cartella",
    value,
    bar: shown && { max: shown.total, value: shown.done },
    line,
    timeLeft: track.minutesLeft === null ? null : timeLeftText(track.minutesLeft),
  };
}
