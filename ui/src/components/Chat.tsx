import { Component } from "preact";
import { useEffect, useMemo, useRef } from "preact/hooks";
import { citationTitle } from "../format";
import type { Store, UiState } from "../store";
import type { ChatTurn, Citation } from "../types";

type Props = { state: UiState; store: Store };

function CitationButton({ citation, number, store }: { citation: Citation; number: number; store: Store }) {
  return (
    <button type="button" class="citation" onClick={() => store.openSource(citation.documentPath)}>
      <span class="citation-number">{number}</span>
      <span class="citation-body">
        <span class="citation-title">{citationTitle(citation)}</span>
        <span class="citation-excerpt">“{citation.excerpt}”</span>
      </span>
      <span class="citation-open">Apri ↗</span>
    </button>
  );
}

// A turn is drawn again only when it changed (a pending turn that got its answer): with a
// long conversation, sending a question must not redraw every earlier turn.
class Turn extends Component<{ turn: ChatTurn; store: Store }> {
  shouldComponentUpdate(next: { turn: ChatTurn; store: Store }) {
    return next.turn !== this.props.turn || next.store !== this.props.store;
  }
  render() {
    return <TurnView turn={this.props.turn} store={this.props.store} />;
  }
}

function TurnView({ turn, store }: { turn: ChatTurn; store: Store }) {
  const answer = turn.answer;
  return (
    <li class="chat-turn">
      <div class="question">
        <span class="speaker">Tu</span>
        <p class="bubble">{turn.question}</p>
      </div>
      {answer && (
        <div class="answer">
          <span class="speaker">Corvia Wiki AI</span>
          <p class="answer-text">{answer.answer}</p>
          {answer.insufficientSources && (
            <p class="caution">Le fonti disponibili potrebbero non essere sufficienti.</p>
          )}
          {answer.citations.length > 0 && (
            <div class="sources">
              <h3 class="sources-title">Fonti utilizzate</h3>
              {answer.citations.map((citation, index) => (
                <CitationButton key={index} citation={citation} number={index + 1} store={store} />
              ))}
            </div>
          )}
        </div>
      )}
      {!answer && turn.error && (
        <div class="answer-error">
          <strong>Non sono riuscito a completare la risposta.</strong>
          <p>{turn.error}</p>
        </div>
      )}
    </li>
  );
}

function Thinking({ stage }: { stage: string | null }) {
  const generating = stage === "generating";
  return (
    <div class="thinking" role="status" aria-live="polite" data-stage={stage ?? ""}>
      <span class="spinner" aria-hidden="true"></span>
      <div>
        <strong>{generating ? "Sto preparando la risposta…" : "Sto cercando nelle fonti…"}</strong>
        <p>
          {generating ? "LM Studio sta elaborando i passaggi più pertinenti." : "Individuo i documenti utili alla domanda."}
        </p>
      </div>
      <span class="dots" aria-hidden="true">
        <span></span>
        <span></span>
        <span></span>
      </span>
    </div>
  );
}

// Enter sends; Shift+Enter makes a new line; keys that belong to an input method's
// composition (isComposing, or the legacy key code 229 some engines still report) are left
// to it.
export function sendsOnEnter(event: Pick<KeyboardEvent, "key" | "shiftKey" | "isComposing" | "keyCode">): boolean {
  return event.key === "Enter" && !event.shiftKey && !event.isComposing && event.keyCode !== 229;
}

// Smooth scrolling only over a short way (the new question, the answer just in): across a
// long conversation, as after loading one, each of its frames redraws the whole view for
// seconds, and every change the person makes meanwhile waits for them.
export function smoothTo(marker: Element, view: Element | null): boolean {
  if (!view) return false;
  const distance = marker.getBoundingClientRect().bottom - view.getBoundingClientRect().bottom;
  return Math.abs(distance) <= view.clientHeight;
}

export function ChatCard({ state, store }: Props) {
  const end = useRef<HTMLDivElement>(null);
  const conversation = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  // The text area is disabled while a question runs, which takes the focus away; it comes
  // back when the answer is in, so that the next question can be typed straight away.
  const refocus = useRef(false);
  const wikiId = state.activeWiki?.id ?? null;
  // Until the active wiki's conversation has loaded, `turns` may still be another wiki's.
  const turns = state.historyWikiId === wikiId ? state.turns : [];
  const { importing, asking } = state;
  // The same element for the same list: typing in the composer then leaves a long
  // conversation alone instead of comparing every turn again.
  const turnList = useMemo(
    () => (
      <ol class="turns">
        {turns.map((turn) => (
          <Turn key={turn.id} turn={turn} store={store} />
        ))}
      </ol>
    ),
    [turns, store],
  );
  const sendDisabled = !store.canSend();

  useEffect(() => {
    const marker = end.current;
    if (!marker) return;
    marker.scrollIntoView?.({ behavior: smoothTo(marker, conversation.current) ? "smooth" : "auto", block: "end" });
  }, [turns, asking, state.historyWikiId, wikiId]);

  // The text area grows with its lines up to its maximum height, then scrolls.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
  }, [state.draft]);

  useEffect(() => {
    if (asking || !refocus.current) return;
    refocus.current = false;
    area.current?.focus();
  }, [asking]);

  const placeholder = importing
    ? "Chat disponibile al termine dell’indicizzazione"
    : asking
      ? "Attendi la risposta in corso…"
      : "Fai una domanda sui documenti…";
  const hint = importing
    ? "Indicizzazione in corso · La chat è temporaneamente sospesa"
    : asking
      ? "Ricerca in corso · Attendi qualche secondo"
      : "Invio per chiedere · Maiusc + Invio per andare a capo";

  return (
    <div class={`chat-card${importing ? " is-importing" : ""}`} aria-disabled={importing ? "true" : undefined}>
      <div class="mode-tabs">
        <div class="tabs" aria-label="Modalità di risposta">
          <span class="tab current" aria-current="true">
            Ibrida
          </span>
          <span class="tab">Wiki</span>
          <span class="tab">Fonti originali</span>
        </div>
        {turns.length > 0 && (
          <button type="button" class="reset-chat" disabled={asking} onClick={() => void store.clearChat()}>
            Nuova chat
          </button>
        )}
      </div>
      <div class="conversation" ref={conversation}>
        {turns.length === 0 && !asking && (
          <div class="empty-state">
            <span class="empty-sign" aria-hidden="true">
              ✦
            </span>
            <h2>Chiedi alla tua conoscenza</h2>
            <p>Le risposte useranno soltanto i documenti indicizzati e mostreranno sempre le fonti.</p>
          </div>
        )}
        {turns.length > 0 && turnList}
        {asking && <Thinking stage={state.chatStage} />}
        <div class="conversation-end" ref={end} aria-hidden="true"></div>
      </div>
      <form
        class="composer"
        onSubmit={(e) => {
          e.preventDefault();
          if (sendDisabled) return;
          refocus.current = document.activeElement === area.current;
          void store.sendQuestion();
        }}
      >
        <div class="composer-box">
          <textarea
            ref={area}
            aria-label="Domanda"
            rows={1}
            value={state.draft}
            disabled={importing || asking}
            placeholder={placeholder}
            onInput={(e) => store.setDraft(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (!sendsOnEnter(e)) return;
              e.preventDefault();
              e.currentTarget.form?.requestSubmit();
            }}
          />
          <button type="submit" class="send" aria-label="Invia domanda" disabled={sendDisabled}>
            ↑
          </button>
        </div>
        <p class="composer-hint">{hint}</p>
      </form>
    </div>
  );
}
