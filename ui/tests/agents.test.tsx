import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import type { Environments, HostStatus, Vm } from '../src/records';
import { installFakeShell, settle, withDashboard } from './fake-shell';
import { toasts } from './toasts-mock';
import { enrolledMac, vm } from './fixtures';

vi.mock('../src/components/toasts', () => import('./toasts-mock'));
const shell = installFakeShell();
const { sent, dialogs } = shell;

const rules = await import('../src/screens/agents/agents');
const { AgentsList } = await import('../src/screens/agents/AgentsList');
const { OtherComputersCard } = await import('../src/screens/agents/OtherComputersCard');
const { SharingSwitch } = await import('../src/screens/agents/SharingSwitch');

beforeEach(() => {
  toasts.length = 0;
  shell.reset({ list_vms: () => [], host_status: () => null });
});
afterEach(cleanup);


describe('an Agent row', () => {
  test.each([
    // state, activity, error, host-native → mood, sentence, dot
    ['running', 'Idle', null, false, 'calm', 'Free · in a Linux computer here', 'ok'],
    ['running', ' ready ', null, false, 'calm', 'Free · in a Linux computer here', 'ok'],
    ['running', null, null, false, 'calm', 'Free · in a Linux computer here', 'ok'],
    ['running', 'Compiling', null, false, 'think', 'Compiling · in a Linux computer here', 'working'],
    // "free" reads as the Agent's own word but is not work.
    ['running', 'FREE', null, false, 'calm', 'FREE · in a Linux computer here', 'ok'],
    ['running', 'Compiling', 'disk full', false, 'alert', 'Needs you · in a Linux computer here', 'needs-you'],
    ['stopped', null, null, false, 'asleep', 'Asleep · in a Linux computer here', 'asleep'],
    ['paused', null, null, true, 'asleep', 'Asleep · uses this Mac itself', 'asleep'],
    ['starting_up', null, null, false, 'away', 'Starting up · in a Linux computer here', 'asleep'],
    [null, null, null, false, 'away', 'Unknown · in a Linux computer here', 'asleep'],
  ] as const)('%s / %s / %s / host-native %s', (state, activity, error, native, mood, sentence, dot) => {
    const row = vm({ vm_state: state, activity, error, role: native ? 'host-native' : 'agent', agent_name: 'ada' });
    expect(rules.agentRowValues(row, 'Mac')).toMatchObject({ mood, sentence, dot });
  });

  test.each([
    [{ verdict: 'foreign', assigned_to_you: false, assigned_people: [{ name: 'Bo' }] }, 'Another workspace’s Agent'],
    [{ assigned_people: [{ name: 'Ada' }, { name: 'Bo' }] }, 'Used by Ada and Bo'],
    [{ assigned_people: [{ name: 'Ada' }, { name: 'Bo' }, { name: 'Cy' }] }, 'Used by Ada, Bo, and Cy'],
    [{ assigned_people: { everyone: true } }, 'Used by everyone'],
    [{ assigned_to_you: false, assigned_people: [{ name: 'Bo' }] }, 'A teammate’s Agent, used by Bo'],
    [{ assigned_to_you: false }, 'A teammate’s Agent'],
    [{ assigned_to_you: true, assigned_people: [] }, null],
    [{ assigned_people: [{ name: 7 }, 'Ada'] }, null],
  ] as const)('whose line of %j', (patch, line) => {
    expect(rules.whoseLine(vm(patch))).toBe(line);
  });

  const mac = { linux: false, otherAccount: false };
  const linux = { linux: true, otherAccount: false };
  test.each([
    ['running with a screen', { vm_state: 'running', vnc_url: 'vnc://127.0.0.1:5901' }, mac, 'look', null],
    [
      'running without a screen',
      { vm_state: 'running' },
      mac,
      're-enable',
      'The screen connection is unavailable. Restart this computer to look again.',
    ],
    ['asleep', { vm_state: 'stopped' }, mac, null, null],
    ['host-native', { vm_state: 'running', role: 'host-native' }, mac, null, null],
    ['another workspace', { vm_state: 'running', verdict: 'foreign', vnc_url: 'vnc://x' }, mac, null, null],
    ['a different account', { vm_state: 'running', vnc_url: 'vnc://x' }, { linux: false, otherAccount: true }, null, null],
    ['on Linux', { vm_state: 'running' }, linux, null, "Look at this Agent's screen from Vantor Console."],
    ['on Linux, another account', { vm_state: 'running' }, { linux: true, otherAccount: true }, null, null],
    ['with an error', { vm_state: 'running', error: 'boot failed' }, linux, null, 'boot failed'],
  ] as const)('%s: action and detail', (_name, patch, ctx, action, detail) => {
    const row = vm(patch);
    expect(rules.agentAction(row, ctx)).toBe(action);
    expect(rules.agentDetail(row, ctx)).toBe(detail);
  });
});

