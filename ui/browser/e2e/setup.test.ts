// The setup, the host agent and Computers for Agents on the real back end, with the fake
// coordinator and host service: every call the page makes must be one the back end understands.
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { launchBrowser } from '../harness';
import { closeLive, liveCalls, liveContext, openLive, type BackEndOptions, type Files, type PeerReply } from './backend';
import * as computers from './computers';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const open = (options: BackEndOptions, live: Parameters<typeof liveContext>[1] = {}, storage: Record<string, string> = {}) =>
  openLive(browser, options, { live, storage });
const close = closeLive;

// The back end answers on a loaded machine too: waits are generous, and end as soon as they hold.
const poll = <T>(read: () => Promise<T>) => expect.poll(read, { timeout: 30_000 });
const json = (value: unknown, status = 200): PeerReply => ({ status, json: value });
const card = (page: Page) => page.getByRole('region', { name: 'Set up Vantor Host' });
const toasts = (page: Page) => page.locator('#vantor-toasts').innerText();
const callsOf = async (page: Page, command: string) => (await liveCalls(page)).filter((c) => c.command === command);
const LUME = { '.local/bin/lume': { text: '#!/bin/sh\necho "lume v0.5.3"\n', mode: 0o755 } };
const NOT_INSTALLED_IMAGE = { profiles: [{ guest_profile: 'ubuntu-26.04-arm64', installed: false, qualified: false, release: null, removable: false }] };

describe('setup on the real back end', () => {
  test('a signed-out computer: choose, sign in, enroll and prepare, then the approvals as far as this platform allows', async () => {
    const opened = await open({
      files: LUME,
      hostService: {
        'GET /healthz': json({ ok: true }),
        'GET /vms': json({ vms: [] }),
        'GET /environments': json(NOT_INSTALLED_IMAGE),
        'GET /activity': json({ version: 1, state: 'idle', activities: [], unavailable: [], paused: false }),
        'GET /desktop/permissions': json({ helper_present: true, screen: false, accessibility: false }),
      },
      coordinator: computers.registering({
        [`POST /me/hosts/${computers.HOST_ID}/private-network-enrollment`]: json({
          backend: 'wellmere',
          credential: 'wm-e2e-credential-0123456789',
          management_url: 'https://controller.example.test',
          controller_ca_pem: null,
        }),
      }),
    });
    const { page, backEnd } = opened;
    try {
      const choose = card(page).getByRole('heading', { name: 'What should this Mac do?' });
      await poll(() => choose.count()).toBe(1);
      await card(page).getByRole('button', { name: 'Continue' }).click();
      const google = card(page).getByRole('button', { name: 'Continue with Google' });
      await poll(() => google.count()).toBe(1);
      expect(await card(page).getByRole('button', { name: 'Continue with email' }).count()).toBe(1);
      await google.click();

      // Signed in through the browser's callback, the preparation registers this computer with the
      // network put off for the password prompt, finds the approved engine and the running service.
      await poll(() => card(page).getByRole('list', { name: 'macOS approvals' }).count()).toBe(1);
      expect((await callsOf(page, 'enroll_host')).map((c) => c.args)).toEqual([{ attachNetwork: false, deferNetworkForApproval: true }]);
      const registration = (await backEnd.requests('coordinator')).find((r) => r.method === 'POST' && r.path === '/me/hosts');
      expect(JSON.parse(registration!.body)).toMatchObject({ host_profile: 'personal', platform: 'macos-aarch64', vm_backend: 'lume' });
      expect(await page.locator('header').innerText()).toContain(computers.EMAIL);

      const approvals = card(page).getByRole('list', { name: 'macOS approvals' });
      await approvals.getByRole('button', { name: 'Ask macOS' }).click();
      await poll(async () => (await callsOf(page, 'local_network_access')).filter((c) => c.error !== undefined).length).toBe(1);
      expect(await approvals.locator(':scope > li').first().getAttribute('data-state')).not.toBe('todo');

      // The password prompt's step stops at the private network's runtime check on this platform.
      await approvals.getByRole('button', { name: 'Continue with password' }).click();
      await poll(() => approvals.innerText()).toContain('This Mac couldn’t join your workspace.');
      const [attach] = await callsOf(page, 'enroll_host').then((all) => all.slice(1));
      expect(attach.args).toMatchObject({ attachNetwork: true });
      expect(typeof attach.error).toBe('string');
      expect(
        (await backEnd.requests('coordinator')).some((r) => r.path === `/me/hosts/${computers.HOST_ID}/private-network-enrollment`),
      ).toBe(true);
      await approvals.getByRole('button', { name: 'View diagnostics' }).click();
      await poll(() => page.getByRole('dialog', { name: 'Setup diagnostics' }).innerText()).toContain(attach.error);
    } finally {
      await close(opened);
    }
  });
});

