import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { machineWord } from "../format";
import { type ProgressTrack, progressView } from "../progress";
import { STEP_LABELS, type Step, type Store, type UiState } from "../store";
import type { WikiSummary } from "../types";
import { ActionsMenu } from "./Menu";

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

// The name of a wiki being renamed, in place of its entry: Enter or leaving the field keeps
// it, Esc gives up. A refused name (empty, or the core's error) keeps the field open.
function RenameField({ wiki, store, onDone }: { wiki: WikiSummary; store: Store; onDone: () => void }) {
  const [value, setValue] = useState(wiki.name);
  const [saving, setSaving] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  // Refs, not state: the blur that follows Enter (the field is disabled while saving) must
  // see the save already under way.
  const finished = useRef(false);
  const busy = useRef(false);
  useLayoutEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);
  const commit = async () => {
    if (finished.current || busy.current) return;
    busy.current = true;
    setSaving(true);
    const ok = await store.renameWiki(wiki.id, value);
    busy.current = false;
    setSaving(false);
    if (ok) {
      finished.current = true;
      onDone();
    }
  };
  // A refused name: the field, enabled again, takes the focus back.
  useEffect(() => {
    if (!saving && !finished.current && document.activeElement !== input.current) input.current?.focus();
  }, [saving]);
  return (
    <form
      class="wiki-rename"
      onSubmit={(e) => {
        e.preventDefault();
        void commit();
      }}
    >
      <input
        ref={input}
        type="text"
        aria-label={`Nuovo nome di «${wiki.name}»`}
        value={value}
        disabled={saving}
        maxLength={200}
        spellcheck={false}
        autocomplete="off"
        onInput={(e) => setValue(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key !== "Escape") return;
          e.preventDefault();
          e.stopPropagation();
          finished.current = true;
          onDone();
        }}
        onBlur={() => {
          if (finished.current || busy.current) return;
          // Leaving an empty field gives up rather than complain.
          if (value.trim() === "") {
            finished.current = true;
            onDone();
          } else void commit();
        }}
      />
    </form>
  );
}

function WikiLibrary({ state, store }: { state: UiState; store: Store }) {
  const [renaming, setRenaming] = useState<number | null>(null);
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
          if (renaming === wiki.id) {
            return (
              <li key={wiki.id} class="wiki-item is-renaming" data-wiki-id={wiki.id}>
                <RenameField wiki={wiki} store={store} onDone={() => setRenaming(null)} />
              </li>
            );
          }
          return (
            <li key={wiki.id} class={`wiki-item${active ? " active" : ""}`} data-wiki-id={wiki.id}>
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
              <ActionsMenu
                class="wiki-menu"
                label={`Azioni per «${wiki.name}»`}
                items={[
                  { label: "Rinomina", action: "rename", onSelect: () => setRenaming(wiki.id) },
                  {
                    label: "Rimuovi dalla libreria…",
                    action: "delete",
                    danger: true,
                    disabled: entry?.running ?? false,
                    onSelect: () => store.askDeleteWiki(wiki),
                  },
                ]}
              />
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
          <strong>100% sul tuo {machineWord(state.machineKnown ? state.machineInfo.os : null)}</strong>
          <p>Nessun cloud, telemetria o CDN.</p>
        </div>
      </div>
    </aside>
  );
}
