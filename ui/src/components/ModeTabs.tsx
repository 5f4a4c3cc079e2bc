import type { ComponentChildren } from "preact";
import { TAB_LABELS, type Store, type Tab } from "../store";

const TABS: Tab[] = ["ibrida", "wiki", "fonti"];

// The card's tab row: the three views of the wiki, and at its right end what the view adds.
export function ModeTabs({ tab, store, children }: { tab: Tab; store: Store; children?: ComponentChildren }) {
  return (
    <div class="mode-tabs">
      <div class="tabs" role="tablist" aria-label="Modalità di risposta">
        {TABS.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            class={`tab${t === tab ? " current" : ""}`}
            aria-selected={t === tab ? "true" : "false"}
            data-tab={t}
            onClick={() => store.setTab(t)}
          >
            {TAB_LABELS[t]}
          </button>
        ))}
      </div>
      {children}
    </div>
  );
}
