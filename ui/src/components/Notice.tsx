export function Notice({ text, onClose }: { text: string; onClose: () => void }) {
  // The live region stays in the page so that a new text is announced when it appears.
  return (
    <div class="notice-region" role="status" aria-live="polite">
      {text !== "" && (
        <div class="notice">
          <span class="notice-text">{text}</span>
          <button type="button" class="notice-close" aria-label="Chiudi avviso" onClick={onClose}>
            ×
          </button>
        </div>
      )}
    </div>
  );
}
