// Scripted back ends for the screen tests: one computer each, built from the signed-out Mac by
// changing what that computer's replies would say.
import { signedOutMac, type Reply } from './harness';

/** One row of the VM list: a stopped, placed Agent computer of this Mac, changed by `patch`. */
// The choices of "What should this Mac do?" as the page stores them: Agents' computers only, or
// both the host agent and Agents' computers.
export const PODS = JSON.stringify({ hostAgent: false, pods: true });
export const BOTH = JSON.stringify({ hostAgent: true, pods: true });

export const vmRow = (patch: Record<string, unknown>) => ({
  name: 'vm',
  vm_state: 'stopped',
  agent_name: null,
  agent_display_name: null,
  guest_profile: 'ubuntu-26.04-arm64',
  vnc_url: null,
  error: null,
  activity: null,
  managed: true,
  owner_host_id: 'host_7f3a',
  role: 'agent',
  orphaned: null,
  verdict: 'placed',
  assigned_to_you: true,
  assigned_people: null,
  ...patch,
});

type Replies = Record<string, Reply>;

function withStatus(replies: Replies, patch: Record<string, unknown>): Replies {
  return { ...replies, host_status: { value: { ...(replies.host_status.value as object), ...patch } } };
}

const QUALIFIED_LINUX_IMAGE = {
  value: { profiles: [{ guest_profile: 'ubuntu-26.04-arm64', installed: true, qualified: true, release: '2026.04.1', removable: false }] },
};

const FULL_CONTROLS = {
  hostProfile: 'personal',
  slotCapacity: 2,
  remoteViewEnabled: false,
  remoteControlEnabled: false,
  remoteSemanticAccessUntil: 0,
  secureHostAccessEnabled: false,
  secureHostAccessGeneration: 0,
  oversightEnabled: false,
  oversightGeneration: 0,
  oversightUntil: 0,
  observationActivity: [],
  localTrainingEnabled: false,
  privateInferenceEnabled: true,
  trainingMemoryLimitBytes: 0,
  trainingDiskLimitBytes: 0,
  modelCacheLimitBytes: 0,
  modelCacheMinFreeBytes: 10737418240,
  trainingWindow: '',
  hostAgentEnabled: false,
  hostAgentAccess: 'desktop',
  apprenticeMode: 'off',
  apprenticeUntil: 0,
  apprenticeGeneration: 0,
  apprenticePausedUntil: 0,
  apprenticeExcludedApps: [],
  apprenticeKeepThumbnails: false,
  managed: false,
  lockedKeys: [],
  dedicatedAgentComputer: null,
  managedProblems: [],
  managedTurnedOff: [],
  managedSlotCapacity: null,
  uninstallAllowed: true,
  enrollment: null,
};

export function controlsReply(patch: Record<string, unknown> = {}): Reply {
  return { value: { ...FULL_CONTROLS, ...patch } };
}

const IDLE_ACTIVITY = { value: { version: 1, state: 'idle', activities: [], unavailable: [], paused: false } };

export const CONNECTED_NETWORK = {
  backend: 'wellmere',
  installed: true,
  configured: true,
  connected: true,
  ip: '100.64.0.7',
  mode: 'hybrid',
  certificateExpiresAt: null,
  path: 'relay',
  relayId: 'relay-fra-1',
  controllerReady: true,
  lighthouseReady: false,
  profileGeneration: 4,
  peerCount: 1,
  wellmereVersion: '1.4.2',
  nebulaVersion: '1.9.5',
  detail: 'Vantor Wellmere is connected.',
};

/** Signed in, registered as mine, network and engine ready, the Linux image qualified. */
export function enrolledMac(patch: Record<string, unknown> = {}): Replies {
  return {
    ...withStatus(signedOutMac(), {
      signedIn: true,
      email: 'ada@example.com',
      role: 'owner',
      hostId: 'host_7f3a',
      enrollment: 'mine',
      ownership: 'personal',
      sharingScope: 'me',
      canChangeSharing: true,
      networkConfigured: true,
      lumeVersion: '0.5.3',
      lumeReady: true,
      hostedAgents: 1,
      ...patch,
    }),
    host_controls: controlsReply(),
    setup_environments: QUALIFIED_LINUX_IMAGE,
    list_vms: {
      value: [
        vmRow({ name: 'agent-ada', vm_state: 'running', agent_name: 'ada', agent_display_name: 'Ada' }),
      ],
    },
    host_activity_status: IDLE_ACTIVITY,
    host_auth_state: { value: null },
    private_network_status: { value: CONNECTED_NETWORK },
    open_coordinator_ui: { value: null },
  };
}

