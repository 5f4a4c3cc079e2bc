import { describe, expect, it } from "vitest";
import { createCommands } from "./commands";

describe("the command wrapper", () => {
  it("sends each command under its name with exactly its argument keys", async () => {
    const calls: [string, unknown][] = [];
    const api = createCommands(async (name, args) => {
      calls.push([name, args]);
      return null;
    });
    const turn = { id: "1-a", question: "q", createdAt: "2025-01-31T09:15:02.123Z" };
    await api.systemInfo();
    await api.lmStatus("http://127.0.0.1:1234", "segreto");
    await api.listModels("http://127.0.0.1:1234", "");
    await api.createWiki("Nome", "Italiano", "/tmp/w");
    await api.latestWiki();
    await api.listWikis();
    await api.chatHistory(7);
    await api.syncChatHistory(7, [turn]);
    await api.clearChatHistory(7);
    await api.importDocuments(7, ["/a", "/b"]);
    await api.cancelImport(7);
    await api.ask({
      wikiId: 7,
      question: "Chi?",
      model: "qwen3-8b",
      endpoint: "http://127.0.0.1:1234",
      token: "",
      history: [turn],
      turnId: "2-b",
      createdAt: "2025-01-31T09:16:00.000Z",
      ranking: "classic",
    });
    await api.openSource("/d/Bilancio.pdf");
    expect(calls).toEqual([
      ["system_info", undefined],
      ["lm_status", { endpoint: "http://127.0.0.1:1234", token: "segreto" }],
      ["list_models", { endpoint: "http://127.0.0.1:1234", token: null }],
      ["create_wiki", { name: "Nome", language: "Italiano", rootPath: "/tmp/w" }],
      ["latest_wiki", undefined],
      ["list_wikis", undefined],
      ["chat_history", { wikiId: 7 }],
      ["sync_chat_history", { wikiId: 7, turns: [turn] }],
      ["clear_chat_history", { wikiId: 7 }],
      ["import_documents", { wikiId: 7, paths: ["/a", "/b"] }],
      ["cancel_import", { wikiId: 7 }],
      [
        "ask_wiki",
        {
          wikiId: 7,
          question: "Chi?",
          model: "qwen3-8b",
          endpoint: "http://127.0.0.1:1234",
          token: null,
          history: [turn],
          turnId: "2-b",
          createdAt: "2025-01-31T09:16:00.000Z",
          ranking: "classic",
        },
      ],
      ["open_source", { path: "/d/Bilancio.pdf" }],
    ]);
    // Key order travels too (the core ignores it, a reader of a trace does not).
    expect(Object.keys(calls[11][1] as object)).toEqual([
      "wikiId",
      "question",
      "model",
      "endpoint",
      "token",
      "history",
      "turnId",
      "createdAt",
      "ranking",
    ]);
  });

  it("passes the core's answer and its error message through unchanged", async () => {
    const api = createCommands(async (name) => {
      if (name === "chat_history") throw "Wiki non trovata";
      return [{ id: 1 }];
    });
    await expect(api.listWikis()).resolves.toEqual([{ id: 1 }]);
    await expect(api.chatHistory(3)).rejects.toBe("Wiki non trovata");
  });

  it("sends a token of spaces as typed: only an empty field means no token", async () => {
    const seen: unknown[] = [];
    const api = createCommands(async (_name, args) => {
      seen.push(args?.token);
      return null;
    });
    await api.lmStatus("http://127.0.0.1:1234", " ");
    expect(seen).toEqual([" "]);
  });
});

describe("the commands of the tabs and the preview", () => {
  it("send their arguments under the keys the core reads", async () => {
    const calls: [string, unknown][] = [];
    const api = createCommands(async (name, args) => {
      calls.push([name, args]);
      return null;
    });
    await api.searchPassages(3, "canone", 20, 20);
    await api.listDocuments(3);
    await api.readNote(3, 12);
    await api.wikiIndex(3);
    await api.previewPassage(3, 901);
    await api.previewCitation(3, "/d/Bilancio.pdf", null, "utile netto");
    await api.previewPage(3, 12, 150, null);
    await api.showInFolder("/d/Bilancio.pdf");
    expect(calls).toEqual([
      ["search_passages", { wikiId: 3, query: "canone", offset: 20, limit: 20 }],
      ["list_documents", { wikiId: 3 }],
      ["read_note", { wikiId: 3, documentId: 12 }],
      ["wiki_index", { wikiId: 3 }],
      ["preview_passage", { wikiId: 3, chunkId: 901 }],
      ["preview_citation", { wikiId: 3, documentPath: "/d/Bilancio.pdf", page: null, excerpt: "utile netto" }],
      ["preview_page", { wikiId: 3, documentId: 12, page: 150, chunkId: null }],
      ["show_in_folder", { path: "/d/Bilancio.pdf" }],
    ]);
  });
});

describe("the commands of sync, management, settings and stopping", () => {
  it("send their arguments under the keys the core reads", async () => {
    const calls: [string, unknown][] = [];
    const api = createCommands(async (name, args) => {
      calls.push([name, args]);
      return null;
    });
    await api.syncWiki(4);
    await api.watchWiki(4);
    await api.watchWiki(null);
    await api.removeDocument(4, 31);
    await api.rereadDocument(4, 31);
    await api.renameWiki(4, "Archivio 2025");
    await api.deleteWiki(4, false);
    await api.deleteWiki(4, true);
    await api.loadSettings();
    await api.saveSettings("http://127.0.0.1:1234", "qwen3-8b", "segreto");
    await api.saveSettings("http://127.0.0.1:1234", null, "");
    await api.cancelAnswer("1738314902123-i");
    await api.saveChatTranscript(4);
    expect(calls).toEqual([
      ["sync_wiki", { wikiId: 4 }],
      ["watch_wiki", { wikiId: 4 }],
      ["watch_wiki", { wikiId: null }],
      ["remove_document", { wikiId: 4, documentId: 31 }],
      ["reread_document", { wikiId: 4, documentId: 31 }],
      ["rename_wiki", { wikiId: 4, name: "Archivio 2025" }],
      ["delete_wiki", { wikiId: 4, files: false }],
      ["delete_wiki", { wikiId: 4, files: true }],
      ["load_settings", {}],
      ["save_settings", { endpoint: "http://127.0.0.1:1234", model: "qwen3-8b", token: "segreto" }],
      // No model chosen and no token: both travel as null.
      ["save_settings", { endpoint: "http://127.0.0.1:1234", model: null, token: null }],
      ["cancel_answer", { turnId: "1738314902123-i" }],
      ["save_chat_transcript", { wikiId: 4 }],
    ]);
  });
});
