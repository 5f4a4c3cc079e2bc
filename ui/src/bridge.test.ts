import { afterEach, describe, expect, it } from "vitest";
import { errorText, hasBridge, invoke, listen, openDialog } from "./bridge";

type Global = { __corvia?: unknown };

afterEach(() => {
  delete (globalThis as Global).__corvia;
});

describe("the page's bridge wrapper", () => {
  it("without the window's bridge: commands and dialogs fail with a text, subscriptions quietly do nothing", async () => {
    expect(hasBridge()).toBe(false);
    await expect(invoke("list_wikis")).rejects.toBe("ponte dei comandi non disponibile");
    await expect(openDialog({ directory: true })).rejects.toBe("finestra di dialogo non disponibile");
    const stop = listen("import-progress", () => {
      throw new Error("never called");
    });
    expect(() => stop()).not.toThrow();
  });

  it("passes name, arguments and answers through, and the core's error string as it arrived", async () => {
    const calls: unknown[] = [];
    (globalThis as Global).__corvia = {
      invoke: (name: string, args: unknown) => {
        calls.push([name, args]);
        return name === "chat_history" ? Promise.reject("Wiki non trovata") : Promise.resolve([{ id: 1 }]);
      },
      openDialog: (options: unknown) => Promise.resolve(options ? ["/a", "/b"] : null),
      listen: (_event: string, handler: (p: unknown) => void) => {
        handler({ phase: "scanning" });
        return () => {};
      },
    };
    expect(await invoke("list_wikis")).toEqual([{ id: 1 }]);
    await expect(invoke("chat_history", { wikiId: 3 })).rejects.toBe("Wiki non trovata");
    expect(calls).toEqual([
      ["list_wikis", {}],
      ["chat_history", { wikiId: 3 }],
    ]);
    expect(await openDialog({ multiple: true })).toEqual(["/a", "/b"]);
    const seen: unknown[] = [];
    listen("import-progress", (p) => seen.push(p));
    expect(seen).toEqual([{ phase: "scanning" }]);
  });

  it("turns every kind of failure into the text shown to the user", () => {
    expect(errorText("Wiki non trovata")).toBe("Wiki non trovata");
    expect(errorText(new Error("risposta non valida dal ponte"))).toBe("risposta non valida dal ponte");
    expect(errorText(42)).toBe("42");
  });
});
