import { useEffect, useLayoutEffect, useRef } from "preact/hooks";
import type { PreviewState, Store } from "../store";
import { ZOOM_STEPS } from "../store";
import type { PreviewBlock, PreviewPage } from "../types";

// Keys typed into a field belong to it: the arrows move its caret, not the pages.
function typing(target: EventTarget | null): boolean {
  const el = target as HTMLElement | null;
  if (!el || !el.tagName) return false;
  return el.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName);
}

// What a key does while the preview is open: Esc closes it (even from a field: a search
// field would otherwise take it to clear its text), the arrows and page keys turn pages.
export function previewKey(event: Pick<KeyboardEvent, "key" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey" | "target">) {
  if (event.altKey || event.ctrlKey || event.metaKey) return null;
  if (event.key === "Escape") return "close" as const;
  if (typing(event.target) || event.shiftKey) return null;
  if (event.key === "ArrowLeft" || event.key === "PageUp") return "previous" as const;
  if (event.key === "ArrowRight" || event.key === "PageDown") return "next" as const;
  return null;
}

// Scrolls `view` so that `target` (inside it) sits a third of the way down, without moving
// anything around the panel.
function bringInto(view: HTMLElement, target: HTMLElement): void {
  const offset = target.getBoundingClientRect().top - view.getBoundingClientRect().top;
  view.scrollTop = Math.max(0, view.scrollTop + offset - view.clientHeight / 3);
}

function PdfPage({ page, zoom, name }: { page: PreviewPage; zoom: number; name: string }) {
  return (
    <div class="pdf-page" style={{ width: `${zoom * 100}%`, aspectRatio: `${page.width} / ${page.height}` }}>
      <img src={page.image} alt={`Pagina ${page.page} di ${name}`} draggable={false} />
      {page.words.map(([x0, y0, x1, y1], i) => (
        <span
          key={i}
          class="word-box"
          style={{
            left: `${x0 * 100}%`,
            top: `${y0 * 100}%`,
            width: `${(x1 - x0) * 100}%`,
            height: `${(y1 - y0) * 100}%`,
          }}
        />
      ))}
    </div>
  );
}

function Block({ block }: { block: PreviewBlock }) {
  const mark = block.passage ? " is-passage" : "";
  switch (block.kind) {
    case "heading":
      return <h3 class={`block block-heading${mark}`}>{block.text}</h3>;
    case "table-row":
      return <p class={`block block-row${mark}`}>{block.text}</p>;
    case "page":
      return <p class={`block block-page${mark}`}>{block.text}</p>;
    default:
      return <p class={`block block-paragraph${mark}`}>{block.text}</p>;
  }
}

// A table's row as the note writes it: a sheet's cells joined by « | » (the line's ends
// trimmed, so an empty first or last cell leaves a bare bar), a document table's by tabs.
export function rowCells(text: string): string[] {
  return text.split(/ \| /.test(text) ? /(?:^| )\|(?: |$)/ : "\t").map((cell) => cell.trim());
}

// Runs of a sheet's rows become one grid; anything else stays a block of its own.
export function groupBlocks(blocks: PreviewBlock[]): (PreviewBlock | PreviewBlock[])[] {
  const out: (PreviewBlock | PreviewBlock[])[] = [];
  for (const block of blocks) {
    const last = out[out.length - 1];
    if (block.kind !== "table-row") out.push(block);
    else if (Array.isArray(last)) last.push(block);
    else out.push([block]);
  }
  return out;
}

