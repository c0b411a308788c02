// What runs on this computer, on the real back end: the Agents list and other computers from the
// fake host service's VM list merged with the fake coordinator's report, the sharing switch, the
// Local AI switches, the data home's move, and the copilot window the back end opens. Every call
// the page made must be one the back end understood.
import { unlinkSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { launchBrowser } from '../harness';
import { closeLive, contractBreaches, liveCalls, openLive, type BackEndOptions, type PeerReply, type Routes } from './backend';
import * as computers from './computers';

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser();
});
afterAll(async () => {
  await browser?.close();
});

const json = (value: unknown, status = 200): PeerReply => ({ status, json: value });
const poll = <T>(read: () => Promise<T>) => expect.poll(read, { timeout: 20_000 });
const HOST = computers.HOST_ID;

/** An enrolled computer with more host-service and coordinator routes. */
function enrolledWith(service: Routes, coordinator: Routes = {}): BackEndOptions {
  const base = computers.enrolled(service);
  return { ...base, coordinator: { ...base.coordinator, ...coordinator } };
}

const open = (options: BackEndOptions, dialogAnswers: string[] = []) => openLive(browser, options, { completedHost: HOST, dialogAnswers });

const vm = (patch: Record<string, unknown>) => ({ guest_profile: 'ubuntu-26.04-arm64', managed: true, owner_host_id: HOST, role: 'agent', ...patch });

