// "Use this computer as an Agent" and "Computers for Agents" in the real page against a scripted
// back end: their states audited in both themes, and their controls used with the keyboard.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { audit } from './audit';
import { calls, startHarness, type Harness, type Reply } from './harness';
import { controlsReply, enrolledMac } from './scenarios';
import { expectClean, openScreen, poll, setHidden } from './screen-page';
import {
  HOST_NATIVE_ROW,
  LINUX_ENROLLED,
  LINUX_IMAGE,
  hostAgentReady,
  hostAgentSettingUp,
  linuxComputer,
  movingEnrolledMac,
  setReply,
  tabTo,
} from './setup-scenarios';

let h: Harness;
beforeAll(async () => {
  h = await startHarness();
});
afterAll(async () => {
  await h?.close();
});

const open = (replies: Record<string, Reply>, dialogAnswers: string[] = []) => openScreen(h, replies, { dialogAnswers });

const hostAgent = (page: Page) => page.getByRole('region', { name: 'Use this computer as an Agent' });
const toasts = (page: Page) => page.locator('#vantor-toasts').innerText();
const commands = async (page: Page, command: string) => (await calls(page)).filter((c) => c.command === command);

describe('use this computer as an Agent', () => {
  test('on, and still setting up: the checklist says what it waits for', async () => {
    const { context, page, problems } = await open(hostAgentSettingUp());
    const card = hostAgent(page);
    await poll(() => card.innerText()).toContain('Preparing this computer…');
    expect(await card.innerText()).toContain('Downloading the Agent runtime (2 of 5)');
    expect(await card.innerText()).toContain('macOS approval needed');
    expect(await card.innerText()).toContain('The Agent is created once the software is ready');
    expect(await card.innerText()).toContain('setting up');
    await audit(page, 'host-agent-setting-up');
    // Ready software lets the Agent be asked for; the coordinator has not seen this computer yet.
    await setReply(page, 'host_agent_status', { value: { phase: 'ready', runtime_ready: true, detail: '' } });
    await poll(() => card.innerText()).toContain('Waiting for Vantor Console to see this computer…');
    expect((await commands(page, 'ensure_host_agent')).map((c) => c.args)).toEqual([{ remembered: null }]);
    await card.getByRole('button', { name: 'Open System Settings' }).click();
    await poll(async () => (await commands(page, 'glassport_request_all_permissions')).length).toBe(1);
    await expectClean(page, problems);
    await context.close();
  });

  test('ready: the Agent, its settings and what it observed', async () => {
    const { context, page, problems } = await open(hostAgentReady());
    const card = hostAgent(page);
    await poll(() => card.innerText()).toContain('Ada works on this Mac. Manage what they can do in Agent settings.');
    expect(await card.innerText()).toContain('ready');
    expect(await card.innerText()).toMatch(/Ada last observed this computer at .+\./);
    await audit(page, 'host-agent-ready');
    await card.getByRole('button', { name: 'Agent settings' }).click();
    await poll(async () => (await commands(page, 'open_agent_settings_ui')).map((c) => c.args)).toEqual([{ agent: 'ada-mac' }]);
    await expectClean(page, problems);
    await context.close();
  });

  test('keyboard only: turning off when the pause cannot be asked, then turning off anyway', async () => {
    const replies = { ...hostAgentReady(), park_host_agent: { sequence: [{ error: 'fleet console: 503' }, { value: { state: 'none', agent: null } }] } };
    const { context, page, problems } = await open(replies, ['Turn off']);
    const card = hostAgent(page);
    const toggle = card.getByRole('switch', { name: 'Use this computer as an Agent' });
    await poll(() => toggle.getAttribute('aria-checked')).toBe('true');
    await toggle.focus();
    await page.keyboard.press('Space');
    await poll(() => card.innerText()).toContain('Could not ask Vantor Console to pause the Agent: fleet console: 503');
    const dialogs = await page.evaluate(() => window.__vantorMock!.dialogs);
    expect(dialogs[0].options).toMatchObject({ title: 'Stop using this computer as an Agent?', kind: 'warning', buttons: { ok: 'Turn off', cancel: 'Keep on' } });
    expect(await toggle.isDisabled()).toBe(true);
    expect(await commands(page, 'update_host_controls')).toEqual([]);
    await audit(page, 'host-agent-stuck');
    await tabTo(page, /^Turn off anyway$/);
    await page.keyboard.press('Enter');
    await poll(() => toasts(page)).toContain('This computer is no longer an Agent. Vantor will finish pausing it when it can.');
    const write = (await commands(page, 'update_host_controls'))[0];
    expect(write.args.controls).toMatchObject({ hostAgentEnabled: false, remoteViewEnabled: false });
    await expectClean(page, problems);
    await context.close();
  });

  test('switching on writes the controls and says so', async () => {
    const replies: Record<string, Reply> = {
      ...enrolledMac(),
      update_host_controls: controlsReply({ hostAgentEnabled: true }),
      host_agent_status: { value: { phase: 'idle', runtime_ready: false, detail: '' } },
    };
    replies.prepare_host_agent = { value: { phase: 'preparing', runtime_ready: false, detail: '' } };
    replies.ensure_host_agent = { value: { state: 'waiting_for_host', agent: null, computer: 'Studio' } };
    const { context, page, problems } = await open(replies);
    const toggle = hostAgent(page).getByRole('switch', { name: 'Use this computer as an Agent' });
    await poll(() => toggle.isDisabled()).toBe(false);
    await toggle.click();
    await poll(() => toasts(page)).toContain('This computer can now be an Agent. Preparing it…');
    expect((await commands(page, 'update_host_controls'))[0].args.controls).toMatchObject({ hostAgentEnabled: true, hostAgentAccess: 'desktop' });
    // The software answered "idle": it is prepared once.
    await poll(async () => (await commands(page, 'prepare_host_agent')).length).toBe(1);
    expect(await commands(page, 'glassport_request_all_permissions')).toEqual([]);
    await expectClean(page, problems);
    await context.close();
  });

  test('turned off by the company: the switch stays off and says why', async () => {
    const replies = { ...enrolledMac(), host_controls: controlsReply({ managed: true, managedTurnedOff: ['host_agent'] }) };
    const { context, page, problems } = await open(replies);
    const card = hostAgent(page);
    await poll(() => card.innerText()).toContain('Your company turned this off');
    const toggle = card.getByRole('switch', { name: 'Use this computer as an Agent' });
    expect(await toggle.isDisabled()).toBe(true);
    expect(await toggle.getAttribute('aria-describedby')).toBe('host-agent-company');
    await audit(page, 'host-agent-company-off');
    await expectClean(page, problems);
    await context.close();
  });
});

