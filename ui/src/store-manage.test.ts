// The store's rules for what the person manages: the order of the settings' saves, a stop
// that races the question, replies that come late (the library's counts, a removal), and what
// start-up does with settings it cannot read.
import { describe, expect, it } from "vitest";
import { chatKey } from "./chat";
import { Store } from "./store";
import {
  ANSWER,
  MemoryStorage,
  ONLINE,
  RESULT,
  TEXT_PREVIEW,
  answered,
  deferred,
  documentEntry,
  fakeCommands,
  model,
  settle,
  wiki,
} from "./testing";
import type { ChatAnswer, ImportResult, WikiSummary } from "./types";

type Answers = Parameters<typeof fakeCommands>[0];

async function inWiki(answers: Answers = {}, storage = new MemoryStorage()) {
  const fake = fakeCommands({ listWikis: () => [wiki(1), wiki(2)], ...answers });
  const store = new Store({ commands: fake.commands, storage, openDialog: async () => null });
  store.set({ selectedModel: "qwen3-8b", wikis: [wiki(1), wiki(2)] });
  store.selectWiki(wiki(1));
  await settle();
  fake.calls.length = 0;
  const argsOf = (name: string) => fake.calls.filter((c) => c.name === name).map((c) => c.args);
  return { store, argsOf, ...fake };
}

describe("stopping an answer against the question's own pace", () => {
  it("a question stopped while the conversation's copy is moved into the core is never sent", async () => {
    const storage = new MemoryStorage();
    storage.setItem(chatKey(1), JSON.stringify([answered("1")]));
    const moving = deferred<null>();
    let moves = 0;
    const { store, argsOf } = await inWiki(
      {
        // The first move fails (the copy stays to move), the one before the question waits.
        syncChatHistory: () => (++moves === 1 ? Promise.reject("database non disponibile") : moving.promise),
      },
      storage,
    );
    store.setDraft("Quanto costa?");
    const sending = store.sendQuestion();
    await settle();
    const turnId = store.state.askingTurnId!;
    await store.stopAnswer();
    expect(argsOf("cancelAnswer")).toEqual([[turnId]]);
    moving.resolve(null);
    await sending;
    expect(argsOf("ask")).toEqual([]);
    const turn = store.state.turns.find((t) => t.id === turnId)!;
    expect([turn.stopped, turn.error, turn.answer ?? null]).toEqual([true, "Risposta interrotta.", null]);
    expect([store.state.asking, store.state.busy, store.state.askingTurnId]).toEqual([false, false, null]);
  });

  it("a stop that found nothing running leaves the answer on its way to be shown", async () => {
    const asking = deferred<ChatAnswer>();
    const { store } = await inWiki({ ask: () => asking.promise, cancelAnswer: () => false });
    store.setDraft("Quanto costa?");
    const sending = store.sendQuestion();
    await settle();
    await store.stopAnswer();
    expect(store.state.stoppingAnswer).toBe(true);
    asking.resolve(ANSWER);
    await sending;
    expect(store.state.turns.at(-1)!.answer).toEqual(ANSWER);
    expect(store.state.turns.at(-1)!.stopped).toBeUndefined();
    expect(store.state.stoppingAnswer).toBe(false);
  });

  it("a failure that is not the stop stays a failure, with its notice", async () => {
    const { store } = await inWiki({ ask: () => Promise.reject("provider AI: LM Studio non risponde") });
    store.setDraft("Quanto costa?");
    await store.sendQuestion();
    const turn = store.state.turns.at(-1)!;
    expect([turn.stopped, turn.error]).toEqual([undefined, "Risposta non disponibile: provider AI: LM Studio non risponde"]);
    expect(store.state.notice).toBe("Risposta non disponibile: provider AI: LM Studio non risponde");
  });
});

describe("the settings' saves", () => {
  it("go one after the other, the last one writing the last choice", async () => {
    const first = deferred<{ tokenStore: "keyring" }>();
    const seen: unknown[][] = [];
    let open = 0;
    let overlapped = false;
    const { store } = await inWiki({
      saveSettings: async (...args) => {
        seen.push(args);
        open += 1;
        if (open > 1) overlapped = true;
        try {
          return seen.length === 1 ? await first.promise : { tokenStore: "memoria" as const };
        } finally {
          open -= 1;
        }
      },
    });
    const a = store.chooseModel("gemma");
    await settle();
    // The second choice waits for the first save to end.
    const b = store.chooseModel("llama");
    await settle();
    expect(seen).toEqual([["http://127.0.0.1:1234", "gemma", ""]]);
    first.resolve({ tokenStore: "keyring" });
    await Promise.all([a, b]);
    expect(seen).toEqual([
      ["http://127.0.0.1:1234", "gemma", ""],
      ["http://127.0.0.1:1234", "llama", ""],
    ]);
    expect(overlapped).toBe(false);
    expect(store.state.tokenStore).toBe("memoria");
  });

  it("say when they fail; the choice holds until the page closes", async () => {
    const { store } = await inWiki({ saveSettings: () => Promise.reject("cartella dei dati non scrivibile") });
    await store.chooseModel("gemma");
    expect(store.state.selectedModel).toBe("gemma");
    expect(store.state.notice).toBe("Impostazioni non salvate: cartella dei dati non scrivibile");
  });

  it("an empty address checked from the workspace is the default one", async () => {
    const { store, argsOf } = await inWiki({ lmStatus: () => ONLINE, listModels: () => [model("qwen3-8b")] });
    await store.checkConnection("   ", "");
    expect(argsOf("lmStatus")).toEqual([["http://127.0.0.1:1234", ""]]);
    expect(argsOf("saveSettings")).toEqual([["http://127.0.0.1:1234", "qwen3-8b", ""]]);
  });
});

