import { describe, expect, it, vi } from "vitest";
import {
  type KeyValueStorage,
  afterNextFrame,
  chatKey,
  makeCreatedAt,
  makeTurnId,
  mergeTurns,
  readLocalCopy,
  recentHistory,
  settleTurn,
} from "./chat";
import { MemoryStorage } from "./testing";
import type { ChatAnswer, ChatTurn } from "./types";

const answer = (text: string): ChatAnswer => ({ answer: text, citations: [], insufficientSources: false });
const answered = (id: string): ChatTurn => ({ id, question: "q" + id, answer: answer("a" + id), createdAt: "t" + id });
const failed = (id: string): ChatTurn => ({ id, question: "q" + id, error: "Risposta non disponibile: x", createdAt: "t" + id });
const pending = (id: string): ChatTurn => ({ id, question: "q" + id, createdAt: "t" + id });

describe("turn id and time stamp", () => {
  it("joins the milliseconds and the random fraction's base-36 digits", () => {
    expect(makeTurnId(1738314902123, 0.5)).toBe("1738314902123-i");
    expect(makeTurnId(1738314902123, 0.123)).toBe("1738314902123-" + (0.123).toString(36).slice(2));
    expect(makeTurnId(5, 0)).toBe("5-");
  });

  it("stamps ISO 8601 UTC with milliseconds and Z", () => {
    expect(makeCreatedAt(Date.UTC(2025, 0, 31, 9, 15, 2, 123))).toBe("2025-01-31T09:15:02.123Z");
    expect(makeCreatedAt(Date.UTC(2025, 0, 31, 9, 15, 2, 0))).toBe("2025-01-31T09:15:02.000Z");
  });
});

describe("the history sent with a question", () => {
  it.each([
    ["nothing before the first question", [], []],
    ["fewer than three", [answered("1"), answered("2")], ["1", "2"]],
    ["the last three of five", ["1", "2", "3", "4", "5"].map(answered), ["3", "4", "5"]],
    [
      "a failed and a pending turn skipped, the next older answer takes the place",
      [answered("1"), answered("2"), answered("3"), failed("4"), answered("5"), pending("6")],
      ["2", "3", "5"],
    ],
  ])("%s", (_name, turns, ids) => {
    expect(recentHistory(turns as ChatTurn[]).map((t) => t.id)).toEqual(ids);
  });

  it("treats a turn from the core with null answer as unanswered", () => {
    const fromCore: ChatTurn = { id: "9", question: "q", answer: null, error: null, createdAt: "t" };
    expect(recentHistory([answered("1"), fromCore])).toEqual([answered("1")]);
  });
});

describe("settling a turn", () => {
  it("sets the outcome on the turn with that id only, and says when the turn is gone", () => {
    const turns = [answered("1"), pending("2")];
    const next = settleTurn(turns, "2", { answer: answer("ok") });
    expect(next?.[1].answer?.answer).toBe("ok");
    expect(next?.[0]).toBe(turns[0]);
    expect(turns[1].answer).toBeUndefined();
    expect(settleTurn(turns, "2", { error: "e" })?.[1].error).toBe("e");
    expect(settleTurn([answered("7")], "2", { error: "e" })).toBeNull();
  });
});

describe("the local copy", () => {
  it("is read under corvia-wiki-ai:chat:<id> and tells a missing copy from a damaged one", () => {
    const storage = new MemoryStorage();
    expect(chatKey(12)).toBe("corvia-wiki-ai:chat:12");
    expect(readLocalCopy(storage, 12)).toEqual({ kind: "none" });
    expect(readLocalCopy(null, 12)).toEqual({ kind: "none" });
    storage.setItem("corvia-wiki-ai:chat:12", JSON.stringify([answered("1"), failed("2")]));
    expect(readLocalCopy(storage, 12)).toEqual({ kind: "list", turns: [answered("1"), failed("2")] });
    for (const damaged of ["{not json", "{}", "[1,2]", '[{"id":"1"}]', "null"]) {
      storage.setItem("corvia-wiki-ai:chat:12", damaged);
      expect(readLocalCopy(storage, 12)).toEqual({ kind: "unreadable" });
    }
    const refusing: KeyValueStorage = {
      getItem: () => {
        throw new Error("SecurityError");
      },
      setItem: () => {},
      removeItem: () => {},
    };
    expect(readLocalCopy(refusing, 12)).toEqual({ kind: "unreadable" });
  });

  it("merges what was kept with the turns shown since, without repeating a turn", () => {
    const kept = [answered("1"), failed("2")];
    expect(mergeTurns(kept, [pending("3")]).map((t) => t.id)).toEqual(["1", "2", "3"]);
    expect(mergeTurns(kept, [answered("2"), answered("3")]).map((t) => t.id)).toEqual(["1", "2", "3"]);
  });
});

describe("afterNextFrame", () => {
  it("runs the job once: in the task after the frame, or after the wait when no frame comes", () => {
    vi.useFakeTimers();
    try {
      const frames: (() => void)[] = [];
      let runs = 0;
      afterNextFrame(() => runs++, (callback) => frames.push(callback), 500);
      expect(runs).toBe(0);
      frames.forEach((frame) => frame());
      expect(runs).toBe(0); // not inside the frame's own callbacks
      vi.advanceTimersByTime(0);
      expect(runs).toBe(1);
      vi.advanceTimersByTime(1000);
      expect(runs).toBe(1);

      // A hidden window draws no frame; the job still runs, and a late frame adds nothing.
      const late: (() => void)[] = [];
      afterNextFrame(() => runs++, (callback) => late.push(callback), 500);
      vi.advanceTimersByTime(499);
      expect(runs).toBe(1);
      vi.advanceTimersByTime(1);
      expect(runs).toBe(2);
      late.forEach((frame) => frame());
      vi.advanceTimersByTime(10);
      expect(runs).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });
});
