// The real back end behind the page: vh-serve (the router with the headless shell) in a HOME of
// its own, with vh-fake-peers playing the coordinator and the host service, and a fake browser
// for the addresses the back end opens. The page is the one vh-serve embeds, served with the
// shell's own policy; the live bridge reaches the back end over the page's own origin.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { expect } from 'vitest';
import { MALFORMED_REPLY } from '../../src/commands';
import { RECORD_VIOLATIONS, collectProblems, openPage, type Problems } from '../harness';
import { DIST } from '../server';

const BUILD = process.env.VH_BUILD_DIR ?? resolve(__dirname, '../../../build');
const TOOLS = join(BUILD, 'tests/tools');
const LIVE_SOURCE = readFileSync(resolve(__dirname, '../live-bridge.js'), 'utf8');
export const FAKE_BROWSER = resolve(__dirname, 'fake-browser.mjs');

/** A scripted reply of a fake peer; a list is answered in turn, the last one repeating. */
export interface PeerReply {
  status?: number;
  json?: unknown;
  body?: string;
}
export type Routes = Record<string, PeerReply | PeerReply[]>;
export interface PeerRequest {
  method: string;
  path: string;
  query: string;
  body: string;
}

/** A child that speaks one JSON line per request on its standard input and output. */
class LineChild {
  private lines: string[] = [];
  private waiters: Array<(line: string) => void> = [];
  private stderr = '';
  readonly exited: Promise<number | null>;

  constructor(readonly name: string, private child: ChildProcessWithoutNullStreams) {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
    child.stderr.on('data', (chunk: Buffer) => {
      this.stderr = (this.stderr + chunk.toString()).slice(-8000);
    });
    this.exited = new Promise((done) => child.on('exit', (code) => done(code)));
    void this.exited.then(() => this.waiters.splice(0).forEach((w) => w('')));
  }

  async line(): Promise<string> {
    const ready = this.lines.shift();
    if (ready !== undefined) return ready;
    const line = await new Promise<string>((done) => this.waiters.push(done));
    if (line === '') throw new Error(`${this.name} ended: ${this.stderr}`);
    return line;
  }

  /** The lines it wrote that nobody has read yet, taken. */
  unread(): string[] {
    return this.lines.splice(0);
  }

  async ask(request: unknown): Promise<Record<string, unknown>> {
    this.child.stdin.write(`${JSON.stringify(request)}\n`);
    return JSON.parse(await this.line()) as Record<string, unknown>;
  }

  /** Closes its standard input, which ends it, and waits. */
  async close(): Promise<void> {
    this.child.stdin.end();
    await this.exited;
  }

  get errors(): string {
    return this.stderr;
  }
}

function tool(name: string): string {
  const path = join(TOOLS, name);
  if (!existsSync(path)) throw new Error(`${path} is missing: build the project first (cmake --build --preset default)`);
  return path;
}

/** Files by path relative to HOME: their text, or their text and mode (programs). */
export type Files = Record<string, string | { text: string; mode: number }>;

export interface BackEndOptions {
  /**
   * Files to write below the HOME before the back end starts (path relative to HOME); a function
   * is given the fake coordinator's address first.
   */
  files?: Files | ((coordinator: string) => Files);
  /** A signed-in session for the fake coordinator, in the back end's keychain. */
  session?: string;
  coordinator?: Routes;
  hostService?: Routes;
  /**
   * A computer whose host service is not installed yet: it answers nothing until the back end's
   * own install has launchd start it (vh-fake-peers "installable"), and the back end's Lume and
   * host-service installers find their sources.
   */
  installable?: boolean;
}

export interface BackEnd {
  /** The page's address. */
  url: string;
  home: string;
  script(peer: 'coordinator' | 'hostService', routes: Routes): Promise<void>;
  requests(peer: 'coordinator' | 'hostService'): Promise<PeerRequest[]>;
  /** The addresses the back end asked the system to open, in order. */
  openedUrls(): string[];
  /** The windows the back end opened so far, in order. */
  openedWindows(): Array<{ window: string; page: string }>;
  close(): Promise<void>;
}

export async function startBackEnd(options: BackEndOptions = {}): Promise<BackEnd> {
  const home = mkdtempSync(join(tmpdir(), 'vh-e2e-'));
  const peers = new LineChild('vh-fake-peers', spawn(tool('vh-fake-peers'), ['--home', home]));
  const started: LineChild[] = [peers];
  const stop = async () => {
    for (const child of started.reverse()) await child.close();
    rmSync(home, { recursive: true, force: true });
  };
  try {
    const { coordinator, ca } = JSON.parse(await peers.line()) as { coordinator: string; ca: string };
    const script = async (peer: 'coordinator' | 'hostService', routes: Routes) => {
      const answer = await peers.ask({ [peer]: routes });
      if (!answer.ok) throw new Error(`scripting ${peer}: ${String(answer.error)}`);
    };
    const files = typeof options.files === 'function' ? options.files(coordinator) : (options.files ?? {});
    for (const [path, file] of Object.entries(files)) {
      mkdirSync(dirname(join(home, path)), { recursive: true });
      if (typeof file === 'string') writeFileSync(join(home, path), file);
      else writeFileSync(join(home, path), file.text, { mode: file.mode });
    }
    if (options.coordinator) await script('coordinator', options.coordinator);
    if (options.hostService) await script('hostService', options.hostService);

    const openedLog = join(home, 'opened-urls.txt');
    const args = ['--home', home, '--coordinator', coordinator, '--ca', ca, '--tool', `xdg-open=${FAKE_BROWSER}`];
    const env: Record<string, string | undefined> = { ...process.env, VH_FAKE_BROWSER_LOG: openedLog };
    if (options.session) args.push('--session', options.session);
    if (options.installable) {
      const made = await peers.ask({ installable: true });
      if (typeof made.resources !== 'string') throw new Error(`vh-fake-peers installable: ${String(made.error)}`);
      args.push('--resources', made.resources, '--tool', `launchctl=${String(made.launchctl)}`);
      env.VH_FAKE_HOST_DAEMON = String(made.serviceProgram);
    }
    const serve = new LineChild('vh-serve', spawn(tool('vh-serve'), args, { env }));
    started.push(serve);
    const url = await serve.line();
    await expectFreshPage(url);
    const windows: Array<{ window: string; page: string }> = [];
    return {
      url,
      home,
      script,
      async requests(peer) {
        return (await peers.ask({ requests: peer })).requests as PeerRequest[];
      },
      openedUrls() {
        return existsSync(openedLog) ? readFileSync(openedLog, 'utf8').split('\n').filter(Boolean) : [];
      },
      openedWindows() {
        windows.push(...serve.unread().map((line) => JSON.parse(line) as { window: string; page: string }));
        return [...windows];
      },
      close: stop,
    };
  } catch (error) {
    await stop();
    throw error;
  }
}

