import { render } from "preact";
import { hasBridge, openDialog } from "./bridge";
import { afterNextFrame, type KeyValueStorage } from "./chat";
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
  later: (job) => afterNextFrame(job),
});
// A copy still waiting for its frame is written before the page goes away.
addEventListener("pagehide", () => store.flushLocalCopies());
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "hidden") store.flushLocalCopies();
});

render(<App store={store} />, document.getElementById("app")!);
