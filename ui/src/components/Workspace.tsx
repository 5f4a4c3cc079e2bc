import { type ImportSource, interruptionView, itemMark, progressView, reportSummary } from "../format";
import type { Store, UiState } from "../store";
import type { ImportProgress, ImportResult } from "../types";
import { ChatCard } from "./Chat";

type Props = { state: UiState; store: Store };

function ImportProgressView({
  progress,
  stopping,
  onStop,
}: {
  progress: ImportProgress;
  stopping: boolean;
  onStop: () => void;
}) {
  const view = progressView(progress);
  return (
    <div class={`import-panel${stopping ? " is-stopping" : ""}`}>
      <div class="import-progress" role="status" aria-live="polite">
        <div class="import-progress-head">
          <span class="import-progress-label">{view.label}</span>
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

function ImportReport({ result }: { result: ImportResult }) {
  const failed = result.failed.length > 0;
  return (
    // Keyed by the result so that a new report opens (or stays closed) by its own rule.
    <details class={`import-report${failed ? " has-errors" : ""}`} open={failed}>
      <summary>{reportSummary(result)}</summary>
      <ul class="report-items">
        {result.items.map((item, index) => {
          const { mark, kind } = itemMark(item.status);
          return (
            <li key={index} class={`report-item ${item.status}`}>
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
      </ul>
    </details>
  );
}

export function Workspace({ state, store }: Props) {
  const wiki = state.activeWiki;
  if (!wiki) return null;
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
        </div>
        <div class="workspace-actions">
          <button type="button" class="secondary" disabled={state.busy} onClick={() => void store.pickDocuments()}>
            + Documenti
          </button>
          <button type="button" class="secondary" disabled={state.busy} onClick={() => void store.pickImportFolder()}>
            + Cartella
          </button>
        </div>
      </div>
      {state.importing && state.importProgress && (
        <ImportProgressView
          progress={state.importProgress}
          stopping={state.stopping}
          onStop={() => void store.stopImport()}
        />
      )}
      {state.importResult && <ImportInterruption result={state.importResult} source={state.importSource} />}
      {state.importResult && <ImportReport key={reportKey(state.importResult)} result={state.importResult} />}
      <ChatCard state={state} store={store} />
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