/** vh-serve embeds ui/dist at build time: a page older than the one built here tests nothing. */
async function expectFreshPage(url: string): Promise<void> {
  const bundle = (html: string) => /\/assets\/index-[^"]+\.js/.exec(html)?.[0];
  const served = bundle(await (await fetch(url)).text());
  const built = bundle(readFileSync(join(DIST, 'index.html'), 'utf8'));
  if (served !== built) {
    throw new Error(`vh-serve embeds ${served} but ui/dist holds ${built}: rebuild (cmake --build --preset default)`);
  }
}

/** A fresh context (own storage) whose pages get the live bridge before any page script. */
export async function liveContext(
  browser: Browser,
  options: { dialogAnswers?: string[]; height?: number; replyPatches?: Record<string, Record<string, unknown>> } = {},
): Promise<BrowserContext> {
  const dialogAnswers = options.dialogAnswers ?? [];
  const replyPatches = options.replyPatches ?? {};
  const context = await browser.newContext({ viewport: { width: 520, height: options.height ?? 760 } });
  await context.addInitScript({
    content: `${LIVE_SOURCE}
installVantorLive(${JSON.stringify({ dialogAnswers, replyPatches })});
${RECORD_VIOLATIONS}`,
  });
  return context;
}

export interface LiveCall {
  command: string;
  args: Record<string, unknown>;
  at: number;
  error?: string | null;
}

/** What live-bridge.js records and offers in the page as `window.__vantorLive`. */
export interface LiveBridge {
  calls: LiveCall[];
  events: Array<{ event: string; payload: unknown }>;
  dialogs: Array<{ text: string; options: { title?: string; kind?: string; buttons?: unknown } }>;
  answerDialogs(labels: string[]): void;
  listenerCount(event: string): number;
}

declare global {
  interface Window {
    __vantorLive?: LiveBridge;
  }
}

export async function liveCalls(page: Page): Promise<LiveCall[]> {
  return page.evaluate(() => window.__vantorLive!.calls);
}

/**
 * Where the page and the back end disagreed: a call the back end refused as a caller mistake (a
 * command name it does not know, or arguments it cannot read), or a reply the page found
 * malformed and reported (a member of a kind its record does not take).
 */
export async function contractBreaches(page: Page): Promise<string[]> {
  const calls = await liveCalls(page);
  const refused = calls
    .filter((c) => typeof c.error === 'string' && /^(Command \S+ not found|invalid args )/.test(c.error))
    .map((c) => `${c.command} ${JSON.stringify(c.args)}: ${c.error}`);
  const malformed = calls
    .filter((c) => c.command === 'report_ui_signal' && c.args.code === MALFORMED_REPLY)
    .map((c) => `malformed reply: ${JSON.stringify(c.args.attrs)}`);
  return [...refused, ...malformed];
}

export interface LivePage {
  backEnd: BackEnd;
  context: BrowserContext;
  page: Page;
  problems: Problems;
}

/**
 * The page on a back end started from `options`, with motion reduced, finding `storage` among its
 * stored keys. `completedHost` marks the first-run setup of that host as done, as a computer that
 * finished it before.
 */
export async function openLive(
  browser: Browser,
  options: BackEndOptions,
  {
    live = {},
    storage = {},
    completedHost,
    dialogAnswers,
  }: {
    live?: Parameters<typeof liveContext>[1];
    storage?: Record<string, string>;
    completedHost?: string;
    dialogAnswers?: string[];
  } = {},
): Promise<LivePage> {
  const backEnd = await startBackEnd(options);
  const context = await liveContext(browser, { height: 900, ...live, ...(dialogAnswers ? { dialogAnswers } : {}) });
  const stored = completedHost ? { ...storage, [`setupCompleted:${completedHost}`]: '1' } : storage;
  await context.addInitScript({ content: `Object.entries(${JSON.stringify(stored)}).forEach(([k, v]) => localStorage.setItem(k, v));` });
  const { page, problems } = await openPage(context, backEnd.url);
  await page.emulateMedia({ reducedMotion: 'reduce' });
  return { backEnd, context, page, problems };
}

/** Checks that the back end understood every call of the page and nothing broke, then stops both. */
export async function closeLive({ backEnd, context, page, problems }: LivePage): Promise<void> {
  try {
    expect(await contractBreaches(page)).toEqual([]);
    const seen = await collectProblems(page, problems);
    expect(seen.violations, 'policy violations').toEqual([]);
    expect(seen.errors, 'uncaught errors').toEqual([]);
  } finally {
    await context.close();
    await backEnd.close();
  }
}
