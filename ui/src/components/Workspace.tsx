import { useState } from "preact/hooks";
import { type ImportSource, interruptionView, itemMark, needsAttention, reportSummary } from "../format";
import { type ProgressTrack, progressView } from "../progress";
import { importOf, type Store, type UiState } from "../store";
import type { ImportItem, ImportResult } from "../types";
import { ChatCard } from "./Chat";
import { ModelSettings } from "./ModelSettings";
import { PreviewPanel } from "./Preview";

type Props = { state: UiState; store: Store };

function ImportProgressView({
  track,
  stopping,
  onStop,
}: {
  track: ProgressTrack;
  stopping: boolean;
  onStop: () => void;
}) {
  const view = progressView(track);
  return (
    <div class={`import-panel${stopping ? " is-stopping" : ""}`}>
      <div class="import-progress" role="status" aria-live="polite">
        <div class="import-progress-head">
          <span class="import-progress-label">{view.label}</span>
          {view.timeLeft !== null && <span class="import-progress-time">{view.timeLeft}</span>}
          <span class="import-progress-value">{view.value}</span>
        </div>
        {view.bar ? (
          <progress max={view.bar.max} value={view.bar.value} aria-label={view.label}></progress>
        ) : (
          <progress aria-label={view.label}></progress>
        )}
        {view.line !== null && <p class="import-progress-line">{view.line}</p>}
      </div>
      <button type="button" class="secondary import-stop" disabled={stopping} onClick={onStop}>
        {stopping ? "Interruzione in corso…" : "Interrompi"}
      </button>
    </div>
  );
}

function ImportInterruption({ result, source }: { result: ImportResult; source: ImportSource }) {
  const view = interruptionView(result, source);
  if (!view) return null;
  // A stop the person asked for is news; an import ended by a failure is an alert.
  return (
    <p class={`import-interrupted ${view.kind}`} role={view.kind === "error" ? "alert" : "status"}>
      <strong>{view.headline}</strong> {view.detail}
    </p>
  );
}

// Rows drawn at first, and added by each «Mostra altri»: a report of hundreds of files is
// read by its summary and its failures; drawing every row at once would hold up the frame
// that shows the end of the import.
export const REPORT_ROWS = 60;

// What the person has to act on first (failures, sources out of reach), then the rest in
// the core's order.
export function reportRows(items: ImportItem[]): ImportItem[] {
  const urgent = items.filter((item) => needsAttention(itemMark(item.status).kind));
  if (urgent.length === 0 || urgent.length === items.length) return items;
  return [...urgent, ...items.filter((item) => !needsAttention(itemMark(item.status).kind))];
}

function ImportReport({ result, source }: { result: ImportResult; source: ImportSource }) {
  const attention = result.failed.length > 0 || (result.unreachable ?? 0) > 0 || result.items.some((i) => needsAttention(itemMark(i.status).kind));
  const rows = reportRows(result.items);
  const [limit, setLimit] = useState(REPORT_ROWS);
  const rest = rows.length - limit;
  return (
    // Keyed by the result so that a new report opens (or stays closed) by its own rule.
    <details class={`import-report${attention ? " has-errors" : ""}`} open={attention} data-source={source}>
      <summary>{reportSummary(result, source)}</summary>
      <ul class="report-items">
        {rows.slice(0, limit).map((item, index) => {
          const { mark, kind } = itemMark(item.status);
          return (
            <li key={index} class={`report-item ${item.status}`} data-kind={kind}>
              <span class={`report-mark ${kind}`} aria-hidden="true">
                {mark}
              </span>
              <span class="report-name" title={item.name}>
                {item.name}
              </span>
              <span class="report-message">{item.message}</span>
            </li>
          );
        })}
        {rest > 0 && (
          <li class="report-more">
            <button type="button" class="link-button" onClick={() => setLimit(limit + REPORT_ROWS * 5)}>
              Mostra altri {Math.min(rest, REPORT_ROWS * 5)} ({rest} non mostrati)
            </button>
          </li>
        )}
      </ul>
    </details>
  );
}

export function Workspace({ state, store }: Props) {
  const wiki = state.activeWiki;
  if (!wiki) return null;
  // Only this wiki's own import shows here and locks its buttons.
  const entry = importOf(state, wiki.id);
  const running = entry?.running ?? false;
  const result = entry && !entry.running ? entry.result : null;
  return (
    <section class="workspace" aria-labelledby="workspace-title">
      <div class="workspace-head">
        <div>
          <p class="eyebrow">Wiki attiva</p>
          <h1 id="workspace-title" class="workspace-title">
            {wiki.name}
          </h1>
          <p class="workspace-counts">
            {wiki.documentCount} documenti · {wiki.chunkCount} passaggi indicizzati
          </p>
          <ModelSettings state={state} store={store} />
        </div>
        <div class="workspace-actions">
          <button
            type="button"
            class="secondary sync-button"
            data-action="sync"
            title="Cerca nelle cartelle della Wiki i file nuovi, modificati, spostati o eliminati"
            disabled={state.busy || running}
            onClick={() => void store.syncWiki()}
          >
            <span class="sync-sign" aria-hidden="true">
              ↻
            </span>
            Aggiorna
          </button>
          <button
            type="button"
            class="secondary"
            disabled={state.busy || running}
            onClick={() => void store.pickDocuments()}
          >
            + Documenti
          </button>
          <button
            type="button"
            class="secondary"
            disabled={state.busy || running}
            onClick={() => void store.pickImportFolder()}
          >
            + Cartella
          </button>
        </div>
      </div>
      {entry && running && (
        <ImportProgressView
          track={entry.track}
          stopping={entry.stopping}
          onStop={() => void store.stopImport(wiki.id)}
        />
      )}
      {entry && result && <ImportInterruption result={result} source={entry.source} />}
      {entry && result && <ImportReport key={reportKey(result)} result={result} source={entry.source} />}
      <div class={`workspace-body${state.preview ? " has-preview" : ""}`}>
        <ChatCard state={state} store={store} />
        <PreviewPanel preview={state.preview} store={store} />
      </div>
    </section>
  );
}
// A fresh element for every new result, so the report's open state starts from its rule.
let reportSerial = 0;
const reportKeys = new WeakMap<ImportResult, number>();
function reportKey(result: ImportResult): number {
  let key = reportKeys.get(result);
  if (key === undefined) {
    key = ++reportSerial;
    reportKeys.set(result, key);
  }
  return key;
}

