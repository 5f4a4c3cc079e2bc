import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";
import type { DialogState, Store } from "../store";

const FOCUSABLE = "button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [href]";

// A modal question over the page. Keys typed in it are its own (the preview behind it turns
// no page and does not close); Esc is «Annulla»; Tab stays inside. The safe choice has the
// focus at first, so that Enter never deletes anything by surprise; the focus goes back
// where it was when the dialog closes.
export function Modal({
  kind,
  onCancel,
  children,
}: {
  kind: string;
  onCancel: () => void;
  children: ComponentChildren;
}) {
  const box = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const el = box.current;
    const first = el?.querySelector<HTMLElement>("[data-autofocus]") ?? el?.querySelector<HTMLElement>(FOCUSABLE);
    (first ?? el)?.focus();
    return () => {
      if (before && before.isConnected) before.focus();
    };
  }, []);
  const onKeyDown = (event: KeyboardEvent) => {
    event.stopPropagation();
    if (event.key === "Escape") {
      event.preventDefault();
      onCancel();
      return;
    }
    if (event.key !== "Tab") return;
    const items = [...(box.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? [])];
    if (items.length === 0) return;
    const at = items.indexOf(document.activeElement as HTMLElement);
    const next = event.shiftKey ? (at <= 0 ? items.length - 1 : at - 1) : at === items.length - 1 ? 0 : at + 1;
    event.preventDefault();
    items[next].focus();
  };
  return (
    <div class="dialog-backdrop">
      <div
        class="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="dialog-title"
        aria-describedby="dialog-text"
        data-dialog={kind}
        tabIndex={-1}
        ref={box}
        onKeyDown={onKeyDown}
      >
        {children}
      </div>
    </div>
  );
}

// The safe choice (with the focus) and the destructive one, both held while the work runs.
function DangerActions(props: {
  working: boolean;
  onCancel: () => void;
  cancelLabel?: string;
  cancelAction?: string;
  confirm: string;
  busy: string;
  onConfirm: () => void;
}) {
  return (
    <div class="dialog-actions">
      <button
        type="button"
        class="secondary"
        data-autofocus
        data-action={props.cancelAction ?? "cancel"}
        disabled={props.working}
        onClick={props.onCancel}
      >
        {props.cancelLabel ?? "Annulla"}
      </button>
      <button type="button" class="danger" data-action="confirm" disabled={props.working} onClick={props.onConfirm}>
        {props.working ? props.busy : props.confirm}
      </button>
    </div>
  );
}

function ErrorLine({ prefix, error }: { prefix: string; error: string | null }) {
  if (error === null) return null;
  return (
    <p class="dialog-error" role="alert">
      {prefix}
      {error}
    </p>
  );
}

// The confirmations the store asks for (state.dialog), drawn over the page.
export function Dialogs({ dialog, store }: { dialog: DialogState | null; store: Store }) {
  if (!dialog) return null;
  const cancel = () => store.closeDialog();
  switch (dialog.kind) {
    case "remove-document": {
      const d = dialog.document;
      return (
        <Modal kind="remove-document" onCancel={cancel}>
          <h2 id="dialog-title" class="dialog-title">
            Rimuovere «{d.name}» dalla Wiki?
          </h2>
          <div id="dialog-text" class="dialog-text">
            <p>
              I suoi passaggi e la sua nota escono dalla Wiki e dalle ricerche. Il file «{d.path}» resta dov’è: non
              viene toccato, e gli aggiornamenti della cartella non lo importano di nuovo.
            </p>
            <p class="dialog-aside">
              Le risposte già date che lo citano restano leggibili. Per riaverlo nella Wiki, importa il file con «+
              Documenti».
            </p>
          </div>
          <ErrorLine prefix="Rimozione non riuscita: " error={dialog.error} />
          <DangerActions
            working={dialog.working}
            onCancel={cancel}
            confirm="Rimuovi"
            busy="Rimozione…"
            onConfirm={() => void store.confirmRemoveDocument()}
          />
        </Modal>
      );
    }
    case "delete-wiki": {
      const w = dialog.wiki;
      if (!dialog.files) {
        return (
          <Modal kind="delete-wiki" onCancel={cancel}>
            <h2 id="dialog-title" class="dialog-title">
              Rimuovere «{w.name}» dalla libreria?
            </h2>
            <div id="dialog-text" class="dialog-text">
              <p>
                La Wiki non comparirà più nell’elenco. La sua cartella «{w.rootPath}» resta sul computer con tutti i
                file: nulla viene eliminato.
              </p>
            </div>
            <button
              type="button"
              class="link-button dialog-more"
              data-action="delete-files"
              disabled={dialog.working}
              onClick={() => store.chooseDeleteFiles(true)}
            >
              Elimina anche i file creati dalla Wiki…
            </button>
            <ErrorLine prefix="Rimozione non riuscita: " error={dialog.error} />
            <DangerActions
              working={dialog.working}
              onCancel={cancel}
              confirm="Rimuovi dalla libreria"
              busy="Rimozione…"
              onConfirm={() => void store.confirmDeleteWiki()}
            />
          </Modal>
        );
      }
      return (
        <Modal kind="delete-wiki-files" onCancel={cancel}>
          <h2 id="dialog-title" class="dialog-title">
            Eliminare anche i file della Wiki «{w.name}»?
          </h2>
          <div id="dialog-text" class="dialog-text">
            <p>
              Dalla cartella «{w.rootPath}» verranno eliminati solo i file che la Wiki stessa ha scritto: il suo
              database, l’indice index.md, le note delle fonti e le cache. La cartella viene eliminata solo se poi resta
              vuota.
            </p>
            <p class="dialog-safe">
              I tuoi documenti non vengono mai toccati, né alcun altro file che la Wiki non ha creato.
            </p>
            <p class="dialog-aside">L’eliminazione non si può annullare.</p>
          </div>
          <ErrorLine prefix="Eliminazione non riuscita: " error={dialog.error} />
          <DangerActions
            working={dialog.working}
            onCancel={() => store.chooseDeleteFiles(false)}
            cancelLabel="Indietro"
            cancelAction="back"
            confirm="Elimina i file e rimuovi"
            busy="Eliminazione…"
            onConfirm={() => void store.confirmDeleteWiki()}
          />
        </Modal>
      );
    }
    case "new-chat": {
      const working = dialog.working !== null;
      return (
        <Modal kind="new-chat" onCancel={cancel}>
          <h2 id="dialog-title" class="dialog-title">
            Iniziare una nuova chat?
          </h2>
          <div id="dialog-text" class="dialog-text">
            <p>
              La conversazione di «{dialog.wikiName}» verrà cancellata e non potrà essere recuperata. Puoi prima
              salvarne la trascrizione in un file Markdown.
            </p>
          </div>
          <ErrorLine prefix="" error={dialog.error} />
          <div class="dialog-actions">
            <button type="button" class="secondary" data-autofocus data-action="cancel" disabled={working} onClick={cancel}>
              Annulla
            </button>
            <span class="dialog-gap"></span>
            <button
              type="button"
              class="secondary"
              data-action="save-transcript"
              disabled={working}
              onClick={() => void store.saveTranscriptAndClear()}
            >
              {dialog.working === "save" ? "Salvataggio…" : "Salva la trascrizione"}
            </button>
            <button
              type="button"
              class="danger"
              data-action="confirm"
              disabled={working}
              onClick={() => void store.confirmNewChat()}
            >
              Cancella la chat
            </button>
          </div>
        </Modal>
      );
    }
  }
}
