// The conversation's own rules: turn ids and time stamps, the history sent with a question,
// and the copy of each wiki's conversation kept in the browser's local storage.

import type { ChatAnswer, ChatTurn } from "./types";

export const CHAT_KEY_PREFIX = "corvia-wiki-ai:chat:";

export function chatKey(wikiId: number): string {
  return CHAT_KEY_PREFIX + String(wikiId);
}

// "<milliseconds>-<base-36 digits of a random fraction>": unique enough for one person's
// questions, and sortable by time at a glance.
export function makeTurnId(nowMs: number, random: number): string {
  const digits = random.toString(36);
  const point = digits.indexOf(".");
  return `${nowMs}-${point < 0 ? "" : digits.slice(point + 1)}`;
}

export function makeCreatedAt(nowMs: number): string {
  return new Date(nowMs).toISOString();
}

export function isAnswered(turn: ChatTurn): boolean {
  return turn.answer !== null && turn.answer !== undefined;
}

// The recent conversation the model sees: the last three answered turns, oldest first.
// Pending and failed turns carry nothing the model could use.
export function recentHistory(turns: ChatTurn[]): ChatTurn[] {
  return turns.filter(isAnswered).slice(-3);
}

// The list with the answer or the error set on the turn with `id`; null when the list no
// longer holds that turn (the conversation of another wiki is shown meanwhile).
export function settleTurn(
  turns: ChatTurn[],
  id: string,
  outcome: { answer: ChatAnswer } | { error: string; stopped?: boolean },
): ChatTurn[] | null {
  const at = turns.findIndex((t) => t.id === id);
  if (at < 0) return null;
  const next = turns.slice();
  next[at] = { ...turns[at], ...outcome };
  return next;
}

// Just what the page needs of window.localStorage, so that tests can hand in their own.
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export type LocalCopy =
  | { kind: "none" }
  | { kind: "unreadable" } // present, but not a list of turns (or storage refused to read)
  | { kind: "list"; turns: ChatTurn[] };

function looksLikeTurn(value: unknown): value is ChatTurn {
  if (value === null || typeof value !== "object") return false;
  const t = value as Record<string, unknown>;
  return typeof t.id === "string" && typeof t.question === "string" && typeof t.createdAt === "string";
}

export function readLocalCopy(storage: KeyValueStorage | null, wikiId: number): LocalCopy {
  if (!storage) return { kind: "none" };
  let text: string | null;
  try {
    text = storage.getItem(chatKey(wikiId));
  } catch {
    return { kind: "unreadable" };
  }
  if (text === null) return { kind: "none" };
  try {
    const parsed: unknown = JSON.parse(text);
    if (!Array.isArray(parsed) || !parsed.every(looksLikeTurn)) return { kind: "unreadable" };
    return { kind: "list", turns: parsed };
  } catch {
    return { kind: "unreadable" };
  }
}

// Writing may fail (storage full or disabled); the conversation on screen and in the core
// does not depend on it, so a failed write is let go.
export function writeLocalCopy(storage: KeyValueStorage | null, wikiId: number, turns: ChatTurn[]): void {
  try {
    storage?.setItem(chatKey(wikiId), JSON.stringify(turns));
  } catch {
    // nothing to do: the copy is a convenience, the core holds the answered turns
  }
}

export function removeLocalCopy(storage: KeyValueStorage | null, wikiId: number): void {
  try {
    storage?.removeItem(chatKey(wikiId));
  } catch {
    // as above
  }
}

// `kept` followed by the turns of `shown` that it does not hold already (by id).
export function mergeTurns(kept: ChatTurn[], shown: ChatTurn[]): ChatTurn[] {
  const ids = new Set(kept.map((t) => t.id));
  return [...kept, ...shown.filter((t) => !ids.has(t.id))];
}

// Runs `job` once the next frame is on screen (the task after the frame's callbacks), or
// after `fallbackMs` when no frame comes: a hidden window draws none, and the job must
// still run.
export function afterNextFrame(
  job: () => void,
  frame: (callback: () => void) => unknown = (callback) => requestAnimationFrame(callback),
  fallbackMs = 500,
): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    clearTimeout(fallback);
    job();
  };
  const fallback = setTimeout(run, fallbackMs);
  frame(() => setTimeout(run, 0));
}