describe('other computers', () => {
  const macImage = { guest_profile: 'macos-arm64', installed: true, qualified: true, release: null, removable: true };
  test.each([
    [
      'the Linux image',
      { name: 'quorl-golden', role: 'template', vm_state: 'stopped', guest_profile: 'ubuntu-26.04-arm64' },
      ['Stopped', 'Agent image'],
      'The stopped image every new Agent computer is copied from. It is not an Agent.',
      null,
    ],
    [
      'the older macOS image',
      { name: 'macos-golden', role: 'template', vm_state: 'stopped', guest_profile: 'macos-arm64' },
      ['Stopped', 'Agent image'],
      'An older macOS image. Agent computers are Linux now; remove it once no Agent uses it.',
      'remove-image',
    ],
    [
      'a leftover',
      { role: 'agent', orphaned: true, agent_name: 'gone', vm_state: 'stopped' },
      ['Stopped', 'leftover from a deleted Agent'],
      'This computer’s Agent no longer exists in your workspace. You can remove the disk safely after confirming it holds no needed files.',
      'delete',
    ],
    [
      'an Agent that moved',
      { role: 'agent', verdict: 'elsewhere', agent_name: 'ada', vm_state: 'stopped' },
      ['Stopped', 'Agent moved'],
      'Left behind by an Agent that now works on another computer. It’s kept for recovery, so it can’t be deleted here.',
      null,
    ],
    [
      'another registration',
      { managed: false, owner_host_id: 'host_9', agent_name: 'x', vm_state: 'running' },
      ['Running', 'other registration'],
      'Owned by host_9; adopt it before making local changes.',
      'adopt',
    ],
    [
      'no registration at all',
      { managed: false },
      ['Unknown', 'other registration'],
      'Owned by no registration; adopt it before making local changes.',
      'adopt',
    ],
    [
      'an unconfirmed computer',
      { role: 'agent', verdict: 'unknown' },
      ['Unknown'],
      'Vantor couldn’t confirm which Agent this belongs to, so it stays.',
      null,
    ],
  ] as const)('%s', (_name, patch, pills, explanation, action) => {
    const row = vm(patch);
    expect(rules.otherComputers([row])).toEqual([row]);
    expect(rules.otherComputerPills(row).map((p) => p.text)).toEqual(pills);
    expect(rules.otherComputerExplanation(row)).toBe(explanation);
    expect(rules.otherComputerAction(row, true, macImage)).toBe(action);
    // A computer registered to someone else offers nothing.
    expect(rules.otherComputerAction(row, false, macImage)).toBeNull();
  });

  test('an Agent at work is never among them, and the macOS image offers removal only while installed', () => {
    expect(rules.otherComputers([vm({ agent_name: 'ada', verdict: 'placed' })])).toEqual([]);
    const template = vm({ role: 'template', guest_profile: 'macos-arm64' });
    expect(rules.otherComputerAction(template, true, rules.installedMacImage([{ ...macImage, installed: false }]))).toBeNull();
  });
});