describe('operations that outlast the window', () => {
  const ON = controlsReply({ hostAgentEnabled: true, remoteViewEnabled: true }).value as Record<string, unknown>;
  const OFF = controlsReply().value as Record<string, unknown>;
  const scenarioState = (page: Page) => page.evaluate(() => window.__vantorMock!.scenario!.state as { controls: Record<string, unknown>; vms: unknown[] });

  /** Opens the moving Mac, hides its window once `ready` holds, and runs its clock for `ms`. */
  async function hiddenFor(scenario: Parameters<typeof movingEnrolledMac>[0], ms: number, act: (page: Page) => Promise<void>) {
    const computer = movingEnrolledMac(scenario);
    const opened = await openScreen(h, computer.replies, { scenario: computer.scenario, dialogAnswers: ['Turn off'], clock: true, hideable: true });
    await act(opened.page);
    await setHidden(opened.page, true);
    const from = (await calls(opened.page)).length;
    await opened.page.clock.runFor(ms);
    const hidden = (await calls(opened.page)).slice(from).map((c) => c.command);
    await setHidden(opened.page, false);
    return { ...opened, hidden };
  }

  test('turned off, then closed: the pause settles while hidden, and the window shows the switch off', async () => {
    const { context, page, problems, hidden } = await hiddenFor({ controls: ON, vms: [HOST_NATIVE_ROW], pauseMs: 1_000 }, 245_000, async (p) => {
      const toggle = hostAgent(p).getByRole('switch', { name: 'Use this computer as an Agent' });
      await poll(() => toggle.getAttribute('aria-checked')).toBe('true');
      await toggle.click();
      await poll(() => hostAgent(p).innerText()).toContain('Saving Ada’s memory before turning off…');
    });
    expect(hidden).toContain('host_agent_physical');
    expect(hidden).toContain('update_host_controls');
    // The views rest while hidden; the operation alone went on.
    expect(hidden).not.toContain('list_vms');
    expect((await scenarioState(page)).controls).toMatchObject({ hostAgentEnabled: false, remoteViewEnabled: false });
    const card = hostAgent(page);
    await poll(() => card.getByRole('switch', { name: 'Use this computer as an Agent' }).getAttribute('aria-checked')).toBe('false');
    expect(await card.innerText()).not.toContain('is not paused yet');
    // Shown again: the views read at once.
    await poll(async () => (await commands(page, 'list_vms')).length).toBeGreaterThan(1);
    await expectClean(page, problems);
    await context.close();
  });

  test('turned on, then closed: the Agent is created while hidden', async () => {
    const scenario = { controls: OFF, software: { phase: 'idle', runtime_ready: false, detail: '' }, work: { prepare_host_agent: { ms: 300 } } };
    const { context, page, problems, hidden } = await hiddenFor(scenario, 35_000, async (p) => {
      const toggle = hostAgent(p).getByRole('switch', { name: 'Use this computer as an Agent' });
      await poll(() => toggle.isDisabled()).toBe(false);
      await toggle.click();
    });
    expect(hidden).toContain('ensure_host_agent');
    expect((await scenarioState(page)).vms).toMatchObject([{ agent_name: 'ada-mac', role: 'host-native' }]);
    await poll(() => hostAgent(page).innerText()).toContain('Ada works on this Mac.');
    await expectClean(page, problems);
    await context.close();
  });

  test('off while the Agent is still here: the asking ends on the pause’s own "none", though the VM list rests while hidden', async () => {
    const { context, page, problems, hidden } = await hiddenFor({ controls: OFF, vms: [HOST_NATIVE_ROW], pauseMs: 20_000 }, 300_000, async (p) => {
      await poll(async () => (await commands(p, 'park_host_agent')).length).toBe(1);
    });
    // At 15 s still parking, at 30 s "none": nothing more in five minutes.
    expect(hidden.filter((c) => c === 'park_host_agent')).toHaveLength(2);
    expect(hidden).not.toContain('list_vms');
    await expectClean(page, problems);
    await context.close();
  });

  test('off while the Agent is still here: asking it to pause goes on every 15 s while hidden', async () => {
    const { context, page, problems, hidden } = await hiddenFor({ controls: OFF, vms: [HOST_NATIVE_ROW], pauseMs: null }, 35_000, async (p) => {
      await poll(async () => (await commands(p, 'park_host_agent')).length).toBe(1);
    });
    expect(hidden.filter((c) => c === 'park_host_agent')).toHaveLength(2);
    await expectClean(page, problems);
    await context.close();
  });
});