describe('the first run of a computer with nothing installed, on the real back end', () => {
  // Nothing but the account exists: no host service (the back end installs it from its bundled
  // source, and launchd starts it), no Lume (its bundled installer puts one in place), no
  // registration. The host service's status moves as these happen: it answers once installed and
  // reports the enrollment once the settings file holds it.
  test('walks from signed out to an enrolled dashboard', async () => {
    const opened = await open({
      installable: true,
      hostService: {
        'GET /vms': json({ vms: [] }),
        'GET /environments': json({ profiles: [{ guest_profile: 'ubuntu-26.04-arm64', installed: true, qualified: true, release: '2026.04.1', removable: false }] }),
        'GET /activity': json({ version: 1, state: 'idle', activities: [], unavailable: [], paused: false }),
        'GET /desktop/permissions': json({ helper_present: true, screen: true, accessibility: true }),
      },
      coordinator: computers.registering({
        [`POST /me/hosts/${computers.HOST_ID}/private-network-enrollment`]: json({ detail: 'private networking is disabled for this customer' }, 503),
      }),
    });
    const { page, backEnd } = opened;
    try {
      await poll(() => card(page).getByRole('heading', { name: 'Give your Agents a home' }).count()).toBe(1);
      expect(await backEnd.requests('hostService')).toEqual([]);
      await card(page).getByRole('button', { name: /Run a computer inside this computer for Agents/ }).click();
      await card(page).getByRole('button', { name: 'Continue' }).click();
      await poll(() => card(page).getByRole('button', { name: 'Continue with Google' }).count()).toBe(1);
      await card(page).getByRole('button', { name: 'Continue with Google' }).click();

      // The back end's own installers ran: the engine is in place, and launchd started the host
      // service, which answers now and has read the registration from the settings file.
      const approvals = card(page).getByRole('list', { name: 'macOS approvals' });
      await expect.poll(() => approvals.count(), { timeout: 120_000, message: 'the preparation reaches the approvals' }).toBe(1);
      for (const command of ['enroll_host', 'setup_install_lume', 'setup_install_daemon'])
        expect((await callsOf(page, command)).map((c) => c.error), command).toContain(null);
      expect(await page.evaluate(() => window.__vantor!.invoke('host_auth_state', {}))).toBe('enrolled');
      const firstServed = (await backEnd.requests('hostService'))[0];
      expect(firstServed).toMatchObject({ method: 'GET', path: '/healthz' });

      // The workspace has no private network: the password step finds nothing to approve.
      await approvals.getByRole('button', { name: 'Continue with password' }).click();
      await card(page).getByRole('button', { name: 'Continue', exact: true }).click();
      await poll(() => card(page).getByRole('heading', { name: 'Your Mac is ready' }).count()).toBe(1);
      await card(page).getByRole('button', { name: 'Open Host dashboard' }).click();

      await poll(() => card(page).count()).toBe(0);
      await poll(() => page.getByRole('main').getByRole('status').first().innerText()).toContain('Mac Host service running; 0 Agents here');
      expect(await page.locator('header').innerText()).toContain(computers.EMAIL);
      expect(await page.evaluate(() => window.__vantor!.invoke('host_status', {}))).toMatchObject({
        signedIn: true,
        hostId: computers.HOST_ID,
        enrollment: 'mine',
        daemonRunning: true,
        serviceInstalled: true,
        lumeReady: true,
        authState: 'enrolled',
      });
    } finally {
      await close(opened);
    }
  }, 240_000);
});

