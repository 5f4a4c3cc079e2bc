// The page's side of the window's bridge. The shell injects `window.__corvia` into its own
// page only (top frame, application scheme); in an ordinary browser it is missing and the
// page runs as a preview without commands.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  filters?: DialogFilter[];
  defaultPath?: string;
  canCreateDirectories?: boolean;
}

export type DialogAnswer = string | string[] | null;

interface NativeBridge {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  openDialog(options: OpenDialogOptions): Promise<DialogAnswer>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
}

function native(): NativeBridge | undefined {
  return (globalThis as { __corvia?: NativeBridge }).__corvia;
}

export function hasBridge(): boolean {
  return native() !== undefined;
}

// A failed command rejects with the core's message string; anything else that goes wrong
// on the way (no bridge, a reply that is not JSON) becomes a string too, so callers show
// every failure the same way.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

export async function invoke<T>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = native();
  if (!bridge) throw "ponte dei comandi non disponibile";
  return (await bridge.invoke(name, args)) as T;
}

export async function openDialog(options: OpenDialogOptions): Promise<DialogAnswer> {
  const bridge = native();
  if (!bridge) throw "finestra di dialogo non disponibile";
  return bridge.openDialog(options);
}

// Subscribes to an event; the returned function ends the subscription. Without a bridge the
// subscription fails silently, as the preview expects.
export function listen<T>(event: string, handler: (payload: T) => void): () => void {
  const bridge = native();
  if (!bridge) return () => {};
  return bridge.listen(event, handler as (payload: unknown) => void);
}
