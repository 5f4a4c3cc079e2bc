import { useState } from "preact/hooks";
import { chatModels, formatBytes, machineWord, modelLabel, recommendModel } from "../format";
import type { Store, UiState } from "../store";
import { TokenNote } from "./ModelSettings";

type Props = { state: UiState; store: Store };

const value = (e: Event) => (e.currentTarget as HTMLInputElement | HTMLSelectElement).value;

// "Mac" on macOS, "computer" elsewhere and until the core has said which system it runs on.
const machine = (state: UiState) => machineWord(state.machineKnown ? state.machineInfo.os : null);

export function Welcome({ state, store }: Props) {
  const [understood, setUnderstood] = useState(true);
  return (
    <section class="setup hero" aria-labelledby="hero-title">
      <p class="eyebrow">
        <span aria-hidden="true">✦</span> Benvenuto
      </p>
      <h1 id="hero-title" class="hero-title">
        I tuoi documenti.
        <br />
        <span class="accent">La tua conoscenza.</span>
      </h1>
      <p class="lead">
        Trasforma una cartella di documenti in una Wiki AI privata, navigabile e interrogabile. Tutto resta su questo
        computer.
      </p>
      <ul class="principles">
        <li>
          <span class="principle-number">01</span>
          <strong>Privato per progetto</strong>
          <span>I file non lasciano mai il {machine(state)}.</span>
        </li>
        <li>
          <span class="principle-number">02</span>
          <strong>Risposte verificabili</strong>
          <span>Ogni risposta rimanda alla fonte.</span>
        </li>
        <li>
          <span class="principle-number">03</span>
          <strong>Nessuna telemetria</strong>
          <span>Non raccogliamo dati di utilizzo.</span>
        </li>
      </ul>
      <label class="check">
        <input type="checkbox" checked={understood} onChange={(e) => setUnderstood(e.currentTarget.checked)} />
        <span>Ho compreso che le risposte AI devono essere verificate sulle fonti.</span>
      </label>
      <div class="actions">
        <button type="button" class="primary" onClick={() => store.set({ step: 1 })}>
          Inizia la configurazione <span aria-hidden="true">→</span>
        </button>
      </div>
    </section>
  );
}

function Card(props: { label: string; value: string; line: string; tone?: string }) {
  return (
    <div class={`card${props.tone ? " " + props.tone : ""}`}>
      <span class="card-label">{props.label}</span>
      <strong class="card-value">{props.value}</strong>
      <span class="card-line">{props.line}</span>
    </div>
  );
}

export function SystemCheck({ state, store }: Props) {
  const m = state.machineInfo;
  const s = state.serverStatus;
  return (
    <section class="setup" aria-labelledby="system-title">
      <p class="eyebrow">Passaggio 2 di 4</p>
      <h1 id="system-title">Controllo del sistema</h1>
      <p class="lead">Verifichiamo l’hardware e la connessione locale. Nessun dato viene inviato online.</p>
      <div class="cards">
        <Card label="Computer" value={m.chip} line={`${m.os} ${m.osVersion} · ${m.architecture}`} />
        <Card label="Memoria" value={formatBytes(m.totalMemoryBytes)} line="Memoria totale rilevata" />
        <Card label="Spazio libero" value={formatBytes(m.availableDiskBytes)} line="Per Wiki, indice e modelli" />
        <Card
          label="LM Studio"
          value={s.serverReachable ? "Server disponibile" : "Richiede attenzione"}
          line={s.message}
          tone={s.serverReachable ? "ok" : "warning"}
        />
      </div>
      <details class="advanced">
        <summary>Connessione avanzata</summary>
        <div class="fields two">
          <label class="field">
            <span>Indirizzo locale</span>
            <input
              type="text"
              spellcheck={false}
              autocomplete="off"
              value={state.endpoint}
              onInput={(e) => store.set({ endpoint: value(e) })}
            />
          </label>
          <label class="field">
            <span>Token API (facoltativo)</span>
            <input
              type="password"
              autocomplete="off"
              value={state.token}
              onInput={(e) => store.set({ token: value(e) })}
            />
          </label>
        </div>
        <TokenNote state={state} />
      </details>
      <div class="actions">
        <button type="button" class="secondary" disabled={state.busy} onClick={() => void store.runDiagnostics()}>
          Ripeti controllo
        </button>
        <button type="button" class="primary" onClick={() => store.set({ step: 2 })}>
          Continua <span aria-hidden="true">→</span>
        </button>
      </div>
    </section>
  );
}

