// The few preferences the interface keeps in the page's local storage. Storage can be disabled or
// full in a web view: a failed read counts as absent and a failed write is dropped, silently.

export const STORED_KEYS = {
  appearance: 'vantor-appearance',
  legacyTheme: 'quorl-host-theme',
  setupChoices: 'setupChoices',
  setupCompleted: 'setupCompleted',
  setupApprovals: 'setupApprovals',
  hostAgentName: 'hostAgentName',
  localNetworkAsked: 'localNetworkAsked',
} as const;

export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* dropped */
  }
}

/** A key that belongs to one host; "pending" stands for the host id until there is one. */
export function hostKey(prefix: string, hostId: string | null | undefined): string {
  return `${prefix}:${hostId ? hostId : 'pending'}`;
}

export interface SetupChoices {
  hostAgent: boolean;
  pods: boolean;
}

/** The stored setup choices; none when absent, unreadable, or when nothing was chosen. */
export function readSetupChoices(): SetupChoices | null {
  const raw = readKey(STORED_KEYS.setupChoices);
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!parsed || typeof parsed !== 'object') return null;
  const record = parsed as Record<string, unknown>;
  const choices = { hostAgent: record.hostAgent === true, pods: record.pods === true };
  return choices.hostAgent || choices.pods ? choices : null;
}

export function writeSetupChoices(choices: SetupChoices): void {
  writeKey(STORED_KEYS.setupChoices, JSON.stringify({ hostAgent: choices.hostAgent, pods: choices.pods }));
}

/** Forgets the host-agent choice and keeps the Agent-computers one. */
export function clearHostAgentChoice(): void {
  writeSetupChoices({ hostAgent: false, pods: readSetupChoices()?.pods ?? false });
}

export function isSetupCompleted(hostId: string | null | undefined): boolean {
  return readKey(hostKey(STORED_KEYS.setupCompleted, hostId)) === '1';
}

export function markSetupCompleted(hostId: string | null | undefined): void {
  writeKey(hostKey(STORED_KEYS.setupCompleted, hostId), '1');
}

export function hasSetupApprovals(hostId: string | null | undefined): boolean {
  return readKey(hostKey(STORED_KEYS.setupApprovals, hostId)) === '1';
}

export function markSetupApprovals(hostId: string | null | undefined): void {
  writeKey(hostKey(STORED_KEYS.setupApprovals, hostId), '1');
}

export function readHostAgentName(hostId: string | null | undefined): string | null {
  return readKey(hostKey(STORED_KEYS.hostAgentName, hostId));
}

/** Remembers this computer's Agent; an empty name never replaces a known one. */
export function rememberHostAgentName(hostId: string | null | undefined, name: string | null | undefined): void {
  if (name) writeKey(hostKey(STORED_KEYS.hostAgentName, hostId), name);
}

export function wasLocalNetworkAsked(): boolean {
  return readKey(STORED_KEYS.localNetworkAsked) === '1';
}

export function markLocalNetworkAsked(): void {
  writeKey(STORED_KEYS.localNetworkAsked, '1');
}
