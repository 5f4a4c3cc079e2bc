import { useLayoutEffect, useState } from "preact/hooks";
import { listen } from "../bridge";
import type { Store, UiState } from "../store";
import type { ImportProgress, SyncReport } from "../types";
import { Dialogs } from "./Dialog";
import { Notice } from "./Notice";
import { CreateWiki, ModelChoice, SystemCheck, Welcome } from "./Setup";
import { Sidebar } from "./Sidebar";
import { Topbar } from "./Topbar";
import { Workspace } from "./Workspace";

function useStoreState(store: Store): UiState {
  const [state, setState] = useState(store.state);
  // Layout effects run as soon as the first tree is in the document, before the browser paints
  // it: a plain effect would wait for that first paint (long in software rendering) before the
  // start-up calls leave.
  useLayoutEffect(() => {
    const stop = store.subscribe(() => setState(store.state));
    setState(store.state);
    return () => {
      stop();
    };
  }, [store]);
  return state;
}

function Section({ state, store }: { state: UiState; store: Store }) {
  switch (state.step) {
    case 0:
      return <Welcome state={state} store={store} />;
    case 1:
      return <SystemCheck state={state} store={store} />;
    case 2:
      return <ModelChoice state={state} store={store} />;
    case 3:
      return <CreateWiki state={state} store={store} />;
    case 4:
      return state.activeWiki ? <Workspace state={state} store={store} /> : <Welcome state={state} store={store} />;
  }
}

export function App({ store }: { store: Store }) {
  const state = useStoreState(store);
  const [ready, setReady] = useState(false);

  useLayoutEffect(() => {
    const stops = [
      listen<ImportProgress>("import-progress", store.onImportProgress),
      listen<string>("chat-progress", store.onChatProgress),
      listen<SyncReport>("sync-report", store.onSyncReport),
    ];
    store.start();
    setReady(true);
    return () => stops.forEach((stop) => stop());
  }, [store]);

  const workspace = state.step === 4 && state.activeWiki !== null;
  return (
    <div class="app-shell" data-ready={ready ? "1" : "0"}>
      <Topbar serverStatus={state.serverStatus} />
      <Sidebar state={state} store={store} />
      <main class={`content${workspace ? " workspace-content" : ""}`}>
        <Section state={state} store={store} />
      </main>
      <Notice text={state.notice} onClose={() => store.set({ notice: "" })} />
      <Dialogs dialog={state.dialog} store={store} />
    </div>
  );
}