const OFF = { hostProfile: 'personal', slotCapacity: 2, hostAgentEnabled: false, hostAgentAccess: 'desktop', remoteViewEnabled: false };
const ON = { ...OFF, hostAgentEnabled: true };
const HOST_NATIVE_READY = {
  host_id: computers.HOST_ID,
  label: 'Studio',
  revoked: false,
  capabilities: { guest_profiles: [{ guest_profile: 'host-native', installed: true, qualified: true }] },
};

/**
 * An enrolled computer whose setup is finished, its private network joined. Nothing then reads the
 * controls again by itself, so a test can say what the host service answers after each write.
 */
function enrolledWith(controls: Record<string, unknown>, coordinator: Record<string, PeerReply | PeerReply[]> = {}): BackEndOptions {
  const base = computers.enrolled({
    'GET /controls': json(controls),
    'GET /host-agent': json({ phase: 'ready', runtime_ready: true, detail: '' }),
  });
  const files = base.files as (coordinator: string) => Files;
  return {
    ...base,
    files: (address) => ({
      ...files(address),
      '.quorl/host_app_network.json': JSON.stringify({ network_enrollment_host_id: computers.HOST_ID, network_enrollment_complete: true }),
    }),
    coordinator: { ...base.coordinator, ...coordinator },
  };
}
const DONE = { [`setupCompleted:${computers.HOST_ID}`]: '1' };