function Grid({ rows }: { rows: PreviewBlock[] }) {
  const cells = rows.map((row) => rowCells(row.text));
  const width = Math.max(...cells.map((c) => c.length));
  return (
    <div class="sheet-grid-frame">
      <table class="sheet-grid">
        <tbody>
          {cells.map((row, r) => (
            <tr key={r} class={rows[r].passage ? "is-passage" : undefined}>
              {Array.from({ length: width }, (_, c) => (
                <td key={c}>
                  <div class="sheet-cell">{row[c] ?? ""}</div>
                </td>
              ))}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

// The passage beside the card: a PDF by its page with the passage's words marked, anything
// else by its place in the source note.
export function PreviewPanel({ preview, store }: { preview: PreviewState | null; store: Store }) {
  const view = useRef<HTMLDivElement>(null);
  const open = preview !== null;

  useEffect(() => {
    if (!open) return;
    const onKey = (event: KeyboardEvent) => {
      const action = previewKey(event);
      if (!action) return;
      event.preventDefault();
      if (action === "close") store.closePreview();
      else store.turnPage(action === "next" ? 1 : -1);
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [open, store]);

  const passage = preview?.passage ?? null;
  const page = preview?.page ?? null;
  // A new passage or page: its marks into view.
  useLayoutEffect(() => {
    const el = view.current;
    if (!el) return;
    const first = el.querySelector<HTMLElement>(".word-box, .is-passage");
    if (first) bringInto(el, first);
    else el.scrollTop = 0;
  }, [passage, page]);

  if (!preview) return null;
  const pdf = passage?.view === "pdf";
  const count = page?.pageCount ?? passage?.pageCount ?? null;
  const number = preview.pageNumber;
  const zoomIndex = ZOOM_STEPS.indexOf(preview.zoom as (typeof ZOOM_STEPS)[number]);
  let where = "";
  if (pdf && number !== null) where = count !== null ? `Pagina ${number} di ${count}` : `Pagina ${number}`;
  else if (passage?.page) where = `Pagina ${passage.page}`;

  return (
    <aside class="preview" aria-label="Anteprima della fonte">
      <div class="preview-head">
        <div class="preview-heading">
          <p class="eyebrow">Anteprima</p>
          <h2 class="preview-title" title={passage?.documentPath ?? preview.title}>
            {passage?.documentName ?? preview.title}
          </h2>
        </div>
        <button type="button" class="preview-close" aria-label="Chiudi l’anteprima" onClick={() => store.closePreview()}>
          ×
        </button>
      </div>
      {passage?.message && (
        <p class="preview-message" role="status">
          {passage.message}
        </p>
      )}
      {passage && (
        <div class="preview-tools">
          {pdf && (
            <>
              <button
                type="button"
                class="tool"
                aria-label="Pagina precedente"
                disabled={number === null || number <= 1}
                onClick={() => store.turnPage(-1)}
              >
                ‹
              </button>
              <span class="preview-where" aria-live="polite">
                {where}
              </span>
              <button
                type="button"
                class="tool"
                aria-label="Pagina successiva"
                disabled={number === null || (count !== null && number >= count)}
                onClick={() => store.turnPage(1)}
              >
                ›
              </button>
              <span class="tool-gap" />
              <button type="button" class="tool" aria-label="Riduci" disabled={zoomIndex === 0} onClick={() => store.zoom(-1)}>
                −
              </button>
              <span class="preview-zoom">{Math.round(preview.zoom * 100)}%</span>
              <button
                type="button"
                class="tool"
                aria-label="Ingrandisci"
                disabled={zoomIndex === ZOOM_STEPS.length - 1}
                onClick={() => store.zoom(1)}
              >
                +
              </button>
            </>
          )}
          {!pdf && <span class="preview-where">{where}</span>}
          <button
            type="button"
            class="secondary preview-open"
            disabled={passage.missing}
            onClick={() => store.openSource(passage.documentPath)}
          >
            Apri il file
          </button>
        </div>
      )}
      <div class="preview-view" ref={view}>
        {preview.status === "loading" && <p class="search-status">Apertura dell’anteprima…</p>}
        {preview.status === "error" && (
          <p class="wiki-error" role="alert">
            Anteprima non disponibile: {preview.error}
          </p>
        )}
        {pdf && preview.pageStatus === "error" && (
          <p class="wiki-error" role="alert">
            Pagina non disponibile: {preview.pageError}
          </p>
        )}
        {pdf && page === null && preview.pageStatus === "loading" && <p class="search-status">Carico la pagina…</p>}
        {pdf && page !== null && (
          <div class={`pdf-frame${preview.pageStatus === "loading" ? " is-turning" : ""}`}>
            <PdfPage page={page} zoom={preview.zoom} name={passage!.documentName} />
          </div>
        )}
        {passage && !pdf && (
          <div class="preview-text">
            {groupBlocks(passage.blocks ?? []).map((item, i) =>
              Array.isArray(item) ? <Grid key={i} rows={item} /> : <Block key={i} block={item} />,
            )}
          </div>
        )}
      </div>
    </aside>
  );
}
