// Drives Debian's Chromium against the built page with the scripted bridge. Every page records
// policy violations, uncaught errors and console errors; a test fails on any it did not expect.
import { mkdirSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { startServer } from './server';

export const ARTIFACTS = resolve(__dirname, '../test-artifacts');
// The scenario engine first: the mock builds its computer with it.
const MOCK_SOURCE = ['scenario.js', 'mock-bridge.js'].map((f) => readFileSync(resolve(__dirname, f), 'utf8')).join('\n');
// The back end's own description of its replies: the mock writes every member it names.
const SHAPES = Object.fromEntries(
  (JSON.parse(readFileSync(resolve(__dirname, '../../app/shell/command_table.json'), 'utf8')) as { commands: Array<{ name: string; reply: unknown }> }).commands.map(
    (row) => [row.name, row.reply],
  ),
);

// As root, in a closed network: no sandbox, no GPU, and nothing that phones out.
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export interface Reply {
  value?: unknown;
  error?: string;
  hang?: boolean;
  sequence?: Reply[];
}

/** How long a command of the scenario runs, and whether its first call fails. */
export interface Work {
  ms?: number;
  answerAfterMs?: number;
  failOnce?: string;
}

/** The computer of scenario.js: its state at the start and how its commands behave. */
export interface Scenario {
  status?: Record<string, unknown>;
  controls?: Record<string, unknown>;
  vms?: unknown[];
  environments?: unknown;
  image?: Record<string, unknown>;
  permissions?: Record<string, unknown>;
  software?: Record<string, unknown>;
  guestNetwork?: Record<string, unknown>;
  account?: { email: string | null; role: string };
  hostId?: string;
  agent?: { name: string; displayName: string };
  localNetwork?: string;
  preflight?: unknown;
  hostListFails?: boolean;
  engine?: { version?: string; approved?: boolean };
  pauseMs?: number | null;
  work?: Record<string, Work>;
}

export interface MockConfig {
  version?: string;
  replies?: Record<string, Reply>;
  dialogAnswers?: string[];
  scenario?: Scenario;
}

/** What mock-bridge.js records and offers in the page as `window.__vantorMock`. */
export interface MockBridge {
  scenario: { state: Record<string, unknown> } | null;
  calls: Array<{ command: string; args: Record<string, unknown>; at: number }>;
  dialogs: Array<{ text: string; options: { title?: string; kind?: string; buttons?: unknown } }>;
  setReply(command: string, reply: Reply): void;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  answerDialogs(labels: string[]): void;
}

declare global {
  interface Window {
    __vantorMock?: MockBridge;
  }
}

export interface Problems {
  violations: string[];
  errors: string[];
}

export interface Harness {
  url: string;
  browser: Browser;
  close(): Promise<void>;
}

/**
 * Debian's Chromium; Playwright gives every launch a new empty profile folder of its own. `extra`
 * adds switches, such as the fake microphone of the narration tests.
 */
export function launchBrowser(extra: readonly string[] = []): Promise<Browser> {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: [...CHROMIUM_ARGS, ...extra] });
}

/** Page script that records the policy violations the page itself sees. */
export const RECORD_VIOLATIONS = `window.__policyViolations = [];
document.addEventListener('securitypolicyviolation', function (e) {
  window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI);
});`;

export async function startHarness(extra: readonly string[] = []): Promise<Harness> {
  const served = await startServer();
  const browser = await launchBrowser(extra);
  return {
    url: served.url,
    browser,
    async close() {
      await browser.close();
      await served.close();
    },
  };
}

/** A fresh context (own storage) whose pages get the scripted bridge before any page script. */
export async function newContext(h: Harness, config: MockConfig, options: { width?: number; height?: number } = {}) {
  const context = await h.browser.newContext({ viewport: { width: options.width ?? 520, height: options.height ?? 760 } });
  await context.addInitScript({
    content: `${MOCK_SOURCE}
installVantorMock(${JSON.stringify({ shapes: SHAPES, ...config })});
${RECORD_VIOLATIONS}`,
  });
  return context;
}

/** Opens a page and starts recording what must not happen on it. */
export async function openPage(context: BrowserContext, url: string): Promise<{ page: Page; problems: Problems }> {
  const page = await context.newPage();
  const problems: Problems = { violations: [], errors: [] };
  page.on('pageerror', (error) => problems.errors.push(`uncaught: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const text = message.text();
    if (/content security policy/i.test(text)) problems.violations.push(text);
    else problems.errors.push(`console: ${text}`);
  });
  await page.goto(url);
  return { page, problems };
}

/** Policy violations seen by the page itself, added to those of the console. */
export async function collectProblems(page: Page, problems: Problems): Promise<Problems> {
  const seen = await page.evaluate(() => (window as unknown as { __policyViolations: string[] }).__policyViolations);
  return { violations: [...problems.violations, ...seen], errors: problems.errors };
}

export async function calls(page: Page): Promise<Array<{ command: string; args: Record<string, unknown>; at: number }>> {
  return page.evaluate(() => (window as unknown as { __vantorMock: { calls: never[] } }).__vantorMock.calls);
}

export function artifactPath(name: string): string {
  mkdirSync(ARTIFACTS, { recursive: true });
  return resolve(ARTIFACTS, name);
}

/** Replies for a freshly installed, signed-out Mac: enough for the whole dashboard frame. */
export function signedOutMac(): Record<string, Reply> {
  return {
    host_status: {
      value: {
        baseUrl: 'https://coordinator.invalid',
        email: null,
        role: null,
        signedIn: false,
        sessionExpired: false,
        sessionUnconfirmed: false,
        providers: { google: true, apple: false, email: false },
        daemonRunning: true,
        serviceInstalled: true,
        lumeVersion: null,
        lumeReady: false,
        hostId: null,
        platform: 'macos-aarch64',
        vmBackend: 'lume',
        vmProviderReady: null,
        vmProviderDetail: null,
        hostProfile: 'personal',
        enrollment: 'unenrolled',
        sharingScope: null,
        canChangeSharing: false,
        ownership: null,
        companyEnrollment: null,
        companySetup: 'none',
        computerName: 'Studio',
        networkConfigured: false,
        networkDeferred: false,
        networkState: null,
        authState: null,
        hostedAgents: 0,
        daemonUpdateFailure: null,
        cleanupWarning: null,
        settingsSetAside: null,
        runtimePacks: [],
        voice: {
          state: 'not_installed',
          detail: '',
          release: '',
          hostName: '',
          supported: true,
          installed: false,
          ready: false,
          updateAutomatically: false,
          downloadPercent: null,
        },
        cellHosting: null,
        cellHostingError: null,
        cellEligibility: null,
        cellEligibilityError: null,
        cellBackup: {
          configured: false,
          state: 'not_configured',
          backupId: null,
          sizeBytes: null,
          ciphertextDigest: null,
          verifiedAt: null,
          detail: '',
        },
        platformHost: false,
      },
    },
    private_network_status: { value: { installed: false } },
    glassport_status: {
      value: { helperPresent: true, granted: false, inputGranted: false, identity: null, detail: 'Screen sharing still needs macOS approval.' },
    },
    list_vms: { value: [] },
    host_controls: { value: { hostAgentEnabled: false, hostAgentAccess: 'desktop', slotCapacity: 2 } },
    setup_environments: { value: { profiles: [] } },
    setup_linux_environment_status: { value: { phase: 'idle' } },
    report_ui_signal: { value: null },
  };
}
