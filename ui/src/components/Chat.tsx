import { Component } from "preact";
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { citationTitle } from "../format";
import { importingHere, type Store, type UiState } from "../store";
import type { ChatTurn, Citation } from "../types";
import { Markdown } from "./Markdown";
import { ModeTabs } from "./ModeTabs";
import { SourcesTab } from "./Sources";
import { WikiTab } from "./WikiTab";

export { answerParts } from "../markdown";

function CitationButton({
  citation,
  number,
  marked,
  store,
}: {
  citation: Citation;
  number: number;
  marked: boolean;
  store: Store;
}) {
  return (
    <button
      type="button"
      class={`citation${marked ? " is-marked" : ""}`}
      onClick={() => void store.previewCitation(citation)}
    >
      <span class="citation-number">{number}</span>
      <span class="citation-body">
        <span class="citation-title">{citationTitle(citation)}</span>
        <span class="citation-excerpt">“{citation.excerpt}”</span>
      </span>
      <span class="citation-open">Anteprima ›</span>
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
  const item = useRef<HTMLLIElement>(null);
  // The citation a «[Fonte N]» link pointed at last, marked until another is.
  const [marked, setMarked] = useState<number | null>(null);
  // A «[Fonte N]» link marks its citation, brings it into view and opens its preview.
  const toSource = (number: number) => {
    const target = item.current?.querySelectorAll<HTMLElement>(".sources .citation")[number - 1];
    const citation = answer?.citations[number - 1];
    if (!target || !citation) return;
    setMarked(number);
    target.scrollIntoView?.({ block: "nearest", behavior: "smooth" });
    target.focus({ preventScroll: true });
    void store.previewCitation(citation);
  };
  return (
    <li class="chat-turn" ref={item}>
      <div class="question">
        <span class="speaker">Tu</span>
        <p class="bubble">{turn.question}</p>
      </div>
      {answer && (
        <div class="answer">
          <span class="speaker">Corvia Wiki AI</span>
          <Markdown class="answer-text" text={answer.answer} sources={answer.citations.length} onSource={toSource} />
          {answer.insufficientSources && (
            <p class="caution">Le fonti disponibili potrebbero non essere sufficienti.</p>
          )}
          {answer.citations.length > 0 && (
            <div class="sources">
              <h3 class="sources-title">Fonti utilizzate</h3>
              {answer.citations.map((citation, index) => (
                <CitationButton
                  key={index}
                  citation={citation}
                  number={index + 1}
                  marked={marked === index + 1}
                  store={store}
                />
              ))}
            </div>
          )}
        </div>
      )}
      {!answer && turn.stopped && (
        <p class="answer-stopped" data-turn-state="stopped">
          Risposta interrotta
        </p>
      )}
      {!answer && !turn.stopped && turn.error && (
        <div class="answer-error">
          <strong>Non sono riuscito a completare la risposta.</strong>
          <p>{turn.error}</p>
        </div>
      )}
    </li>
  );
}

function Thinking({ stage, stopping, store }: { stage: string | null; stopping: boolean; store: Store }) {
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
      <button
        type="button"
        class="secondary stop-answer"
        data-action="stop-answer"
        disabled={stopping}
        onClick={() => void store.stopAnswer()}
      >
        {stopping ? "Interruzione…" : "Interrompi"}
      </button>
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

export type ScrollTarget = { kind: "end" } | { kind: "turn"; index: number } | null;

// Where the conversation goes after a change. A loaded or emptied conversation, and a new
// question, show its end; an answer (or a failure) that has just come in shows its question
// at the top of the view with the start of the answer under it, not the end of its sources.
// Anything else (the stage of the question running, the draft) leaves the view where the
// person put it.
export function scrollTarget(
  before: { turns: ChatTurn[]; wikiId: number | null; asking: boolean } | null,
  after: { turns: ChatTurn[]; wikiId: number | null; asking: boolean },
): ScrollTarget {
  if (before === null || before.wikiId !== after.wikiId) return { kind: "end" };
  if (before.turns === after.turns) return after.asking && !before.asking ? { kind: "end" } : null;
  const settled = (t: ChatTurn) => !!t.answer || !!t.error;
  if (after.turns.length === before.turns.length) {
    let index = -1;
    after.turns.forEach((turn, i) => {
      const old = before.turns[i];
      if (old.id === turn.id && !settled(old) && settled(turn)) index = i;
    });
    if (index >= 0) return { kind: "turn", index };
  }
  return { kind: "end" };
}

// Space left above the question brought to the top, as the conversation's own padding.
const TOP_GAP = 22;

function scrollToTurn(view: HTMLElement, item: Element): void {
  const offset = item.getBoundingClientRect().top - view.getBoundingClientRect().top - TOP_GAP;
  const behavior = Math.abs(offset) <= view.clientHeight ? "smooth" : "auto";
  view.scrollTo({ top: view.scrollTop + offset, behavior });
}

type ChatProps = {
  store: Store;
  wikiId: number | null;
  turns: ChatTurn[];
  asking: boolean;
  stopping: boolean;
  chatStage: string | null;
  draft: string;
  locked: boolean;
  sendDisabled: boolean;
};

// The chat card reads only what it shows: the events of an import running elsewhere (or of
// this wiki's own, several a second) change none of it and do not redraw the conversation.
export function ChatCard({ state, store }: { state: UiState; store: Store }) {
  const wikiId = state.activeWiki?.id ?? null;
  if (state.tab === "wiki") return <WikiTab library={state.library} store={store} locked={importingHere(state)} />;
  if (state.tab === "fonti") {
    return <SourcesTab search={state.search} store={store} open={state.preview?.chunkId ?? null} />;
  }
  return (
    <ChatView
      store={store}
      wikiId={wikiId}
      // Until the active wiki's conversation has loaded, `turns` may still be another wiki's.
      turns={state.historyWikiId === wikiId ? state.turns : NO_TURNS}
      asking={state.asking}
      stopping={state.stoppingAnswer}
      chatStage={state.chatStage}
      draft={state.draft}
      locked={importingHere(state)}
      sendDisabled={!store.canSend()}
    />
  );
}

const NO_TURNS: ChatTurn[] = [];

// Turns drawn at first, and added by each «Mostra le domande precedenti»: every turn drawn
// costs the window memory and layout (with its four citations), and a conversation of
// hundreds of turns is read from its end.
export const SHOWN_TURNS = 40;

class ChatView extends Component<ChatProps> {
  shouldComponentUpdate(next: ChatProps) {
    const now = this.props as Record<string, unknown>;
    return Object.entries(next).some(([key, value]) => now[key] !== value);
  }
  render() {
    return <ChatBody {...this.props} />;
  }
}

function ChatBody({ store, wikiId, turns, asking, stopping, chatStage, draft, locked, sendDisabled }: ChatProps) {
  const end = useRef<HTMLDivElement>(null);
  const conversation = useRef<HTMLDivElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  // The text area is disabled while a question runs, which takes the focus away; it comes
  // back when the answer is in, so that the next question can be typed straight away.
  const refocus = useRef(false);
  const shown = useRef<{ turns: ChatTurn[]; wikiId: number | null; asking: boolean } | null>(null);
  // How many of the last turns are drawn, per wiki; and the distance from the bottom to keep
  // when earlier turns are added above.
  const [limit, setLimit] = useState({ wikiId, count: SHOWN_TURNS });
  const count = limit.wikiId === wikiId ? limit.count : SHOWN_TURNS;
  const keepBottom = useRef<number | null>(null);
  const first = Math.max(0, turns.length - count);
  // The same element for the same list: typing in the composer then leaves a long
  // conversation alone instead of comparing every turn again.
  const turnList = useMemo(
    () => (
      <ol class="turns">
        {turns.slice(first).map((turn) => (
          <Turn key={turn.id} turn={turn} store={store} />
        ))}
      </ol>
    ),
    [turns, first, store],
  );

  useLayoutEffect(() => {
    const view = conversation.current;
    if (keepBottom.current === null || !view) return;
    view.scrollTop = view.scrollHeight - keepBottom.current;
    keepBottom.current = null;
  }, [first]);

  useEffect(() => {
    const now = { turns, wikiId, asking };
    const target = scrollTarget(shown.current, now);
    shown.current = now;
    const view = conversation.current;
    if (!target || !view) return;
    if (target.kind === "turn") {
      const item = view.querySelectorAll(".turns > .chat-turn")[target.index - first];
      if (item) {
        scrollToTurn(view, item);
        return;
      }
    }
    const marker = end.current;
    marker?.scrollIntoView?.({ behavior: smoothTo(marker, view) ? "smooth" : "auto", block: "end" });
  }, [turns, asking, wikiId]);

  // The text area grows with its lines up to its maximum height, then scrolls.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, 160)}px`;
  }, [draft]);

  useEffect(() => {
    if (asking || !refocus.current) return;
    refocus.current = false;
    area.current?.focus();
  }, [asking]);

  const importing = locked;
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
      <ModeTabs tab="ibrida" store={store}>
        {turns.length > 0 && (
          <button type="button" class="reset-chat" disabled={asking || importing} onClick={() => store.askNewChat()}>
            Nuova chat
          </button>
        )}
      </ModeTabs>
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
        {first > 0 && (
          <button
            type="button"
            class="link-button earlier-turns"
            onClick={() => {
              const view = conversation.current;
              if (view) keepBottom.current = view.scrollHeight - view.scrollTop;
              setLimit({ wikiId, count: count + SHOWN_TURNS });
            }}
          >
            Mostra le domande precedenti ({first})
          </button>
        )}
        {turns.length > 0 && turnList}
        {asking && <Thinking stage={chatStage} stopping={stopping} store={store} />}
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
            value={draft}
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