describe('the Agents list', () => {
  const list = (status: HostStatus, rows: Vm[] | { ok: false; error: string }) => {
    const vms = Array.isArray(rows) ? { ok: true as const, value: rows } : rows;
    return withDashboard(<AgentsList status={status} vms={vms} platform={status.platform} />, { status, vms });
  };

  const ada = vm({ name: 'agent-ada', agent_name: 'ada', agent_display_name: 'Ada', vm_state: 'running', activity: 'Compiling' });

  test('names each Agent with its label, and shows the way to make one when there is none', () => {
    const status = enrolledMac();
    const { unmount } = list(status, [ada]);
    expect(screen.getByRole('list', { name: 'Agents on this computer' }).textContent).toContain('Compiling · in a Linux computer here');
    expect(screen.getByRole('button', { name: "Re-enable Ada's screen" })).toBeTruthy();
    unmount();
    list(status, []);
    expect(screen.getByText(/No Agents here yet/)).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Make one for this Mac' })).toBeTruthy();
    expect(screen.getByText('Start, stop, and move Agents from Vantor Console.')).toBeTruthy();
  });

  // A list that could not be read is never shown as empty: its Agents may well be there.
  test.each([
    ['the service running', enrolledMac()],
    ['the service gone', enrolledMac({ serviceInstalled: false, daemonRunning: false })],
  ])('a failed list says why, with %s', (_name, status) => {
    const failed = { ok: false as const, error: 'host daemon not reachable (Connection refused (os error 111))' };
    list(status, failed);
    expect(screen.getByText('The Vantor Host service isn’t running.')).toBeTruthy();
    expect(screen.queryByText(/No Agents here yet/)).toBeNull();
    expect(screen.queryByRole('button', { name: /Make one/ })).toBeNull();
  });

  test('re-enabling a screen asks first, restarts the computer and says so; no answer sends nothing', async () => {
    const status = enrolledMac();
    list(status, [ada]);
    shell.replies.vm_rebind_vnc = () => null;
    shell.answers.push('Cancel');
    fireEvent.click(screen.getByRole('button', { name: "Re-enable Ada's screen" }));
    await settle();
    expect(sent.some(([c]) => c === 'vm_rebind_vnc')).toBe(false);
    shell.answers.push('Restart & re-enable');
    fireEvent.click(screen.getByRole('button', { name: "Re-enable Ada's screen" }));
    await settle();
    expect(dialogs[1].text).toBe(
      'Re-enable screen viewing for Ada?\n\nThis restarts the Agent’s computer and may interrupt work in progress. Chat and screen viewing will return after it finishes starting.',
    );
    expect(dialogs[1].buttons).toEqual({ ok: 'Restart & re-enable', cancel: 'Cancel' });
    expect(sent).toContainEqual(['vm_rebind_vnc', { name: 'agent-ada' }]);
    expect(toasts).toContainEqual(['success', 'Restarting Ada to re-enable their screen…']);
  });

  test('text from the host service stays text', () => {
    const status = enrolledMac();
    const row = vm({ ...ada, activity: '<img src=x onerror=alert(1)>' });
    const { container } = list(status, [row]);
    expect(container.querySelector('img')).toBeNull();
    expect(container.textContent).toContain('<img src=x onerror=alert(1)>');
  });
});