describe('what runs on this computer, on the real back end', () => {
  test('the Agents list and the other computers come from the VM list and the coordinator’s verdicts', async () => {
    const opened = await open(
      enrolledWith(
        {
          'GET /vms': json({
            vms: [
              vm({ name: 'agent-ada', vm_state: 'running', agent_name: 'ada', activity: 'Compiling' }),
              vm({ name: 'agent-gone', vm_state: 'stopped', agent_name: 'gone' }),
              vm({ name: 'quorl-golden', vm_state: 'stopped' }),
              vm({ name: 'theirs', vm_state: 'running', managed: false, owner_host_id: 'host_91c0' }),
            ],
          }),
          'POST /vms/theirs/adopt': json({ ok: true }),
        },
        {
          'GET /me/agents': json({ agents: [{ name: 'ada', display_name: 'Ada' }] }),
          [`GET /me/hosts/${HOST}/agents`]: json({
            host_id: HOST,
            vms: [
              { vm_name: 'agent-ada', verdict: 'placed', agent_name: 'ada' },
              { vm_name: 'agent-gone', verdict: 'leftover', agent_name: 'gone' },
            ],
            agents: [{ name: 'ada', display_name: 'Ada', assigned_to_you: true, assigned_people: [{ name: 'Ada L.' }, { name: 'Bo' }] }],
          }),
        },
      ),
    );
    const { page, backEnd } = opened;
    try {
      const list = page.getByRole('list', { name: 'Agents on this computer' });
      await poll(() => list.innerText()).toContain('Compiling · in a Linux computer here');
      expect(await list.getByRole('listitem').count()).toBe(1);
      expect(await list.innerText()).toContain('Used by Ada L. and Bo');
      expect(await list.innerText()).toContain('Ada');

      await page.getByRole('button', { name: /^Advanced · private network/ }).click();
      const card = page.getByRole('dialog', { name: 'Advanced' }).getByRole('region', { name: 'Other computers on this Mac' });
      await poll(() => card.getByRole('listitem').count()).toBe(3);
      const text = await card.innerText();
      expect(text).toContain('Agent image');
      expect(text).toContain('leftover from a deleted Agent');
      expect(text).toContain('Owned by host_91c0; adopt it before making local changes.');
      await card.getByRole('button', { name: 'Adopt' }).click();
      await poll(async () => (await backEnd.requests('hostService')).some((r) => r.method === 'POST' && r.path === '/vms/theirs/adopt')).toBe(true);
    } finally {
      await closeLive(opened);
    }
  });

  test('the sharing switch reaches the coordinator with the scope', async () => {
    const opened = await open(enrolledWith({}, { [`PUT /me/hosts/${HOST}/sharing`]: json({ scope: 'workspace' }) }), ['Turn on']);
    const { page, backEnd } = opened;
    try {
      const toggle = page.getByRole('switch', { name: 'Let teammates put Agents on this computer' });
      await poll(() => toggle.count()).toBe(1);
      await toggle.click();
      await poll(() => page.locator('#vantor-toasts').innerText()).toContain('Teammates can now put Agents on this computer.');
      const put = (await backEnd.requests('coordinator')).find((r) => r.method === 'PUT' && r.path === `/me/hosts/${HOST}/sharing`);
      expect(JSON.parse(put!.body)).toEqual({ scope: 'workspace' });
    } finally {
      await closeLive(opened);
    }
  });

  test('the Local AI switches are saved through the controls to the host service', async () => {
    const opened = await open(enrolledWith({ 'POST /controls': json({ hostProfile: 'personal', localTrainingEnabled: true }) }));
    const { page, backEnd } = opened;
    try {
      await page.getByRole('button', { name: /^Local AI/ }).click();
      const sheet = page.getByRole('dialog', { name: 'Local AI' });
      const train = sheet.getByRole('switch', { name: 'Train models here' });
      await poll(() => train.getAttribute('aria-checked')).toBe('false');
      await train.click();
      await sheet.getByRole('button', { name: 'Save changes' }).click();
      await poll(() => page.locator('#vantor-toasts').innerText()).toContain("This Host's local settings were updated.");
      const post = (await backEnd.requests('hostService')).find((r) => r.method === 'POST' && r.path === '/controls');
      const sent = JSON.parse(post!.body) as { localTrainingEnabled: boolean; expectedControls: { localTrainingEnabled: boolean } };
      expect(sent.localTrainingEnabled).toBe(true);
      expect(sent.expectedControls.localTrainingEnabled).toBe(false);
    } finally {
      await closeLive(opened);
    }
  });

  test('the data home’s move here is confirmed, then reaches the back end as far as this platform allows', async () => {
    const opened = await open(
      enrolledWith(
        {},
        {
          'GET /me/cell-hosting/eligibility': json({ role: 'owner', can_elect: true, reason: 'eligible', active_on_this_host: false, election_on_this_host: false }),
          'GET /me/cell-backups': json({ backups: [] }),
        },
      ),
      ['Yes', 'No'],
    );
    const { page } = opened;
    try {
      await page.getByRole('button', { name: /^Advanced · private network/ }).click();
      const card = page.getByRole('dialog', { name: 'Advanced' }).getByRole('region', { name: 'Workspace data home' });
      const move = card.getByRole('button', { name: 'Host my workspace here' });
      await poll(() => move.isEnabled()).toBe(true);
      await move.click();
      let answer: { error?: string | null } | undefined;
      await poll(async () => (answer = (await liveCalls(page)).find((c) => c.command === 'cell_hosting_start'))?.error !== undefined).toBe(true);
      const dialogs = await page.evaluate(() => window.__vantorLive!.dialogs.map((d) => d.options.title));
      expect(dialogs).toEqual(['Move your workspace data here?', 'Add encrypted recovery backup?']);
      // The back end asks the coordinator for the workspace's Customer Cell, which this fake
      // coordinator does not describe: the move stops there, and the page says why.
      expect((await opened.backEnd.requests('coordinator')).some((r) => r.path === '/v1/cells/discovery')).toBe(true);
      expect(answer?.error).toMatch(/discovery/);
      await poll(() => page.locator('#vantor-toasts').innerText()).toContain(answer!.error!);
      expect(await card.getByRole('button', { name: 'Host my workspace here' }).isEnabled()).toBe(true);
    } finally {
      await closeLive(opened);
    }
  });

  test('a refused data home record is said on the card, and the card offers the move once it is gone', async () => {
    const base = enrolledWith(
      {},
      {
        'GET /me/cell-hosting/eligibility': json({ role: 'owner', can_elect: true, reason: 'eligible', active_on_this_host: false, election_on_this_host: false }),
        'GET /me/cell-backups': json({ backups: [] }),
      },
    );
    const files = base.files as (coordinator: string) => Record<string, string | { text: string; mode: number }>;
    const opened = await open({ ...base, files: (coordinator) => ({ ...files(coordinator), '.quorl/cells/setup.json': { text: '{"schema":1}', mode: 0o644 } }) });
    const { page } = opened;
    try {
      await page.getByRole('button', { name: /^Advanced · private network/ }).click();
      const card = page.getByRole('dialog', { name: 'Advanced' }).getByRole('region', { name: 'Workspace data home' });
      await poll(() => card.innerText()).toContain('Vantor Host cannot read where your workspace data home stands on this computer.');
      expect(await card.innerText()).toContain('Needs attention');
      // Nothing to press but the details of the refusal.
      expect(await card.getByRole('button').allInnerTexts()).toEqual(['Technical details']);
      await card.getByRole('button', { name: 'Technical details' }).click();
      const details = page.getByRole('dialog', { name: 'Technical details' });
      await poll(() => details.innerText()).toContain('Customer Cell setup state is not a private regular file');
      await page.keyboard.press('Escape');
      await poll(() => details.count()).toBe(0);
      expect((await liveCalls(page)).some((c) => c.command === 'cell_backup_list_hosted')).toBe(false);

      // Gone from under the page: the next status read (here a reload) offers the move again.
      unlinkSync(join(opened.backEnd.home, '.quorl/cells/setup.json'));
      await page.reload();
      await page.getByRole('button', { name: /^Advanced · private network/ }).click();
      await poll(() => card.getByRole('button', { name: 'Host my workspace here' }).isEnabled()).toBe(true);
      expect(await card.innerText()).not.toContain('Needs attention');
    } finally {
      await closeLive(opened);
    }
  });

  test('the copilot window the back end opens reads the procedure and starts it for its revision', async () => {
    const run = {
      state: 'pending',
      approved: false,
      next: 0,
      total_steps: 1,
      rows: 1,
      run: { id: 'run_51', revision: '4', mode: 'control', record: { name: 'Send the monthly invoice', steps: [{ action: 'Click', target: { name: 'Send' }, app: 'Ledger' }] }, inputs: [] },
    };
    const options = enrolledWith({
      'GET /controls': json({ hostProfile: 'personal', hostAgentEnabled: true, hostAgentAccess: 'desktop', apprenticeMode: 'always' }),
      'GET /apprentice/run': json(run),
      'GET /apprentice/lessons': json({ ok: true, connected: true, lessons: [] }),
      'POST /apprentice/run': json({ ok: true }),
    });
    const opened = await open(options);
    const { page, backEnd, context } = opened;
    try {
      const banner = page.getByRole('region', { name: 'Demonstration' });
      await poll(() => banner.innerText()).toContain('Waiting for your approval');
      await banner.getByRole('button', { name: 'Show overlay' }).click();
      await poll(async () => backEnd.openedWindows()).toEqual([{ window: 'apprentice', page: '/index.html?apprentice=1' }]);
      expect(await contractBreaches(page)).toEqual([]);

      // The copilot window is the newest page of the back end.
      const copilot = await context.newPage();
      await copilot.goto(`${backEnd.url}index.html?apprentice=1`);
      await poll(() => copilot.getByRole('heading', { level: 1 }).innerText()).toBe('Send the monthly invoice');
      await copilot.getByRole('button', { name: 'Start procedure' }).click();
      await poll(async () => (await backEnd.requests('hostService')).filter((r) => r.method === 'POST' && r.path === '/apprentice/run').length).toBe(1);
      const post = (await backEnd.requests('hostService')).find((r) => r.method === 'POST' && r.path === '/apprentice/run');
      expect(JSON.parse(post!.body)).toEqual({ action: 'approve', implementations_reviewed: true, revision: '4', run: 'run_51' });
      expect(await contractBreaches(copilot)).toEqual([]);
    } finally {
      await closeLive(opened);
    }
  });
});
