// The page's only door to the back end. The desktop shell injects `window.__vantor`; nothing else
// in the interface touches it, so tests can replace the whole back end with one scripted object.

/** Buttons of a native message dialog: a preset such as "YesNo", or custom labels. */
export type MessageButtons =
  | string
  | { ok: string }
  | { ok: string; cancel: string }
  | { yes: string; no: string; cancel: string };

export interface ShellEvent {
  event: string;
  payload: unknown;
}

/** What the desktop shell injects as `window.__vantor`. */
export interface VantorShell {
  /** Runs a named command; rejects with the back end's message text. */
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** Listens to a named event for any window target; resolves with the operation that stops it. */
  listen(event: string, handler: (event: ShellEvent) => void): Promise<() => void | Promise<void>>;
  /** The native message dialog; resolves with the label of the button pressed. */
  message(text: string, options: { title?: string; kind?: string; buttons?: MessageButtons }): Promise<string>;
  /** The application's version. */
  appVersion(): Promise<string>;
}

declare global {
  interface Window {
    __vantor?: VantorShell;
  }
}

const NO_SHELL = 'Vantor Host is not connected to its background app.';

/**
 * The most of one text from the back end the page keeps: room for any log tail or detail, while a
 * runaway text of megabytes would make every render of the page that shows it crawl.
 */
export const PEER_TEXT_LIMIT = 20_000;
const HALF = PEER_TEXT_LIMIT / 2;

/** A text cut to the limit keeps its head and its tail, as a failure names its cause at its end. */
function boundText(text: string): string {
  return text.length > PEER_TEXT_LIMIT ? `${text.slice(0, HALF)}…${text.slice(-HALF)}` : text;
}

/**
 * Replies kept whole: what the owner reviews before approving it, and what the page sends back as
 * it came (the controls of a compare-and-set write, a run's id and revision).
 */
const WHOLE_REPLIES: ReadonlySet<string> = new Set(['apprentice_run_status', 'host_controls', 'update_host_controls']);

/**
 * A value from the back end with each of its texts, keys included, cut to the limit (an ellipsis
 * stands where the middle was). What holds no longer text comes back as it was.
 */
export function boundPeerText<T>(value: T): T {
  if (typeof value === 'string') return boundText(value) as T;
  if (Array.isArray(value)) {
    const items = value.map(boundPeerText);
    return (items.some((item, i) => item !== value[i]) ? items : value) as T;
  }
  if (value && typeof value === 'object') {
    const entries = Object.entries(value).map(([k, v]) => [boundPeerText(k), boundPeerText(v)] as const);
    const source = value as Record<string, unknown>;
    if (entries.every(([k, v]) => k in source && source[k] === v)) return value;
    const out: Record<string, unknown> = {};
    // As own members, even one named "__proto__".
    for (const [k, v] of entries) Object.defineProperty(out, k, { value: v, enumerable: true, writable: true, configurable: true });
    return out as T;
  }
  return value;
}

function shell(): VantorShell {
  const found = typeof window === 'undefined' ? undefined : window.__vantor;
  if (!found) throw NO_SHELL;
  return found;
}

/** The text of a rejection or thrown value, as the screens show it. */
export function errorText(reason: unknown): string {
  return boundPeerText(anyText(reason));
}

function anyText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message || reason.name;
  if (reason && typeof reason === 'object' && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  try {
    const json = JSON.stringify(reason);
    if (json !== undefined) return json;
  } catch {
    /* fall through */
  }
  return String(reason);
}

/**
 * Runs a back-end command by name, unchecked. Resolves with its reply; rejects with the back end's
 * message string. Screens call commands through `callCommand` of ./commands, which checks both.
 */
export async function invokeCommand(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
  try {
    const reply = await shell().invoke(command, args);
    return WHOLE_REPLIES.has(command) ? reply : boundPeerText(reply);
  } catch (reason) {
    throw errorText(reason);
  }
}

export type Result<T> = { ok: true; value: T } | { ok: false; error: string };

/**
 * Subscribes to a pushed event; the handler receives its payload. Resolves with the operation that
 * unsubscribes: it drops the local handler first, so nothing arrives after it, then tells the shell.
 */
export async function subscribeEvent(event: string, handler: (payload: unknown) => void): Promise<() => void> {
  let active = true;
  const stop = await shell().listen(event, (e) => {
    if (active) handler(boundPeerText(e?.payload));
  });
  return () => {
    if (!active) return;
    active = false;
    try {
      void Promise.resolve(stop()).catch(() => undefined);
    } catch {
      /* the shell forgets the listener with the page anyway */
    }
  };
}

/** The rule a dialog's texts pass before they show; the page installs its own at start. */
let dialogText: (text: string, lines: boolean) => string = (text) => text;

/** Makes native dialogs show their texts as the page does (a question may name a peer's computer). */
export function setDialogText(rule: (text: string, lines: boolean) => string): void {
  dialogText = rule;
}

/** The native message dialog. Resolves with the label of the button pressed. */
export async function showMessage(
  text: string,
  title?: string,
  kind?: 'info' | 'warning' | 'error',
  buttons?: MessageButtons,
): Promise<string> {
  return shell().message(dialogText(text, true), { title: title === undefined ? undefined : dialogText(title, false), kind, buttons });
}

/** Asks a yes/no question; true only when the OK button was pressed. */
export async function askToConfirm(
  text: string,
  title?: string,
  kind?: 'info' | 'warning',
  okLabel?: string,
  cancelLabel?: string,
): Promise<boolean> {
  if (okLabel !== undefined || cancelLabel !== undefined) {
    const ok = okLabel ?? 'Yes';
    const pressed = await showMessage(text, title, kind, { ok, cancel: cancelLabel ?? 'No' });
    return pressed === ok;
  }
  return (await showMessage(text, title, kind, 'YesNo')) === 'Yes';
}

/** The application's version string. */
export async function readAppVersion(): Promise<string> {
  return shell().appVersion();
}