describe('the host agent and Agent computers on the real back end', () => {
  test('the host agent turns on, gets its Agent from the coordinator, and turns off once its pause settles', async () => {
    const placed = { name: 'studio', desired_placement_kind: 'mac', desired_guest_profile: 'host-native', desired_host_id: computers.HOST_ID, placement_state: 'settled' };
    const parked = { ...placed, desired_placement_kind: 'parked', desired_host_id: null };
    const opened = await open(
      enrolledWith(OFF, {
        [`GET /fleet/hosts/${computers.HOST_ID}`]: json(HOST_NATIVE_READY),
        'POST /v1/cells/wake': json({ state: 'ready' }),
        'POST /v1/cells/proxy/me/agents/hire': json({ agent_id: 'studio' }),
        'GET /fleet/agent-physical': [json({ agents: [placed] }), json({ agents: [parked] })],
        'PUT /fleet/agents/studio/placement': json({ ok: true }),
      }),
      { dialogAnswers: ['Turn off'] },
      { ...DONE, setupChoices: JSON.stringify({ hostAgent: true, pods: false }) },
    );
    const { page, backEnd } = opened;
    try {
      const card = page.getByRole('region', { name: 'Use this computer as an Agent' });
      const toggle = card.getByRole('switch', { name: 'Use this computer as an Agent' });
      await poll(() => toggle.isDisabled()).toBe(false);
      await backEnd.script('hostService', { 'POST /controls': json(ON) });
      await toggle.click();
      await poll(() => toasts(page)).toContain('This computer can now be an Agent. Preparing it…');
      const saved = (await backEnd.requests('hostService')).find((r) => r.method === 'POST' && r.path === '/controls');
      expect(JSON.parse(saved!.body)).toMatchObject({ hostAgentEnabled: true });
      await backEnd.script('hostService', { 'GET /controls': json(ON), 'POST /controls': json(OFF) });

      // The software is ready and coding needs no approval: the coordinator hires the Agent.
      await poll(() => card.innerText()).toContain('works on this Mac. Manage what they can do in Agent settings.');
      expect(await card.innerText()).toContain('ready');
      const hire = (await backEnd.requests('coordinator')).find((r) => r.path === '/v1/cells/proxy/me/agents/hire');
      expect(JSON.parse(hire!.body)).toMatchObject({ id: 'studio', display_name: 'Studio', placement: { guest_profile: 'host-native', host_id: computers.HOST_ID, kind: 'mac' } });
      expect((await callsOf(page, 'ensure_host_agent')).map((c) => c.args)).toEqual([{ remembered: null }]);
      expect(await page.evaluate((id) => localStorage.getItem(`hostAgentName:${id}`), computers.HOST_ID)).toBe('studio');

      await toggle.click();
      await poll(() => toasts(page)).toContain('This computer is no longer an Agent. All remote access is off.');
      const pause = (await backEnd.requests('coordinator')).find((r) => r.method === 'PUT' && r.path === '/fleet/agents/studio/placement');
      expect(JSON.parse(pause!.body)).toEqual({ kind: 'parked' });
      expect((await callsOf(page, 'park_host_agent')).map((c) => c.args)).toEqual([{ remembered: 'studio' }]);
      expect((await callsOf(page, 'host_agent_physical')).map((c) => c.args)).toContainEqual({ name: 'studio' });
      const writes = (await backEnd.requests('hostService')).filter((r) => r.method === 'POST' && r.path === '/controls');
      expect(JSON.parse(writes.at(-1)!.body)).toMatchObject({ hostAgentEnabled: false });
      expect(await page.evaluate(() => localStorage.getItem('setupChoices'))).toBe(JSON.stringify({ hostAgent: false, pods: false }));
    } finally {
      await close(opened);
    }
  });

  test('Computers for Agents saves the capacity through the controls', async () => {
    const opened = await open(enrolledWith(OFF), {}, DONE);
    const { page, backEnd } = opened;
    try {
      await page.getByRole('button', { name: /^Computers for Agents/ }).click();
      const sheet = page.getByRole('dialog', { name: 'Computers for Agents' });
      const field = sheet.getByLabel('Agent computers on this Mac');
      await poll(() => field.inputValue()).toBe('2');
      await backEnd.script('hostService', { 'POST /controls': json({ ...OFF, slotCapacity: 1 }) });
      await field.fill('1');
      await sheet.getByRole('button', { name: 'Save' }).click();
      await poll(() => toasts(page)).toContain("This Host's local settings were updated.");
      const saved = (await backEnd.requests('hostService')).find((r) => r.method === 'POST' && r.path === '/controls');
      expect(JSON.parse(saved!.body)).toMatchObject({ slotCapacity: 1, hostProfile: 'personal' });
    } finally {
      await close(opened);
    }
  });
});

describe('the Linux host overlay on the real back end', () => {
  // This back end always reports its own platform; the page is told it runs on a Linux host, and
  // everything it asks goes to the real back end.
  test('a signed-out Linux host signs in and meets the preflight this back end answers', async () => {
    const opened = await open(
      {
        hostService: computers.signedOut().hostService,
        coordinator: {
          'GET /auth/providers': json({ google: true, apple: false, email: true }),
          'POST /auth/app/token': json({ session: 'vses_e2e-session' }),
          'GET /me': json({ email: computers.EMAIL, role: 'owner' }),
        },
      },
      { replyPatches: { host_status: { platform: 'linux-amd64' } } },
    );
    const { page } = opened;
    try {
      const overlay = page.getByRole('region', { name: 'Set up Vantor Host' });
      const step = overlay.locator('ol[aria-label="Linux Host setup steps"] > li[aria-current="step"]');
      await poll(() => step.getByRole('heading').innerText()).toBe('Connect your account');
      expect(await step.getByRole('button', { name: 'Sign in with email' }).count()).toBe(1);
      await step.getByRole('button', { name: 'Sign in with Google' }).click();
      await poll(() => step.getByRole('heading').innerText()).toBe('Prepare this computer');
      await poll(() => step.innerText()).toContain('Fix the required checks before Agents can work on this computer.');
      const [preflight] = await callsOf(page, 'linux_host_preflight');
      expect(preflight.error).toBeNull();
      expect((await callsOf(page, 'coordinator_sign_in')).map((c) => c.args)).toEqual([{ provider: 'google' }]);
    } finally {
      await close(opened);
    }
  });
});