export function ModelChoice({ state, store }: Props) {
  const advice = recommendModel(state.machineInfo.totalMemoryBytes, machine(state));
  const reachable = state.serverStatus.serverReachable;
  return (
    <section class="setup" aria-labelledby="model-title">
      <p class="eyebrow">Passaggio 3 di 4</p>
      <h1 id="model-title">Scegli il modello</h1>
      <p class="lead">La raccomandazione considera la memoria disponibile e lascia margine all’indice.</p>
      <div class="recommendation">
        <span class="card-label">Consigliato per questo {machine(state)}</span>
        <strong class="recommendation-title">{advice.primary}</strong>
        <p>{advice.explanation}</p>
        <p class="muted">Alternativa: {advice.alternative}</p>
      </div>
      <label class="field">
        <span>Modelli disponibili in LM Studio</span>
        <select
          value={chatModels(state.models).some((m) => m.key === state.selectedModel) ? state.selectedModel : ""}
          onChange={(e) => store.set({ selectedModel: value(e) })}
        >
          <option value="">{reachable ? "Seleziona un modello" : "Avvia prima LM Studio"}</option>
          {chatModels(state.models).map((model) => (
            <option key={model.key} value={model.key}>
              {modelLabel(model)}
            </option>
          ))}
        </select>
      </label>
      <div class="setting">
        <label class="check">
          <input
            type="checkbox"
            aria-describedby="exact-search-hint"
            checked={state.ranking === "classic"}
            onChange={(e) => store.setRanking(e.currentTarget.checked ? "classic" : "italian")}
          />
          <span>Ricerca esatta (classica)</span>
        </label>
        <p id="exact-search-hint" class="setting-hint">
          Cerca le parole esatte come nelle prime versioni, senza radici italiane né correzioni.
        </p>
      </div>
      {!reachable && (
        <div class="warning-box">
          <strong>LM Studio non è operativo</strong>
          <p>
            Installa o apri LM Studio, abilita il server locale sulla porta 1234 e torna qui per ripetere il controllo.
            Puoi comunque creare e indicizzare la Wiki.
          </p>
        </div>
      )}
      <div class="actions">
        <button type="button" class="secondary" onClick={() => store.set({ step: 1 })}>
          Indietro
        </button>
        <button type="button" class="primary" onClick={() => void store.finishModelStep()}>
          Continua <span aria-hidden="true">→</span>
        </button>
      </div>
    </section>
  );
}

export function CreateWiki({ state, store }: Props) {
  return (
    <section class="setup" aria-labelledby="create-title">
      <p class="eyebrow">Passaggio 4 di 4</p>
      <h1 id="create-title">Crea la tua Wiki</h1>
      <div class="fields">
        <label class="field">
          <span>Nome della Wiki</span>
          <input type="text" value={state.wikiName} onInput={(e) => store.set({ wikiName: value(e) })} />
        </label>
        <label class="field">
          <span>Lingua principale</span>
          <select value={state.wikiLanguage} onChange={(e) => store.set({ wikiLanguage: value(e) })}>
            <option value="Italiano">Italiano</option>
            <option value="English">English</option>
          </select>
        </label>
        <div class="field">
          <label for="storage-folder">Cartella di conservazione</label>
          <div class="folder-row">
            <input
              id="storage-folder"
              type="text"
              readOnly
              placeholder="Scegli una cartella…"
              value={state.storageFolder}
            />
            <button type="button" class="secondary" onClick={() => void store.pickStorageFolder()}>
              Sfoglia
            </button>
          </div>
        </div>
      </div>
      <p class="hint">
        Verranno create le cartelle sources, entities, concepts e synthesis. I documenti originali non saranno modificati.
      </p>
      <div class="actions">
        <button type="button" class="secondary" onClick={() => store.set({ step: 2 })}>
          Indietro
        </button>
        <button type="button" class="primary" disabled={state.busy} onClick={() => void store.submitNewWiki()}>
          Crea Wiki <span aria-hidden="true">→</span>
        </button>
      </div>
    </section>
  );
}
