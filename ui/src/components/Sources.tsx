import { useEffect, useRef } from "preact/hooks";
import { highlightParts, kindOf } from "../sources";
import type { SearchState, Store } from "../store";
import type { SearchItem } from "../types";
import { ModeTabs } from "./ModeTabs";

// Where a passage is: its page and section.
export function passagePlace(item: Pick<SearchItem, "page" | "section">): string {
  const parts: string[] = [];
  if (item.page !== null && item.page !== 0) parts.push(`pagina ${item.page}`);
  if (item.section) parts.push(item.section);
  return parts.join(" · ");
}

function passagesText(count: number): string {
  return count === 1 ? "1 passaggio" : `${count} passaggi`;
}

// Scrolled this close to the end of the list, the next results are asked for.
const MORE_MARGIN = 240;

function Result({ item, open, store }: { item: SearchItem; open: boolean; store: Store }) {
  const kind = kindOf(item.documentPath || item.documentName);
  const place = passagePlace(item);
  return (
    <li>
      <button
        type="button"
        class={`result${open ? " is-open" : ""}`}
        data-chunk={item.chunkId}
        onClick={() => void store.previewPassage(item.chunkId, item.documentName)}
      >
        <span class="result-head">
          {kind && <span class="result-kind">{kind.toUpperCase()}</span>}
          <span class="result-title">{item.documentName}</span>
          {place && <span class="result-place">{place}</span>}
        </span>
        <span class="result-snippet">
          {highlightParts(item.snippet, item.highlights).map((part, i) =>
            part.hit ? <mark key={i}>{part.text}</mark> : part.text,
          )}
        </span>
      </button>
    </li>
  );
}

// "Fonti originali": the wiki's passages for the words typed, as they are typed, without the
// model. «Chiedi» asks the same words as a question in "Ibrida".
export function SourcesTab({ search, store, open }: { search: SearchState; store: Store; open: number | null }) {
  const field = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => field.current?.focus(), []);
  const typed = search.query.trim();

  const nearEnd = () => {
    const el = list.current;
    if (el && el.scrollTop + el.clientHeight >= el.scrollHeight - MORE_MARGIN) void store.loadMoreResults();
  };

  let body;
  if (typed === "") {
    body = (
      <div class="empty-state">
        <span class="empty-sign" aria-hidden="true">
          ⌕
        </span>
        <h2>Cerca nelle fonti originali</h2>
        <p>Scrivi una o più parole: i passaggi dei documenti che le contengono compaiono mentre scrivi, senza usare il modello.</p>
      </div>
    );
  } else if (search.status === "error") {
    body = (
      <p class="search-error" role="alert">
        Ricerca non riuscita: {search.error}
      </p>
    );
  } else if (search.shown === "" || (search.status === "loading" && search.items.length === 0)) {
    body = (
      <p class="search-status" role="status">
        Ricerca in corso…
      </p>
    );
  } else if (search.items.length === 0) {
    body = (
      <div class="empty-state search-none">
        <h2>Nessun passaggio trovato</h2>
        <p>Nessun passaggio dei documenti contiene «{search.shown}». Prova con altre parole o con l’inizio di una parola.</p>
      </div>
    );
  } else {
    body = (
      <>
        <p class="search-summary" role="status">
          {search.hasMore ? `Primi ${passagesText(search.items.length)}` : passagesText(search.items.length)} per «
          {search.shown}»
        </p>
        <ol class="results">
          {search.items.map((item) => (
            <Result key={item.chunkId} item={item} open={open === item.chunkId} store={store} />
          ))}
        </ol>
        {search.loadingMore && <p class="search-status">Carico altri risultati…</p>}
        {!search.loadingMore && search.hasMore && (
          <button type="button" class="link-button search-more" onClick={() => void store.loadMoreResults()}>
            Mostra altri risultati
          </button>
        )}
      </>
    );
  }

  return (
    <div class="chat-card sources-card">
      <ModeTabs tab="fonti" store={store} />
      <form
        class="search-bar"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          store.submitSearch();
        }}
      >
        <div class="composer-box">
          <input
            ref={field}
            type="search"
            aria-label="Cerca nelle fonti"
            placeholder="Cerca parole nei documenti…"
            autocomplete="off"
            spellcheck={false}
            value={search.query}
            onInput={(e) => store.setSearchQuery(e.currentTarget.value)}
          />
          <button type="button" class="ask-search" disabled={typed === ""} onClick={() => void store.askFromSearch()}>
            Chiedi
          </button>
        </div>
        <p class="composer-hint">Invio per cercare · «Chiedi» manda le parole a "Ibrida" come domanda</p>
      </form>
      <div class="search-results" ref={list} onScroll={nearEnd} aria-busy={search.status === "loading" ? "true" : "false"}>
        {body}
      </div>
    </div>
  );
}
