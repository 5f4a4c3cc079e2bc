import { describe, expect, it } from "vitest";
import {
  type ProgressTrack,
  advanceTrack,
  progressView,
  readProgress,
  shownMinutes,
  startTrack,
  timeLeftText,
} from "./progress";
import type { ImportProgress } from "./types";

// An event of the new form: files, work, the page of the current file and the counts.
function event(p: Partial<ImportProgress> & { workDone: number; workTotal: number }): ImportProgress {
  return {
    wikiId: 3,
    phase: "indexing",
    processed: p.filesDone ?? 0,
    total: p.filesTotal ?? 10,
    currentFile: "manuale.pdf",
    filesDone: 0,
    filesTotal: 10,
    currentPage: null,
    currentPages: null,
    documentCount: 0,
    chunkCount: 0,
    ...p,
  };
}

// Feeds events at the given seconds after the start and returns every view.
function run(events: [number, ImportProgress][]): { track: ProgressTrack; views: ReturnType<typeof progressView>[] } {
  let track = startTrack(0, 3);
  const views = [progressView(track)];
  for (const [seconds, e] of events) {
    track = advanceTrack(track, readProgress(e), seconds * 1000);
    views.push(progressView(track));
  }
  return { track, views };
}

describe("reading an event", () => {
  it("takes the new keys, and from an older core's event the files as the work", () => {
    expect(readProgress(event({ filesDone: 12, filesTotal: 711, workDone: 5321.5, workTotal: 40210, currentPage: 37, currentPages: 210 }))).toEqual({
      wikiId: 3,
      phase: "indexing",
      filesDone: 12,
      filesTotal: 711,
      workDone: 5321.5,
      workTotal: 40210,
      currentFile: "manuale.pdf",
      currentPage: 37,
      currentPages: 210,
      documentCount: 0,
      chunkCount: 0,
    });
    expect(readProgress({ phase: "indexing", processed: 3, total: 40, currentFile: "relazione.pdf" })).toEqual({
      wikiId: null,
      phase: "indexing",
      filesDone: 3,
      filesTotal: 40,
      workDone: 3,
      workTotal: 40,
      currentFile: "relazione.pdf",
      currentPage: null,
      currentPages: null,
      documentCount: null,
      chunkCount: null,
    });
  });

  it("leaves out what is not a count instead of showing it", () => {
    const odd = readProgress({
      phase: "indexing",
      processed: 2,
      total: 4,
      currentFile: "a.md",
      wikiId: 1.5,
      workDone: Number.NaN,
      workTotal: 100,
      currentPage: -1,
      documentCount: "7" as unknown as number,
    });
    // Without a usable pair of work figures the files are the work.
    expect([odd.wikiId, odd.workDone, odd.workTotal, odd.currentPage, odd.documentCount]).toEqual([null, 2, 4, null, null]);
  });
});

describe("the progress shown", () => {
  it("is the share of the work, not of the files, with the page of the current file", () => {
    const { views } = run([[1, event({ filesDone: 6, filesTotal: 7, workDone: 500, workTotal: 10_000, currentPage: 37, currentPages: 210 })]]);
    // Six small files of seven are 5 % of the work when the seventh is a long manual.
    expect(views[1]).toMatchObject({
      label: "Indicizzazione documenti",
      value: "5%",
      bar: { max: 10_000, value: 500 },
      line: "6 di 7 · manuale.pdf · pagina 37 di 210",
    });
  });

  it("never goes back when a file reveals more work than was counted", () => {
    const { views } = run([
      [1, event({ workDone: 400, workTotal: 1000 })],
      // A PDF's pages turn out to need OCR: the total grows, the share would drop to 20 %.
      [2, event({ workDone: 450, workTotal: 2250 })],
      [3, event({ workDone: 1500, workTotal: 2250 })],
    ]);
    expect(views.map((v) => v.value)).toEqual(["Preparazione…", "40%", "40%", "67%"]);
    expect(views.map((v) => v.bar)).toEqual([null, { max: 1000, value: 400 }, { max: 1000, value: 400 }, { max: 2250, value: 1500 }]);
  });

  it("keeps 100 % for the end and clamps work beyond the total", () => {
    const { views } = run([
      [1, event({ workDone: 995, workTotal: 1000 })],
      [2, event({ workDone: 1200, workTotal: 1000, currentFile: "", filesDone: 10 })],
    ]);
    expect(views.slice(1).map((v) => [v.value, v.bar])).toEqual([
      ["99%", { max: 1000, value: 995 }],
      ["100%", { max: 1000, value: 1000 }],
    ]);
    expect(views[2].line).toBe("10 di 10");
  });

  it("shows the walk of the folders without a share while no total is known", () => {
    const { views } = run([[1, event({ phase: "scanning", workDone: 0, workTotal: 0, currentFile: "" })]]);
    expect(views[1]).toEqual({ label: "Analisi della cartella", value: "Preparazione…", bar: null, line: null, timeLeft: null });
  });
});

