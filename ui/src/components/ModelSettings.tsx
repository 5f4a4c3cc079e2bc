import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { chatModels, modelLabel } from "../format";
import type { Store, UiState } from "../store";

// The line under the counts that says which model answers, and the panel it opens: the
// model changed, the server checked again at an address and with a token, all without the
// setup's steps. What is chosen here is kept for the next start.
export function ModelSettings({ state, store }: { state: UiState; store: Store }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const toggle = useRef<HTMLButtonElement>(null);
  const online = state.serverStatus.serverReachable;
  const chosen = state.models.find((m) => m.key === state.selectedModel);
  const name = state.selectedModel === "" ? "nessun modello scelto" : (chosen?.displayName ?? state.selectedModel);

  useEffect(() => {
    if (!open) return;
    const away = (event: Event) => {
      const target = event.target as Node | null;
      if (target && (box.current?.contains(target) || toggle.current?.contains(target))) return;
      setOpen(false);
    };
    document.addEventListener("mousedown", away, true);
    return () => document.removeEventListener("mousedown", away, true);
  }, [open]);

  return (
    <div class="model-line">
      <button
        type="button"
        ref={toggle}
        class={`model-chip ${online ? "online" : "offline"}`}
        aria-expanded={open ? "true" : "false"}
        aria-controls="model-settings"
        onClick={() => setOpen(!open)}
      >
        <span class="dot" aria-hidden="true"></span>
        <span class="model-chip-text">
          {online ? "Risponde " : "LM Studio non connesso · "}
          <strong class="model-chip-name">{name}</strong>
        </span>
        <span class="model-chip-caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <SettingsPanel
          state={state}
          store={store}
          box={box}
          onClose={() => {
            setOpen(false);
            toggle.current?.focus();
          }}
        />
      )}
    </div>
  );
}

function SettingsPanel({
  state,
  store,
  box,
  onClose,
}: {
  state: UiState;
  store: Store;
  box: { current: HTMLDivElement | null };
  onClose: () => void;
}) {
  // The address and the token are drafts until «Verifica la connessione»: a half-typed
  // address is never checked nor kept.
  const [endpoint, setEndpoint] = useState(state.endpoint);
  const [token, setToken] = useState(state.token);
  const select = useRef<HTMLSelectElement>(null);
  useLayoutEffect(() => {
    select.current?.focus();
  }, []);
  const models = chatModels(state.models);
  const listed = models.some((m) => m.key === state.selectedModel);
  const reachable = state.serverStatus.serverReachable;
  return (
    <div
      id="model-settings"
      class="settings-popover"
      role="dialog"
      aria-labelledby="model-settings-title"
      ref={box}
      onKeyDown={(e) => {
        if (e.key !== "Escape") return;
        e.preventDefault();
        e.stopPropagation();
        onClose();
      }}
    >
      <div class="settings-head">
        <h2 id="model-settings-title">Modello e connessione</h2>
        <button type="button" class="preview-close" aria-label="Chiudi le impostazioni" onClick={onClose}>
          ×
        </button>
      </div>
      <p class={`settings-status ${reachable ? "ok" : "warning"}`} role="status">
        {reachable ? "LM Studio connesso" : "LM Studio non connesso"} · {state.serverStatus.message}
      </p>
      <label class="field">
        <span>Modello che risponde</span>
        <select
          ref={select}
          value={state.selectedModel}
          onChange={(e) => void store.chooseModel(e.currentTarget.value)}
        >
          {state.selectedModel === "" && <option value="">{reachable ? "Seleziona un modello" : "Avvia prima LM Studio"}</option>}
          {!listed && state.selectedModel !== "" && (
            <option value={state.selectedModel}>{state.selectedModel} · non disponibile ora</option>
          )}
          {models.map((model) => (
            <option key={model.key} value={model.key}>
              {modelLabel(model)}
            </option>
          ))}
        </select>
      </label>
      <form
        class="settings-connection"
        onSubmit={(e) => {
          e.preventDefault();
          void store.checkConnection(endpoint, token);
        }}
      >
        <label class="field">
          <span>Indirizzo locale</span>
          <input
            type="text"
            name="endpoint"
            spellcheck={false}
            autocomplete="off"
            value={endpoint}
            onInput={(e) => setEndpoint(e.currentTarget.value)}
          />
        </label>
        <label class="field">
          <span>Token API (facoltativo)</span>
          <input
            type="password"
            name="token"
            autocomplete="off"
            value={token}
            onInput={(e) => setToken(e.currentTarget.value)}
          />
        </label>
        <TokenNote state={state} />
        <div class="settings-actions">
          <button type="submit" class="secondary" data-action="check-server" disabled={state.busy}>
            {state.busy ? "Verifica in corso…" : "Verifica la connessione"}
          </button>
        </div>
      </form>
    </div>
  );
}

// Where no keyring answers, the token is not written anywhere: the person is told it lasts
// until the application closes.
export function TokenNote({ state }: { state: UiState }) {
  if (state.tokenStore !== "memoria") return null;
  return (
    <p class="token-note" role="note">
      Il portachiavi del sistema non è disponibile: il token resta in memoria solo fino alla chiusura dell’app.
    </p>
  );
}
