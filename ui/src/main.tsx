import { render } from "preact";
import { useEffect, useState } from "preact/hooks";
import { errorText, hasBridge, invoke, listen, openDialog } from "./bridge";
import "./style.css";

interface WikiSummary {
  id: number;
  name: string;
  language: string;
  rootPath: string;
  documentCount: number;
  chunkCount: number;
}

interface SystemInfo {
  chip: string;
  os: string;
  osVersion: string;
}

interface EventEntry {
  event: string;
  payload: unknown;
}

// A first page that exercises the window's bridge: start-up commands, events, the open
// dialog, clicks and typing. The full interface replaces it.
function App() {
  const [system, setSystem] = useState<SystemInfo | null>(null);
  const [wikis, setWikis] = useState<WikiSummary[]>([]);
  const [latest, setLatest] = useState<WikiSummary | null>(null);
  const [name, setName] = useState("La mia Wiki");
  const [folder, setFolder] = useState("");
  const [events, setEvents] = useState<EventEntry[]>([]);
  const [notice, setNotice] = useState("");
  const [ready, setReady] = useState(false);
  const bridge = hasBridge();

  useEffect(() => {
    const record = (event: string) => (payload: unknown) =>
      setEvents((list) => [...list.slice(-49), { event, payload }]);
    const stops = [listen("import-progress", record("import-progress")), listen("chat-progress", record("chat-progress"))];
    if (bridge) {
      Promise.all([invoke<WikiSummary | null>("latest_wiki"), invoke<WikiSummary[]>("list_wikis")])
        .then(([found, list]) => {
          setLatest(found);
          setWikis(list);
        })
        .catch((e) => setNotice("Ripristino della Wiki non riuscito: " + errorText(e)))
        .finally(() => setReady(true));
      invoke<SystemInfo>("system_info")
        .then(setSystem)
        .catch((e) => setNotice("Diagnostica non disponibile: " + errorText(e)));
    } else {
      setNotice("Anteprima interfaccia: apri l’app desktop per la diagnostica completa");
      setReady(true);
    }
    return () => stops.forEach((stop) => stop());
  }, []);

  const pickFolder = async () => {
    try {
      const chosen = await openDialog({ directory: true, multiple: false, title: "Dove salvare la Wiki" });
      if (typeof chosen === "string") setFolder(chosen);
    } catch (e) {
      setNotice(errorText(e));
    }
  };

  const create = async () => {
    if (!name.trim() || !folder) {
      setNotice("Inserisci un nome e scegli una cartella di conservazione.");
      return;
    }
    try {
      const wiki = await invoke<WikiSummary>("create_wiki", { name: name.trim(), language: "Italiano", rootPath: folder });
      setLatest(wiki);
      setWikis(await invoke<WikiSummary[]>("list_wikis"));
      setNotice("Wiki creata. Ora puoi importare le prime fonti.");
    } catch (e) {
      setNotice("Creazione non riuscita: " + errorText(e));
    }
  };

  return (
    <main class="shell" data-ready={ready ? "1" : "0"}>
      <h1>Corvia Wiki AI</h1>
      <p id="system">{system ? `${system.chip} · ${system.os} ${system.osVersion}` : "Verifica in corso…"}</p>
      <p id="latest">{latest ? `Wiki attiva: ${latest.name}` : "Nessuna Wiki attiva"}</p>
      <section class="form">
        <label>
          Nome della Wiki
          <input id="wiki-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Cartella di conservazione
          <input id="storage-folder" readOnly placeholder="Scegli una cartella…" value={folder} />
        </label>
        <button id="pick-folder" type="button" onClick={pickFolder}>
          Sfoglia
        </button>
        <button id="create-wiki" type="button" onClick={create}>
          Crea Wiki →
        </button>
      </section>
      <h2>Le mie Wiki</h2>
      <ul id="wikis">
        {wikis.map((w) => (
          <li key={w.id} data-id={w.id}>
            {w.name} · {w.documentCount} documenti
          </li>
        ))}
      </ul>
      <h2>Eventi</h2>
      <ol id="events">
        {events.map((e, i) => (
          <li key={i} data-event={e.event}>
            {e.event}: {JSON.stringify(e.payload)}
          </li>
        ))}
      </ol>
      {notice && (
        <div id="notice" role="status">
          {notice}
          <button type="button" aria-label="Chiudi" onClick={() => setNotice("")}>
            ×
          </button>
        </div>
      )}
    </main>
  );
}

render(<App />, document.getElementById("app")!);