describe('the other computers card', () => {
  const leftover = vm({ name: 'agent-gone', role: 'agent', orphaned: true, agent_name: 'gone', vm_state: 'stopped' });
  const macTemplate = vm({ name: 'macos-golden', role: 'template', guest_profile: 'macos-arm64', vm_state: 'stopped' });
  const environments = (removable: boolean): { ok: true; value: Environments } => ({
    ok: true,
    value: { profiles: [{ guest_profile: 'macos-arm64', installed: true, qualified: false, release: null, removable }] },
  });

  test('hidden without rows that are not Agents, or when the list failed', () => {
    const status = enrolledMac();
    const agent = vm({ agent_name: 'ada', verdict: 'placed' });
    const { container, rerender } = render(
      <OtherComputersCard status={status} vms={{ ok: true, value: [agent] }} environments={null} onRefreshEnvironments={vi.fn()} />,
    );
    expect(container.textContent).toBe('');
    rerender(<OtherComputersCard status={status} vms={{ ok: false, error: 'x' }} environments={null} onRefreshEnvironments={vi.fn()} />);
    expect(container.textContent).toBe('');
  });

  test('deleting a leftover asks, then deletes it by name', async () => {
    shell.replies.vm_delete_local = () => null;
    shell.answers.push('Delete');
    render(<OtherComputersCard status={enrolledMac()} vms={{ ok: true, value: [leftover] }} environments={null} onRefreshEnvironments={vi.fn()} />);
    fireEvent.click(screen.getByRole('button', { name: 'Delete…' }));
    await settle();
    expect(dialogs[0].text).toBe('Permanently delete agent-gone?\n\nThis removes its disk from this Mac. This cannot be undone.');
    expect(sent).toContainEqual(['vm_delete_local', { name: 'agent-gone' }]);
    expect(toasts).toContainEqual(['success', 'Deleting agent-gone…']);
  });

  test('the macOS image is removable only when the back end says so; a failure is a toast', async () => {
    const refresh = vi.fn(async () => undefined);
    const { rerender } = render(
      <OtherComputersCard status={enrolledMac()} vms={{ ok: true, value: [macTemplate] }} environments={environments(false)} onRefreshEnvironments={refresh} />,
    );
    expect(screen.getByRole<HTMLButtonElement>('button', { name: 'Remove' }).disabled).toBe(true);
    rerender(
      <OtherComputersCard status={enrolledMac()} vms={{ ok: true, value: [macTemplate] }} environments={environments(true)} onRefreshEnvironments={refresh} />,
    );
    shell.replies.remove_guest_environment = () => {
      throw 'An Agent still uses the macOS image.';
    };
    shell.answers.push('Remove');
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await settle();
    expect(sent).toContainEqual(['remove_guest_environment', { guestProfile: 'macos-arm64' }]);
    expect(toasts).toEqual([['error', 'An Agent still uses the macOS image.']]);
    expect(refresh).not.toHaveBeenCalled();
    shell.replies.remove_guest_environment = () => null;
    shell.answers.push('Remove');
    fireEvent.click(screen.getByRole('button', { name: 'Remove' }));
    await settle();
    expect(toasts).toContainEqual(['success', 'The macOS image was removed.']);
    expect(refresh).toHaveBeenCalled();
  });

  test('a computer registered to another account offers no action', () => {
    render(
      <OtherComputersCard
        status={enrolledMac({ enrollment: 'foreign' })}
        vms={{ ok: true, value: [leftover, vm({ name: 'theirs', managed: false })] }}
        environments={null}
        onRefreshEnvironments={vi.fn()}
      />,
    );
    expect(screen.queryAllByRole('button')).toEqual([]);
  });
});

describe('the sharing switch', () => {
  test('hidden unless the scope is known and may change', () => {
    const { container, rerender } = render(<SharingSwitch sharingScope={null} canChange />);
    expect(container.textContent).toBe('');
    rerender(<SharingSwitch sharingScope="me" canChange={false} />);
    expect(container.textContent).toBe('');
  });

  test('turning it on asks, shows the change while it is sent, then says so', async () => {
    let finish: (value: unknown) => void = () => undefined;
    shell.replies.set_host_sharing = () => new Promise((done) => (finish = done));
    shell.answers.push('Turn on');
    render(<SharingSwitch sharingScope="me" canChange />);
    const toggle = screen.getByRole('switch', { name: 'Let teammates put Agents on this computer' });
    expect(toggle.getAttribute('aria-checked')).toBe('false');
    fireEvent.click(toggle);
    await settle();
    expect(dialogs[0]).toEqual({
      text: 'Your teammates will be able to put their Agents on this computer. You can turn this off later, and Agents already here stay.',
      title: 'Let teammates put Agents here?',
      buttons: { ok: 'Turn on', cancel: 'Cancel' },
    });
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    expect((toggle as HTMLButtonElement).disabled).toBe(true);
    expect(sent).toContainEqual(['set_host_sharing', { scope: 'workspace' }]);
    await act(async () => finish(enrolledMac({ sharingScope: 'workspace' })));
    await settle();
    expect(toasts).toContainEqual(['success', 'Teammates can now put Agents on this computer.']);
    expect(sent.some(([c]) => c === 'host_status')).toBe(true);
  });

  test('a refusal is a toast and the switch shows the scope again', async () => {
    shell.replies.set_host_sharing = () => {
      throw 'Only the person who set up this computer can change this.';
    };
    shell.answers.push('Turn off');
    render(<SharingSwitch sharingScope="workspace" canChange />);
    const toggle = screen.getByRole('switch');
    fireEvent.click(toggle);
    await settle();
    expect(sent).toContainEqual(['set_host_sharing', { scope: 'me' }]);
    expect(toasts).toEqual([['error', 'Only the person who set up this computer can change this.']]);
    expect(toggle.getAttribute('aria-checked')).toBe('true');
    expect((toggle as HTMLButtonElement).disabled).toBe(false);
  });
});
