// Diagnostic signals from the interface. They go to the back end fire-and-forget: a page that is
// already failing must never fail harder because reporting failed, and a loop of errors must not
// flood the back end, hence the per-minute cap.
import { invokeCommand } from './bridge';

export const UNHANDLED_ERROR = 'host_app.ui.unhandled_error';

const MAX_PER_WINDOW = 20;
const WINDOW_MS = 60_000;
const MAX_LINE = 1_000_000;
const CLASS_NAME = /^[A-Za-z_][A-Za-z0-9_]{0,79}$/;
const FILE_NAME = /^[A-Za-z0-9_-]{1,80}$/;
// A script of the bundle in a stack line or an error event: /assets/<file>.js[?query|#frag]:line[:col]
const ASSET_FRAME = /\/assets\/([^/\s?#:()]+)\.js(?:[?#][^\s:()]*)?:(\d+)(?::\d+)?/;

export interface SignalFrame {
  file: string;
  line: number;
}

export interface Signal {
  code: string;
  severity: 'error' | 'warning' | 'info';
  errorClass?: string | null;
  frames?: SignalFrame[] | null;
  attrs?: Record<string, string> | null;
}

/** The frame of the bundle named in one text (a stack line or "file:line"), if usable. */
export function parseFrame(text: string): SignalFrame | null {
  const m = ASSET_FRAME.exec(text);
  if (!m) return null;
  const name = m[1].replace(/-[A-Za-z0-9_-]{8}$/, '');
  if (!FILE_NAME.test(name)) return null;
  const line = Number(m[2]);
  if (!Number.isSafeInteger(line) || line > MAX_LINE) return null;
  return { file: `assets/${name}.js`, line };
}

/** The first line of a stack that names a bundle script, read as a frame. */
export function frameFromStack(stack: unknown): SignalFrame | null {
  if (typeof stack !== 'string') return null;
  const line = stack.split('\n').find((l) => ASSET_FRAME.test(l));
  return line === undefined ? null : parseFrame(line);
}

export function errorClassOf(error: unknown): string | null {
  if (error === null || (typeof error !== 'object' && typeof error !== 'function')) return null;
  const name = (error as { constructor?: { name?: unknown } }).constructor?.name;
  return typeof name === 'string' && CLASS_NAME.test(name) ? name : null;
}

export function createSignalReporter(send: (signal: Required<Signal>) => Promise<unknown>, now: () => number = Date.now) {
  let windowStart: number | null = null;
  let sent = 0;

  function report(signal: Signal): void {
    const at = now();
    if (windowStart === null || at - windowStart >= WINDOW_MS) {
      windowStart = at;
      sent = 0;
    }
    if (sent >= MAX_PER_WINDOW) return;
    sent += 1;
    try {
      send({
        code: signal.code,
        severity: signal.severity,
        errorClass: signal.errorClass ?? null,
        frames: signal.frames ?? null,
        attrs: signal.attrs ?? null,
      }).catch(() => undefined);
    } catch {
      /* reporting never throws */
    }
  }

  /** Reports an error object; `fallbackLocation` ("file:line" of an error event) serves without a stack. */
  function reportError(code: string, error: unknown, attrs?: Record<string, string>, fallbackLocation?: string): void {
    let frame = frameFromStack((error as { stack?: unknown } | null)?.stack);
    if (!frame && fallbackLocation) frame = parseFrame(fallbackLocation);
    report({ code, severity: 'error', errorClass: errorClassOf(error), frames: frame ? [frame] : null, attrs });
  }

  return { report, reportError };
}

const reporter = createSignalReporter((signal) => invokeCommand('report_ui_signal', { ...signal }));
export const reportSignal = reporter.report;
export const reportError = reporter.reportError;

/** Reports uncaught errors and unhandled rejections of the page. */
export function installGlobalErrorHandlers(target: Window = window): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    const location = event.filename ? `${event.filename}:${event.lineno}` : undefined;
    reportError(UNHANDLED_ERROR, event.error, undefined, location);
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    reportError(UNHANDLED_ERROR, event.reason);
  });
}