describe("start-up with settings", () => {
  it("says when the saved settings cannot be read, and checks with the defaults", async () => {
    const fake = fakeCommands({ loadSettings: () => Promise.reject("settings.json non leggibile"), latestWiki: () => wiki(1) });
    const store = new Store({ commands: fake.commands, storage: new MemoryStorage(), openDialog: async () => null });
    store.start();
    await settle();
    expect(store.state.notice).toBe("Impostazioni salvate non disponibili: settings.json non leggibile");
    expect(fake.calls.filter((c) => c.name === "lmStatus").map((c) => c.args)).toEqual([["http://127.0.0.1:1234", ""]]);
    expect(store.state.step).toBe(4);
  });

  it("does not leave the step the person moved to while the check ran", async () => {
    const status = deferred<typeof ONLINE>();
    const fake = fakeCommands({
      loadSettings: () => ({ endpoint: "http://127.0.0.1:1234", model: "qwen3-8b", token: null, tokenStore: "keyring" }),
      lmStatus: () => status.promise,
      listModels: () => [model("qwen3-8b")],
    });
    const store = new Store({ commands: fake.commands, storage: new MemoryStorage(), openDialog: async () => null });
    store.start();
    await settle();
    store.set({ step: 1 });
    status.resolve(ONLINE);
    await settle();
    expect(store.state.step).toBe(1);
  });
});

describe("late replies", () => {
  it("the library's counts: an older list that answers last is dropped", async () => {
    const lists: ReturnType<typeof deferred<WikiSummary[]>>[] = [];
    const { store } = await inWiki({
      listWikis: () => {
        const reply = deferred<WikiSummary[]>();
        lists.push(reply);
        return reply.promise;
      },
    });
    store.onSyncReport({ wikiId: 1, report: { ...RESULT, removed: 1 } });
    store.onSyncReport({ wikiId: 1, report: { ...RESULT, removed: 1 } });
    expect(lists).toHaveLength(2);
    lists[1].resolve([{ ...wiki(1), documentCount: 0, chunkCount: 0 }, wiki(2)]);
    await settle();
    lists[0].resolve([{ ...wiki(1), documentCount: 1, chunkCount: 5 }, wiki(2)]);
    await settle();
    expect([store.state.activeWiki!.documentCount, store.state.wikis[0].documentCount]).toEqual([0, 0]);
  });

  it("a removed document leaves the preview and the note that showed it, not another's", async () => {
    const documents = [documentEntry(5, "nota.md"), documentEntry(6, "altro.md")];
    const { store } = await inWiki({
      listDocuments: () => ({ documents }),
      readNote: () => ({ name: "nota.md", path: "/d/nota.md", markdown: "# Nota" }),
      previewPassage: () => TEXT_PREVIEW,
    });
    store.setTab("wiki");
    await settle();
    await store.openNote(documents[0]);
    await store.previewPassage(100, "nota.md");
    store.askRemoveDocument(documents[1]);
    await store.confirmRemoveDocument();
    expect(store.state.library.note?.document.id).toBe(5);
    expect(store.state.preview).not.toBeNull();
    store.askRemoveDocument(documents[0]);
    await store.confirmRemoveDocument();
    expect(store.state.library.note).toBeNull();
    expect(store.state.preview).toBeNull();
  });

  it("a wiki whose import runs cannot be removed until it ends", async () => {
    const running = deferred<ImportResult>();
    const { store, argsOf } = await inWiki({ importDocuments: () => running.promise });
    void store.importPaths(["/d/a.md"]);
    store.askDeleteWiki(wiki(1));
    expect(store.state.dialog).toBeNull();
    expect(store.state.notice).toBe("Attendi la fine dell’importazione in «Wiki 1» prima di rimuoverla.");
    // Another wiki may go meanwhile.
    store.askDeleteWiki(wiki(2));
    await store.confirmDeleteWiki();
    expect(argsOf("deleteWiki")).toEqual([[2, false]]);
    expect(store.state.wikis.map((w) => w.id)).toEqual([1]);
    running.resolve(RESULT);
  });

  it("an import that ends after its wiki was renamed names it by its new name", async () => {
    const running = deferred<ImportResult>();
    const { store } = await inWiki({ importDocuments: () => running.promise });
    const importing = store.importPaths(["/d/a.md"]);
    await store.renameWiki(1, "Contratti");
    store.selectWiki(wiki(2));
    running.resolve({ ...RESULT, imported: 1, chunks: 2 });
    await importing;
    expect(store.state.notice).toBe("Wiki «Contratti»: 1 documenti importati, 2 passaggi indicizzati.");
  });
});
