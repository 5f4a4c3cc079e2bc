// The person's settings that outlive a reload, kept in the browser's local storage beside
// the conversation's copy: the ranking. The address, the model and the token are the core's
// to keep (a settings file, the desktop's keyring), read and written through its commands.

import type { KeyValueStorage } from "./chat";
import type { Ranking } from "./types";

export const RANKING_KEY = "corvia-wiki-ai:ranking";

// The ranking chosen last. Only a stored "classic" turns the exact search on: anything
// else (nothing stored, a value some other version wrote, a storage that refuses to read)
// leaves the default, which is what the core does without the key too.
export function readRanking(storage: KeyValueStorage | null): Ranking {
  try {
    return storage?.getItem(RANKING_KEY) === "classic" ? "classic" : "italian";
  } catch {
    return "italian";
  }
}

// The default is stored as nothing, so that a page that never touched the setting and one
// that turned it off again read the same. A failed write is let go: the choice still holds
// until the page closes.
export function writeRanking(storage: KeyValueStorage | null, ranking: Ranking): void {
  try {
    if (ranking === "classic") storage?.setItem(RANKING_KEY, ranking);
    else storage?.removeItem(RANKING_KEY);
  } catch {
    // nothing to do: only the next start forgets it
  }
}
