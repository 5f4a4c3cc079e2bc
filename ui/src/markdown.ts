// Markdown as the page shows it: an answer of the model, a source note, the wiki's index.
// Their text comes from imported documents and from the model, so none of it may become
// markup of its own: raw HTML is written out as text, links keep only web and mail
// addresses (and in-page anchors), and an image is drawn only from the application's own
// scheme; any other becomes its description.

import MarkdownIt from "markdown-it";
import type Token from "markdown-it/lib/token.mjs";

const LINK = /^(?:https?:\/\/|mailto:|#)/i;
const APP_IMAGE = /^corvia:\/\/app\//i;

// «[Fonte N]» in an answer's text, as the model writes it (sometimes with the document's
// name or page after the number, as the passages were shown to it).
const SOURCE_MARK = /\[Fonte\s+(\d+)[^\]\n]{0,120}\]/g;

export type AnswerPart = string | { text: string; number: number };

// The answer's text with each «[Fonte N]» that names one of its citations (1..`citations`)
// as a part of its own; a number the answer has no citation for stays text.
export function answerParts(text: string, citations: number): AnswerPart[] {
  const parts: AnswerPart[] = [];
  let from = 0;
  for (const match of text.matchAll(SOURCE_MARK)) {
    const number = Number(match[1]);
    if (number < 1 || number > citations) continue;
    if (match.index > from) parts.push(text.slice(from, match.index));
    parts.push({ text: match[0], number });
    from = match.index + match[0].length;
  }
  if (from < text.length) parts.push(text.slice(from));
  return parts;
}

interface Env {
  sources?: number;
}

const md = new MarkdownIt("default", { html: false, linkify: false, breaks: true, typographer: false });

// Asked of every link and image address once it is parsed; a refused one leaves its text as
// written. The application's scheme passes here for images only: a link to it is undone below
// (following one would take the window away from the page).
md.validateLink = (url: string) => {
  const u = url.trim();
  return LINK.test(u) || APP_IMAGE.test(u);
};

function sourceLinks(parts: AnswerPart[], make: (type: string, tag: string, nesting: -1 | 0 | 1) => Token): Token[] {
  const out: Token[] = [];
  for (const part of parts) {
    if (typeof part === "string") {
      const t = make("text", "", 0);
      t.content = part;
      out.push(t);
      continue;
    }
    const open = make("link_open", "a", 1);
    open.attrSet("href", `#fonte-${part.number}`);
    open.attrSet("class", "source-link");
    open.attrSet("data-source", String(part.number));
    const t = make("text", "", 0);
    t.content = part.text;
    out.push(open, t, make("link_close", "a", -1));
  }
  return out;
}

md.core.ruler.after("text_join", "corvia_safe_inline", (state) => {
  const env = state.env as Env;
  const sources = env.sources ?? 0;
  const make = (type: string, tag: string, nesting: -1 | 0 | 1) => new state.Token(type, tag, nesting);
  for (const block of state.tokens) {
    if (block.type !== "inline" || !block.children) continue;
    const out: Token[] = [];
    // For each open link: whether it was dropped (its close goes too).
    const links: boolean[] = [];
    for (const token of block.children) {
      if (token.type === "image") {
        if (APP_IMAGE.test(token.attrGet("src") ?? "")) {
          out.push(token);
        } else {
          const t = make("text", "", 0);
          t.content = token.content;
          out.push(t);
        }
        continue;
      }
      if (token.type === "link_open") {
        const keep = LINK.test(token.attrGet("href") ?? "");
        links.push(!keep);
        if (keep) {
          token.attrSet("rel", "noreferrer");
          out.push(token);
        }
        continue;
      }
      if (token.type === "link_close") {
        if (!links.pop()) out.push(token);
        continue;
      }
      // Inside a link a «[Fonte N]» stays its text: links do not nest.
      if (token.type === "text" && sources > 0 && !links.some((dropped) => !dropped)) {
        const parts = answerParts(token.content, sources);
        if (parts.length !== 1 || typeof parts[0] !== "string") {
          out.push(...sourceLinks(parts, make));
          continue;
        }
      }
      out.push(token);
    }
    block.children = out;
  }
});

// The HTML of `text` rendered as Markdown; with `sources`, each «[Fonte N]» naming one of
// them becomes a link `a.source-link[data-source=N]`.
export function renderMarkdown(text: string, sources = 0): string {
  const env: Env = { sources };
  return md.render(text, env).trim();
}