describe("the time left", () => {
  it("appears only after ten seconds of known work or 5 % of it, whichever is first", () => {
    // 0.1 % a second: 5 % would take 50 s, so the ten seconds come first.
    const slow = run(
      [2, 5, 11.9, 12, 13].map((s): [number, ImportProgress] => [s, event({ workDone: (s - 2) * 10, workTotal: 10_000 })]),
    );
    expect(slow.views.map((v) => v.timeLeft)).toEqual([
      null,
      null, // the first known total: the pace is measured from here
      null,
      null,
      "Mancano circa 17 minuti", // 10 s for 100 of 10,000: 990 s left
      "Mancano circa 17 minuti",
    ]);
    // 5 % after four seconds of known work.
    const fast = run([
      [1, event({ workDone: 0, workTotal: 1000 })],
      [4, event({ workDone: 40, workTotal: 1000 })],
      [5, event({ workDone: 50, workTotal: 1000 })],
    ]);
    expect(fast.views.map((v) => v.timeLeft)).toEqual([null, null, null, "Manca circa 1 minuto"]);
  });

  it("follows a new estimate smoothly, without jumping between figures", () => {
    // Twenty minutes at a steady pace: 1 unit a second of 3000.
    const steady: [number, ImportProgress][] = [];
    for (let s = 0; s <= 1200; s += 5) steady.push([s, event({ workDone: s, workTotal: 3000 })]);
    const before = run(steady);
    expect(before.views.at(-1)!.timeLeft).toBe("Mancano circa 30 minuti");
    // Then a PDF turns out to need OCR: the total grows by half at once, and the raw
    // estimate jumps from 30 to 55 minutes. Events come five a second, as the core sends them.
    let track = before.track;
    const minutes: number[] = [];
    for (let tenth = 12_002; tenth <= 12_600; tenth += 2) {
      const s = tenth / 10;
      track = advanceTrack(track, readProgress(event({ workDone: s, workTotal: 4500 })), s * 1000);
      minutes.push(Number(/(\d+) minuti/.exec(progressView(track).timeLeft!)![1]));
    }
    // One minute at most from one event to the next, always the same way, and there within
    // a minute.
    for (let i = 1; i < minutes.length; i++) expect(minutes[i] - minutes[i - 1]).toBeGreaterThanOrEqual(0);
    for (let i = 1; i < minutes.length; i++) expect(minutes[i] - minutes[i - 1]).toBeLessThanOrEqual(1);
    expect(minutes[0]).toBeLessThanOrEqual(31);
    expect(minutes.at(-1)).toBeGreaterThanOrEqual(50);
  });

  it("keeps a figure while the estimate hovers around it, and steps by five minutes past an hour", () => {
    const cases: [number | null, number, number][] = [
      [null, 0.5, 0],
      [null, 0.8, 1],
      [null, 12.4, 12],
      [12, 12.7, 12], // hovering between 12 and 13
      [12, 11.3, 12],
      [12, 11.2, 11],
      [12, 12.8, 13],
      [null, 87, 85],
      [85, 88.5, 85],
      [85, 88.8, 90],
      [0, 0.7, 0],
      [0, 1.1, 1],
    ];
    expect(cases.map(([previous, minutes]) => shownMinutes(previous, minutes))).toEqual(cases.map(([, , shown]) => shown));
  });

  it("is said in Italian", () => {
    expect([0, 1, 2, 59, 60, 65, 120, 125].map(timeLeftText)).toEqual([
      "Manca meno di un minuto",
      "Manca circa 1 minuto",
      "Mancano circa 2 minuti",
      "Mancano circa 59 minuti",
      "Manca circa 1 ora",
      "Mancano circa 1 ora e 5 minuti",
      "Mancano circa 2 ore",
      "Mancano circa 2 ore e 5 minuti",
    ]);
  });
});

describe("an older core's events", () => {
  it("show the share of the files, and an import that ended early where it stopped", () => {
    const old = (processed: number, total: number, currentFile = ""): ImportProgress => ({ phase: "indexing", processed, total, currentFile });
    const { views } = run([
      [1, old(3, 40, "relazione.pdf")],
      [2, old(149, 302)],
    ]);
    expect(views[1]).toMatchObject({ value: "8%", bar: { max: 40, value: 3 }, line: "3 di 40 · relazione.pdf" });
    expect(views[2]).toMatchObject({ value: "49%", bar: { max: 302, value: 149 }, line: "149 di 302 · 153 file non raggiunti" });
    expect(run([[1, old(301, 302)]]).views[1].line).toBe("301 di 302 · 1 file non raggiunto");
    expect(run([[1, old(0, 5)]]).views[1]).toMatchObject({ value: "0%", bar: { max: 5, value: 0 }, line: "0 di 5 · 5 file non raggiunti" });
    // A walk that found nothing has no known end.
    expect(run([[1, old(0, 0)]]).views[1]).toMatchObject({ value: "Preparazione…", bar: null, line: "0 di 0" });
  });
});