describe('computers for Agents', () => {
  async function openSheet(replies: Record<string, Reply>) {
    const opened = await open(replies);
    const row = opened.page.getByRole('button', { name: /^Computers for Agents/ });
    await poll(() => row.count()).toBe(1);
    await row.click();
    const sheet = opened.page.getByRole('dialog', { name: 'Computers for Agents' });
    await poll(() => sheet.count()).toBe(1);
    return { ...opened, sheet };
  }

  test('keyboard only on a Mac: the image update, the protection and the capacity, refused above 2', async () => {
    const replies = {
      ...enrolledMac(),
      setup_linux_environment_status: { value: { phase: 'idle', operation: 'install', updateAvailable: true, availableRelease: '2026.05.2' } },
      guest_network_status: { value: { supported: true, installed: true, ok: true, lanAccess: false, appliedAt: '2025-10-09T08:53:20Z', detail: '' } },
      setup_refresh_linux_environment: { hang: true },
      update_host_controls: controlsReply({ slotCapacity: 0 }),
    };
    const { context, page, problems, sheet } = await openSheet(replies);
    await poll(() => sheet.innerText()).toContain('Linux image 2026.04.1 · 2026.05.2 is available');
    await poll(() => sheet.innerText()).toContain('Home network protection is on.');
    expect(await sheet.getByRole('switch', { name: 'Agents can reach your home network' }).getAttribute('aria-checked')).toBe('false');
    await audit(page, 'capacity-mac');

    const field = sheet.getByLabel('Agent computers on this Mac');
    expect(await field.inputValue()).toBe('2');
    await tabTo(page, /Agent computers on this Mac/);
    await page.keyboard.press('Control+A');
    await page.keyboard.type('3');
    await tabTo(page, /^Save$/);
    await page.keyboard.press('Enter');
    await poll(() => toasts(page)).toContain('Agent computers must be a whole number from 0 to 2.');
    expect(await commands(page, 'update_host_controls')).toEqual([]);

    await field.fill('0');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await poll(() => toasts(page)).toContain("This Host's local settings were updated.");
    expect((await commands(page, 'update_host_controls'))[0].args.controls).toMatchObject({ hostProfile: 'personal', slotCapacity: 0 });
    await poll(() => sheet.innerText()).toContain('paused');

    await sheet.getByRole('button', { name: 'Update now' }).click();
    await poll(async () => (await commands(page, 'setup_refresh_linux_environment')).length).toBe(1);
    // The update runs on in the back end; the button reads the image again shortly after.
    const before = (await commands(page, 'setup_linux_environment_status')).length;
    await poll(async () => (await commands(page, 'setup_linux_environment_status')).length).toBeGreaterThan(before);
    await expectClean(page, problems);
    await context.close();
  });

  test('a Mac without a Linux image is sent to the setup for it', async () => {
    const replies = { ...enrolledMac(), setup_environments: LINUX_IMAGE(false, false), list_vms: enrolledMac().list_vms };
    // With an Agent here the Mac counts as set up, so the dashboard shows.
    const { context, page, problems, sheet } = await openSheet(replies);
    await poll(() => sheet.innerText()).toContain('No Linux image yet. Add one to give Agents their own computers here.');
    await sheet.getByRole('button', { name: 'Add Linux computers' }).click();
    await poll(() => page.getByRole('region', { name: 'Set up Vantor Host' }).count()).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('setupChoices'))).toBe(JSON.stringify({ hostAgent: false, pods: true }));
    await expectClean(page, problems);
    await context.close();
  });

  test('a dedicated Linux host switched to personal keeps at most 2', async () => {
    const replies = {
      ...linuxComputer({ ...LINUX_ENROLLED, vmProviderReady: false, vmProviderDetail: 'Preparing the image.' }),
      host_controls: controlsReply({ hostProfile: 'dedicated', slotCapacity: 8 }),
      update_host_controls: controlsReply({ hostProfile: 'personal', slotCapacity: 2 }),
      list_vms: enrolledMac().list_vms,
      host_activity_status: enrolledMac().host_activity_status,
      host_auth_state: { value: null },
    };
    const { context, page, problems, sheet } = await openSheet(replies);
    const field = sheet.getByLabel('Agent computers on this computer');
    await poll(() => field.inputValue()).toBe('8');
    expect(await sheet.innerText()).toContain('The Linux image is still being prepared. This computer will not take Agents into their own computers until it is ready. Preparing the image.');
    await audit(page, 'capacity-linux');
    await sheet.getByLabel('Computer type').selectOption('personal');
    expect(await field.inputValue()).toBe('2');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await poll(async () => (await commands(page, 'update_host_controls')).length).toBe(1);
    expect((await commands(page, 'update_host_controls'))[0].args.controls).toMatchObject({ hostProfile: 'personal', slotCapacity: 2 });
    await expectClean(page, problems);
    await context.close();
  });
});
