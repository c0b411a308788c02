// Scripted computers for the setup, host-agent and capacity screens, built from the dashboard's
// scenarios by changing what each computer's replies would say.
import type { Page } from 'playwright-core';
import type { Reply, Scenario } from './harness';
import { controlsReply, enrolledMac, signedOut } from './scenarios';

type Replies = Record<string, Reply>;

export function patchStatus(replies: Replies, patch: Record<string, unknown>): Replies {
  return { ...replies, host_status: { value: { ...(replies.host_status.value as object), ...patch } } };
}

export const LINUX_IMAGE = (installed: boolean, qualified: boolean): Reply => ({
  value: { profiles: [{ guest_profile: 'ubuntu-26.04-arm64', installed, qualified, release: qualified ? '2026.04.1' : null, removable: false }] },
});

const NO_PERMISSIONS = { helperPresent: true, granted: false, inputGranted: false, identity: '/Users/ada/.quorl/glassport-helper', detail: '' };
export const PERMISSIONS_GRANTED = { helperPresent: true, granted: true, inputGranted: true, identity: null, detail: '' };
const PROTECTION = { supported: true, installed: false, ok: false, lanAccess: true, appliedAt: null, detail: 'Home network protection is not installed.' };

/** A Mac where nothing is installed yet: no service, nobody signed in. */
export function freshMac(): Replies {
  return patchStatus(signedOut(), { daemonRunning: false, serviceInstalled: false });
}

/** Signed in, nothing registered yet; the preparation starts at once. */
export function signedInMac(): Replies {
  return {
    ...patchStatus(signedOut(), { signedIn: true, email: 'ada@example.com', role: 'owner' }),
    linux_image_download_bytes: { value: 2_500_000_000 },
    enroll_host: { hang: true },
  };
}

/** Registered, the network waiting for its password prompt, the engine and service ready, no Linux image yet. */
export function preparedMac(patch: Record<string, unknown> = {}): Replies {
  const replies = enrolledMac({ networkConfigured: false, networkDeferred: true, networkState: 'approval', hostedAgents: 0, ...patch });
  return {
    ...replies,
    list_vms: { value: [] },
    setup_environments: LINUX_IMAGE(false, false),
    glassport_status: { value: NO_PERMISSIONS },
    guest_network_status: { value: PROTECTION },
    local_network_access: { value: 'blocked' },
    linux_image_download_bytes: { value: 2_500_000_000 },
    glassport_request_permission: { value: NO_PERMISSIONS },
    glassport_request_input_permission: { value: NO_PERMISSIONS },
    open_privacy_settings: { value: null },
    private_network_state: { value: { backend: 'wellmere', state: 'provisioning', retryAfterS: null } },
  };
}

/** The approvals were finished earlier for this host; what was chosen is set up now. */
export function approvedMac(): Replies {
  return {
    ...preparedMac({ networkConfigured: true, networkDeferred: false, networkState: null }),
    setup_install_linux_environment: { hang: true },
    open_hire_agent_ui: { value: null },
    open_agent_chat_ui: { value: null },
    open_download_page: { value: null },
  };
}

/** The VM list's row of this computer's own Agent, Ada. */
export const HOST_NATIVE_ROW = {
  name: 'host-native-ada',
  vm_state: 'running',
  agent_name: 'ada-mac',
  agent_display_name: 'Ada',
  guest_profile: 'host-native',
  vnc_url: null,
  error: null,
  activity: null,
  managed: true,
  owner_host_id: 'host_7f3a',
  role: 'host-native',
  orphaned: null,
  verdict: 'placed',
  assigned_to_you: true,
  assigned_people: null,
};

/** The host agent is on and still waits for its software, its approvals and the Agent. */
export function hostAgentSettingUp(): Replies {
  return {
    ...enrolledMac(),
    host_controls: controlsReply({ hostAgentEnabled: true, remoteViewEnabled: true, remoteControlEnabled: true }),
    host_agent_status: { value: { phase: 'preparing', runtime_ready: false, detail: 'Downloading the Agent runtime (2 of 5)' } },
    glassport_status: { value: { ...NO_PERMISSIONS, detail: 'Screen Recording is off for Vantor Host.' } },
    ensure_host_agent: { value: { state: 'waiting_for_host', agent: null, computer: 'Studio' } },
    glassport_request_all_permissions: { value: NO_PERMISSIONS },
  };
}

/** The host agent is on and its Agent works here. */
export function hostAgentReady(): Replies {
  const replies = enrolledMac();
  return {
    ...replies,
    list_vms: { value: [...((replies.list_vms.value as unknown[]) ?? []), HOST_NATIVE_ROW] },
    host_controls: controlsReply({
      hostAgentEnabled: true,
      remoteViewEnabled: true,
      observationActivity: [{ agent: 'ada-mac', lastObservedAt: 1_760_000_000 }],
    }),
    update_host_controls: controlsReply({ hostAgentEnabled: false }),
    host_agent_status: { value: { phase: 'ready', runtime_ready: true, detail: '' } },
    glassport_status: { value: PERMISSIONS_GRANTED },
    open_agent_settings_ui: { value: null },
  };
}

