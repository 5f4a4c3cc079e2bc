import { render } from "preact";
import { hasBridge, openDialog } from "./bridge";
import type { KeyValueStorage } from "./chat";
import { createCommands } from "./commands";
import { App } from "./components/App";
import { Store } from "./store";
import "./fonts.css";
import "./style.css";

function localStorageOrNull(): KeyValueStorage | null {
  try {
    return window.localStorage;
  } catch {
    return null; // storage disabled: the conversation lives in the core only
  }
}

const store = new Store({
  commands: hasBridge() ? createCommands() : null,
  openDialog,
  storage: localStorageOrNull(),
});

render(<App store={store} />, document.getElementById("app")!);