export function signedOut(): Replies {
  return { ...signedOutMac(), host_controls: controlsReply(), host_activity_status: IDLE_ACTIVITY };
}

export function withWarnings(): Replies {
  return enrolledMac({
    cleanupWarning: 'could not remove ~/.quorl/daemon-releases/2026.01.3: permission denied',
    daemonUpdateFailure: {
      revision: '8c1f0d2e9ab34c77e1',
      detail: 'launchctl bootstrap gui/501: exit 78',
      occurredAt: 1760000000,
      logPath: '/Users/ada/Library/Logs/quorl-host-daemon.launchd.error.log',
    },
    runtimePacks: [
      { name: 'exo', state: 'error', release: '2026.03.2', detail: 'signature check failed', updatedAt: 1760000000 },
      { name: 'mlx-training', state: 'installed', release: '2026.03.1', detail: '', updatedAt: 1760000000 },
    ],
  });
}

const enrollment = (patch: Record<string, unknown>) => ({
  state: 'not_enrolled',
  detail: '',
  requestId: '',
  hostId: '',
  source: '',
  nextCheckAt: 0,
  ...patch,
});

export function companyWaiting(): Replies {
  const replies = withStatus(signedOut(), {
    companyEnrollment: enrollment({ state: 'waiting_for_approval', detail: 'Sent 2 minutes ago.', requestId: 'req_51c2', source: 'mdm' }),
  });
  return { ...replies, host_controls: controlsReply({ managed: true, dedicatedAgentComputer: true, managedTurnedOff: ['apprentice'] }) };
}

export function companyDeclined(): Replies {
  return {
    ...withStatus(signedOut(), {
      companyEnrollment: enrollment({ state: 'declined', detail: 'Declined by an Admin. Enroll this computer again.', source: 'mdm' }),
    }),
    company_enrollment_again: { value: { supported: true, enrollment: null } },
  };
}

export function companyAskFirst(): Replies {
  return {
    ...withStatus(signedOut(), { companySetup: 'ask_first' }),
    host_controls: controlsReply({ managed: true, managedProblems: ['slotCapacity must be a number'] }),
    setup_company_computer: { value: 'Host service installed.' },
    company_enrollment_again: { value: { supported: true, enrollment: null } },
  };
}

export function companyComputer(): Replies {
  const replies = enrolledMac({ signedIn: false, email: null, enrollment: 'enrolled', ownership: 'workspace' });
  return {
    ...replies,
    host_controls: controlsReply({
      managed: true,
      hostAgentEnabled: true,
      remoteViewEnabled: true,
      remoteControlEnabled: true,
      lockedKeys: ['slotCapacity'],
      managedSlotCapacity: 1,
      uninstallAllowed: false,
    }),
    update_host_controls: controlsReply({ managed: true, hostAgentEnabled: true, remoteViewEnabled: true }),
  };
}

export function revoked(): Replies {
  return { ...enrolledMac({ authState: 'revoked', hostedAgents: 0 }), host_auth_state: { value: 'revoked' } };
}

export function foreign(): Replies {
  return enrolledMac({ enrollment: 'foreign', ownership: null, sharingScope: null, canChangeSharing: false });
}

export function platformComputer(): Replies {
  return { ...enrolledMac({ platformHost: true }), host_platform_status: { error: 'daemon /platform -> 503: starting' } };
}

export const PREVIEW = {
  supported: true,
  ready: true,
  confirmationPhrase: 'uninstall vantor host',
  signedIn: true,
  enrolled: true,
  vmCount: 3,
  runningVmCount: 1,
  agents: [
    { name: 'Ada', running: true },
    { name: 'Bo', running: false },
    { name: null, running: false },
  ],
  templateCount: 1,
  otherComputerCount: 1,
  memorySaved: true,
  cellConfigured: false,
  cellPhase: 'not_configured',
  detail: '',
  removalTargets: ['~/.quorl'],
  privateNetworkInstalled: true,
  guestNetworkInstalled: false,
  systemRemovalTargets: ['/Library/LaunchDaemons/com.vantorhq.wellmered.plist'],
  registrationRejected: false,
  unsavedComputerCount: 0,
  unsavedConfirmationRequired: false,
  companyComputer: false,
  uninstallAllowed: true,
  uninstallRequest: null,
};

export function uninstalling(preview: Record<string, unknown> = {}, start: Reply = { hang: true }): Replies {
  return {
    ...enrolledMac(),
    factory_uninstall_preview: { value: { ...PREVIEW, ...preview } },
    factory_uninstall_start: start,
    factory_uninstall_stop_waiting: { value: null },
    factory_uninstall_quit: { value: null },
  };
}
