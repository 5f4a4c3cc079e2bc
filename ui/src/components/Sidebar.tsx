import { useEffect, useState } from "preact/hooks";
import { type ProgressTrack, progressView } from "../progress";
import { STEP_LABELS, type Step, type Store, type UiState } from "../store";

function StepList({ state, store }: { state: UiState; store: Store }) {
  return (
    <ol class="steps">
      {STEP_LABELS.map((label, index) => {
        const done = index < state.step;
        const active = index === state.step;
        return (
          <li key={label}>
            <button
              type="button"
              class={`step${active ? " active" : ""}${done ? " done" : ""}`}
              aria-current={active ? "step" : undefined}
              onClick={() => store.goToStep(index as Step)}
            >
              <span class="step-marker" aria-hidden="true">
                {done ? "✓" : String(index + 1)}
              </span>
              <span class="step-label">{label}</span>
            </button>
          </li>
        );
      })}
    </ol>
  );
}

function FolderIcon() {
  return (
    <svg class="folder-icon" viewBox="0 0 20 20" aria-hidden="true" focusable="false">
      <path d="M2.5 5.5a2 2 0 0 1 2-2h3.3l1.8 2h5.9a2 2 0 0 1 2 2v7a2 2 0 0 1-2 2h-11a2 2 0 0 1-2-2z" />
    </svg>
  );
}

// The mark of a wiki whose import runs: its share in words beside the count and as a thin
// bar, drawn again only with the import's events (no animation).
function importMark(track: ProgressTrack) {
  const view = progressView(track);
  const share = view.bar ? view.bar.value / view.bar.max : 0;
  return {
    text: view.bar ? ` · importazione ${view.value}` : " · importazione…",
    bar: (
      <span class="wiki-entry-import" aria-hidden="true">
        <span class="wiki-entry-import-fill" style={{ transform: `scaleX(${share})` }}></span>
      </span>
    ),
  };
}

function WikiLibrary({ state, store }: { state: UiState; store: Store }) {
  if (state.wikis.length === 0) return null;
  return (
    <nav class="wiki-library" aria-labelledby="library-title">
      <h2 id="library-title" class="sidebar-heading">
        Le mie Wiki
      </h2>
      <ul>
        {state.wikis.map((wiki) => {
          const active = state.step === 4 && state.activeWiki?.id === wiki.id;
          const entry = state.imports[wiki.id];
          const mark = entry?.running ? importMark(entry.track) : null;
          return (
            <li key={wiki.id}>
              <button
                type="button"
                class={`wiki-entry${active ? " active" : ""}`}
                aria-current={active ? "true" : undefined}
                onClick={() => store.selectWiki(wiki)}
              >
                <FolderIcon />
                <span class="wiki-entry-text">
                  <span class="wiki-entry-name">{wiki.name}</span>
                  <span class="wiki-entry-count">
                    {wiki.documentCount} documenti{mark?.text}
                  </span>
                  {mark?.bar}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
      <button type="button" class="link-button new-wiki" onClick={() => store.startNewWiki()}>
        ＋ Crea una nuova Wiki
      </button>
    </nav>
  );
}

export function Sidebar({ state, store }: { state: UiState; store: Store }) {
  // Open while setting up, closed once the workspace is shown; the person may toggle it.
  const [open, setOpen] = useState(state.step < 4);
  useEffect(() => setOpen(state.step < 4), [state.step]);
  return (
    <aside class="sidebar">
      {state.activeWiki ? (
        <details
          class="setup-section"
          open={open}
          onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}
        >
          <summary class="sidebar-heading">Configurazione</summary>
          <StepList state={state} store={store} />
        </details>
      ) : (
        <section class="setup-section" aria-labelledby="setup-title">
          <h2 id="setup-title" class="sidebar-heading">
            Configurazione
          </h2>
          <StepList state={state} store={store} />
        </section>
      )}
      <WikiLibrary state={state} store={store} />
      <div class="privacy-card">
        <span class="privacy-sign" aria-hidden="true">
          ⌂
        </span>
        <div>
          <strong>100% sul tuo Mac</strong>
          <p>Nessun cloud, telemetria o CDN.</p>
        </div>
      </div>
    </aside>
  );
}