/** A Linux host: the overlay replaces the Mac's setup. */
export function linuxComputer(patch: Record<string, unknown> = {}): Replies {
  return {
    ...patchStatus(signedOut(), { platform: 'linux-amd64', vmBackend: 'libvirt', lumeReady: false, ...patch }),
    linux_host_preflight: {
      value: {
        supported: true,
        platform: 'linux',
        arch: 'x86_64',
        profile: 'personal',
        checks: [
          { id: 'kvm', ok: true, required: true, detail: 'Virtualization is available.' },
          { id: 'memory', ok: true, required: true, detail: '32 GB of memory.' },
          { id: 'disk', ok: false, required: false, detail: 'Only 80 GB free: room for one Agent computer.' },
          { id: 'agent-sandbox', ok: false, required: false, detail: 'No sandbox for an Agent on this desktop.' },
        ],
        blockers: [],
        warnings: [
          { id: 'disk', ok: false, required: false, detail: 'Only 80 GB free: room for one Agent computer.' },
          { id: 'agent-sandbox', ok: false, required: false, detail: 'No sandbox for an Agent on this desktop.' },
        ],
      },
    },
    enroll_host: { value: { host_id: 'host_7f3a', created: true, private_network_backend: 'wellmere' } },
    open_hire_agent_ui: { value: null },
  };
}

export const LINUX_ENROLLED = {
  signedIn: true,
  email: 'ada@example.com',
  role: 'owner',
  hostId: 'host_7f3a',
  enrollment: 'mine',
  ownership: 'personal',
  networkConfigured: true,
};

export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => window.__vantorMock!.emit(e, p), [event, payload] as const);

export const setReply = (page: Page, command: string, reply: Reply) =>
  page.evaluate(([c, r]) => window.__vantorMock!.setReply(c, r), [command, reply] as const);

/** Presses Tab until the focused element's text or label matches, then gives back how many it took. */
export async function tabTo(page: Page, name: RegExp, limit = 40): Promise<number> {
  for (let i = 1; i <= limit; i += 1) {
    await page.keyboard.press('Tab');
    const text = await page.evaluate(() => {
      const el = document.activeElement as HTMLInputElement | null;
      // Past the last control the document itself has the focus: it names nothing.
      if (!el || el === document.body) return '';
      const label = Array.from(el.labels ?? []).map((l) => l.innerText).join(' ');
      return `${el.getAttribute('aria-label') ?? ''} ${label} ${el.innerText ?? ''}`.trim();
    });
    if (name.test(text)) return i;
  }
  throw new Error(`Tab never reached ${name}`);
}

/** What a moving computer answers: the scenario's state, and the replies it leaves to `replies`. */
export interface MovingComputer {
  replies: Replies;
  scenario: Scenario;
}

// The replies of commands that change nothing a walk follows.
const STILL: Replies = {
  report_ui_signal: { value: null },
  host_activity_status: { value: { version: 1, state: 'idle', activities: [], unavailable: [], paused: false } },
  private_network_state: { value: { backend: 'wellmere', state: 'provisioning', retryAfterS: null } },
  open_privacy_settings: { value: null },
  open_hire_agent_ui: { value: null },
  open_agent_chat_ui: { value: null },
  open_download_page: { value: null },
  open_agent_settings_ui: { value: null },
};

/**
 * A computer that moves as the real back end does, starting freshly installed: nobody signed in,
 * nothing registered, and on a Mac neither the engine nor the Host service installed.
 */
export function movingComputer(status: Record<string, unknown> = {}, scenario: Scenario = {}): MovingComputer {
  return {
    replies: STILL,
    scenario: {
      status: { ...(signedOut().host_status.value as object), daemonRunning: false, serviceInstalled: false, ...status },
      controls: controlsReply().value as Record<string, unknown>,
      work: {
        setup_install_lume: { ms: 300 },
        setup_install_daemon: { ms: 300 },
        setup_install_linux_environment: { ms: 800 },
        prepare_host_agent: { ms: 300 },
      },
      ...scenario,
    },
  };
}

/**
 * A registered Mac, everything installed and the Linux image ready, that moves as the real back end
 * does: the scenario holds its status, controls, VM list, software and approvals.
 */
export function movingEnrolledMac(scenario: Scenario = {}): MovingComputer {
  const replies = enrolledMac();
  const moving = new Set(['host_status', 'host_controls', 'list_vms', 'setup_environments', 'update_host_controls']);
  const still = Object.fromEntries(Object.entries(replies).filter(([command]) => !moving.has(command)));
  return {
    replies: { ...STILL, ...still },
    scenario: {
      status: replies.host_status.value as Record<string, unknown>,
      controls: controlsReply().value as Record<string, unknown>,
      environments: LINUX_IMAGE(true, true).value,
      permissions: PERMISSIONS_GRANTED,
      software: { phase: 'ready', runtime_ready: true, detail: '' },
      ...scenario,
    },
  };
}

/** A fresh Linux host whose Host service came with the system package. */
export function movingLinuxComputer(scenario: Scenario = {}): MovingComputer {
  const preflight = linuxComputer().linux_host_preflight.value;
  return movingComputer({ platform: 'linux-amd64', vmBackend: 'libvirt', daemonRunning: true, serviceInstalled: true, vmProviderReady: true }, { preflight, ...scenario });
}
