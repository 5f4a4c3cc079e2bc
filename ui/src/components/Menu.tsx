import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";

export interface MenuItem {
  label: string;
  // The data-action of its button, for the end-to-end journeys.
  action: string;
  onSelect: () => void;
  disabled?: boolean;
  danger?: boolean;
}

// Where the list opens: under the button, its right edge on the button's, above the button
// when there is no room below. Fixed to the window, so that no scrolling box (the sidebar,
// the documents' table) cuts it off.
function place(button: HTMLElement, menu: HTMLElement): { top: number; right: number } {
  const r = button.getBoundingClientRect();
  const height = menu.offsetHeight;
  const below = r.bottom + 4;
  const top = below + height > window.innerHeight - 8 && r.top - 4 - height >= 8 ? r.top - 4 - height : below;
  return { top, right: Math.max(8, window.innerWidth - r.right) };
}

// A "⋯" button with a short list of actions. Up and Down move among them, Esc closes and
// gives the focus back to the button; a click elsewhere, a scroll or a new window size close
// it too.
export function ActionsMenu({ label, items, class: extra = "" }: { label: string; items: MenuItem[]; class?: string }) {
  const [open, setOpen] = useState(false);
  const [at, setAt] = useState<{ top: number; right: number } | null>(null);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (!open || !button.current || !list.current) return;
    setAt(place(button.current, list.current));
    list.current.querySelector<HTMLElement>("button:not(:disabled)")?.focus();
  }, [open]);

  useEffect(() => {
    if (!open) return;
    const close = (event: Event) => {
      const target = event.target as Node | null;
      if (target && (list.current?.contains(target) || button.current?.contains(target))) return;
      setOpen(false);
    };
    const away = () => setOpen(false);
    document.addEventListener("mousedown", close, true);
    document.addEventListener("focusin", close, true);
    window.addEventListener("resize", away);
    document.addEventListener("scroll", away, true);
    return () => {
      document.removeEventListener("mousedown", close, true);
      document.removeEventListener("focusin", close, true);
      window.removeEventListener("resize", away);
      document.removeEventListener("scroll", away, true);
    };
  }, [open]);

  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    const buttons = [...(list.current?.querySelectorAll<HTMLElement>("button:not(:disabled)") ?? [])];
    const index = buttons.indexOf(document.activeElement as HTMLElement);
    if (event.key === "Escape" || event.key === "Tab") {
      if (event.key === "Escape") event.preventDefault();
      setOpen(false);
      button.current?.focus();
    } else if ((event.key === "ArrowDown" || event.key === "ArrowUp") && buttons.length > 0) {
      event.preventDefault();
      const step = event.key === "ArrowDown" ? 1 : -1;
      buttons[(index + step + buttons.length) % buttons.length].focus();
    }
  };

  return (
    <span class={`actions-menu ${extra}`.trim()}>
      <button
        type="button"
        class="menu-button"
        ref={button}
        aria-label={label}
        title={label}
        aria-haspopup="menu"
        aria-expanded={open ? "true" : "false"}
        onClick={() => setOpen(!open)}
      >
        <span aria-hidden="true">⋯</span>
      </button>
      {open && (
        <div
          class="menu"
          role="menu"
          aria-label={label}
          ref={list}
          style={at ? { top: `${at.top}px`, right: `${at.right}px` } : { visibility: "hidden" }}
          onKeyDown={onKeyDown}
        >
          {items.map((item) => (
            <button
              key={item.action}
              type="button"
              role="menuitem"
              class={`menu-item${item.danger ? " is-danger" : ""}`}
              data-action={item.action}
              disabled={item.disabled}
              onClick={() => {
                // The focus back on the button first: a dialog opened by the item gives it
                // back there when it closes.
                button.current?.focus();
                setOpen(false);
                item.onSelect();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
