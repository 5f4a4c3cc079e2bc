import { useMemo } from "preact/hooks";
import { renderMarkdown } from "../markdown";

// Markdown drawn from the safe renderer's HTML (no raw HTML of the text survives it). A link
// never takes the window anywhere: a «[Fonte N]» link calls `onSource`, any other is only
// shown (its address as its tooltip).
export function Markdown({
  text,
  sources = 0,
  class: className = "",
  onSource,
}: {
  text: string;
  sources?: number;
  class?: string;
  onSource?: (number: number, link: HTMLElement) => void;
}) {
  const html = useMemo(() => ({ __html: renderMarkdown(text, sources) }), [text, sources]);
  return (
    <div
      class={`markdown ${className}`.trim()}
      dangerouslySetInnerHTML={html}
      onClick={(event) => {
        const link = (event.target as Element | null)?.closest?.("a");
        if (!link) return;
        event.preventDefault();
        const number = Number(link.getAttribute("data-source"));
        if (number > 0) onSource?.(number, link as HTMLElement);
      }}
    />
  );
}
