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

function shell(): VantorShell {
  const found = typeof window === 'undefined' ? undefined : window.__vantor;
  if (!found) throw NO_SHELL;
  return found;
}

/** The text of a rejection or thrown value, as the screens show it. */
export function errorText(reason: unknown): string {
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
    return await shell().invoke(command, args);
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
    if (active) handler(e?.payload);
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

/** The native message dialog. Resolves with the label of the button pressed. */
export async function showMessage(
  text: string,
  title?: string,
  kind?: 'info' | 'warning' | 'error',
  buttons?: MessageButtons,
): Promise<string> {
  return shell().message(text, { title, kind, buttons });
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
