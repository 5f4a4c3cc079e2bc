import { useMemo } from "preact/hooks";
import {
  type DocumentColumn,
  filterDocuments,
  formatImportedAt,
  sortDocuments,
  withoutFrontMatter,
} from "../sources";
import type { LibraryState, NoteState, Store } from "../store";
import { Markdown } from "./Markdown";
import { ActionsMenu } from "./Menu";
import { ModeTabs } from "./ModeTabs";

const COLUMNS: { column: DocumentColumn; label: string }[] = [
  { column: "name", label: "Nome" },
  { column: "kind", label: "Tipo" },
  { column: "pages", label: "Pagine" },
  { column: "passages", label: "Passaggi" },
  { column: "importedAt", label: "Importato il" },
  { column: "status", label: "Stato" },
];

// `locked`: an import, a sync or a new reading runs into this wiki; its documents wait.
function DocumentsTable({ library, store, locked }: { library: LibraryState; store: Store; locked: boolean }) {
  const { documents, filter, sort } = library;
  const rows = useMemo(
    () => sortDocuments(filterDocuments(documents.list, filter), sort),
    [documents.list, filter, sort],
  );
  let body;
  if (documents.status === "error") {
    body = (
      <p class="wiki-error" role="alert">
        Elenco dei documenti non disponibile: {documents.error}
      </p>
    );
  } else if (documents.status === "loading" && documents.list.length === 0) {
    body = <p class="search-status">Lettura dei documenti…</p>;
  } else if (documents.list.length === 0) {
    body = <p class="wiki-none">Nessun documento importato: usa «+ Documenti» o «+ Cartella».</p>;
  } else if (rows.length === 0) {
    body = <p class="wiki-none">Nessun documento corrisponde a «{filter.trim()}».</p>;
  } else {
    body = (
      <table class="documents">
        <thead>
          <tr>
            {COLUMNS.map(({ column, label }) => {
              const current = sort.column === column;
              return (
                <th
                  key={column}
                  class={`col-${column}`}
                  aria-sort={current ? (sort.descending ? "descending" : "ascending") : "none"}
                >
                  <button type="button" class="sort" onClick={() => store.sortDocumentsBy(column)}>
                    {label}
                    <span class="sort-mark" aria-hidden="true">
                      {current ? (sort.descending ? " ↓" : " ↑") : ""}
                    </span>
                  </button>
                </th>
              );
            })}
            <th class="col-actions">
              <span class="visually-hidden">Azioni</span>
            </th>
          </tr>
        </thead>
        <tbody>
          {rows.map((d) => (
            <tr key={d.id} class={d.status === "presente" ? "" : "is-missing"} data-document-id={d.id}>
              <td class="col-name">
                <button type="button" class="document-open" title={d.path} onClick={() => void store.openNote(d)}>
                  {d.name}
                </button>
              </td>
              <td class="col-kind">{d.kind.toUpperCase()}</td>
              <td class="col-pages">{d.pages ?? "—"}</td>
              <td class="col-passages">{d.passages}</td>
              <td class="col-importedAt">{formatImportedAt(d.importedAt)}</td>
              <td class="col-status">
                <span class={`document-status ${d.status === "presente" ? "present" : "missing"}`}>{d.status}</span>
              </td>
              <td class="col-actions">
                <ActionsMenu
                  class="document-menu"
                  label={`Azioni per «${d.name}»`}
                  items={[
                    {
                      label: "Leggi di nuovo",
                      action: "reread",
                      // A file that is gone cannot be read; «Rimuovi» is what is left to do.
                      disabled: locked || d.status !== "presente",
                      onSelect: () => void store.rereadDocument(d),
                    },
                    {
                      label: "Rimuovi…",
                      action: "remove",
                      danger: true,
                      disabled: locked,
                      onSelect: () => store.askRemoveDocument(d),
                    },
                  ]}
                />
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    );
  }
  return (
    <section class="wiki-documents" aria-labelledby="wiki-documents-title">
      <div class="wiki-section-head">
        <h2 id="wiki-documents-title">
          Documenti{documents.status === "done" ? ` (${documents.list.length})` : ""}
        </h2>
        <input
          type="search"
          class="documents-filter"
          aria-label="Filtra i documenti"
          placeholder="Filtra per nome o tipo…"
          autocomplete="off"
          spellcheck={false}
          value={filter}
          onInput={(e) => store.setDocumentFilter(e.currentTarget.value)}
        />
      </div>
      {body}
    </section>
  );
}

function NoteView({ note, store }: { note: NoteState; store: Store }) {
  const d = note.document;
  const missing = d.status !== "presente";
  return (
    <div class="wiki-note">
      <div class="wiki-note-head">
        <button type="button" class="link-button note-back" onClick={() => store.closeNote()}>
          ‹ Documenti
        </button>
        <h2 class="note-title" title={d.path}>
          {d.name}
        </h2>
        <div class="note-actions">
          <button type="button" class="secondary" disabled={missing} onClick={() => store.openSource(d.path)}>
            Apri il file
          </button>
          <button type="button" class="secondary" onClick={() => store.showInFolder(d.path)}>
            Mostra nella cartella
          </button>
        </div>
      </div>
      {missing && (
        <p class="preview-message" role="status">
          Il file non si trova più in «{d.path}»: ecco la sua nota nella Wiki.
        </p>
      )}
      {note.status === "loading" && <p class="search-status">Apertura della nota…</p>}
      {note.status === "error" && (
        <p class="wiki-error" role="alert">
          Nota non disponibile: {note.error}
        </p>
      )}
      {note.status === "done" && <Markdown class="note-text" text={withoutFrontMatter(note.markdown)} />}
    </div>
  );
}

// "Wiki": the wiki as it is on disk: its index and its documents; one document's source note.
export function WikiTab({ library, store, locked }: { library: LibraryState; store: Store; locked: boolean }) {
  const index = library.index;
  return (
    <div class="chat-card wiki-card">
      <ModeTabs tab="wiki" store={store} />
      <div class="wiki-body">
        {library.note ? (
          <NoteView note={library.note} store={store} />
        ) : (
          <>
            <section class="wiki-index" aria-label="Indice della Wiki">
              {index.status === "loading" && <p class="search-status">Lettura dell’indice…</p>}
              {index.status === "error" && (
                <p class="wiki-error" role="alert">
                  Indice della Wiki non disponibile: {index.error}
                </p>
              )}
              {index.status === "done" && <Markdown class="index-text" text={withoutFrontMatter(index.markdown)} />}
            </section>
            <DocumentsTable library={library} store={store} locked={locked} />
          </>
        )}
      </div>
    </div>
  );
}
