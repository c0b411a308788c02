// What a company's device management decides on this computer, in the words the cards use.
import { ACCESS_OFF } from '../../controls';
import { isolated } from '../../errors';
import type { HostControls } from '../../records';

/** Notes shown under a control the company decides. */
export const SET_BY_COMPANY = 'Set by your company';
export const TURNED_OFF_BY_COMPANY = 'Your company turned this off';

export const CAPABILITY_NAMES: Readonly<Record<string, string>> = {
  host_agent: 'Using this computer as an Agent',
  remote_view: 'Viewing this computer’s screen',
  remote_control: 'Controlling this computer',
  secure_host_access: 'Secure Host access',
  oversight: 'Unattended observation',
  apprentice: 'Learning by watching',
};

export const SETTING_NAMES: Readonly<Record<string, string>> = {
  slotCapacity: 'Agent computers on this computer',
  trainingMemoryLimitBytes: 'Training memory',
  trainingDiskLimitBytes: 'Training disk',
  modelCacheLimitBytes: 'Model cache limit',
  modelCacheMinFreeBytes: 'Disk kept free for models',
  trainingWindow: 'Training hours',
};

// An unknown key is the company's own word, set into the page's sentence as it came.
const nameOf = (table: Readonly<Record<string, string>>, key: string) => (Object.hasOwn(table, key) ? table[key] : isolated(key));

export function isTurnedOff(controls: HostControls | null, capability: string): boolean {
  return !!controls?.managed && controls.managedTurnedOff.includes(capability);
}

export function isLocked(controls: HostControls | null, setting: string): boolean {
  return !!controls?.managed && controls.lockedKeys.includes(setting);
}

/** A limit under the company's cap, when the company sets one. */
export function companyCap(controls: HostControls | null, limit: number): number {
  if (!controls?.managed || controls.managedSlotCapacity === null) return limit;
  return Math.min(limit, Math.max(0, controls.managedSlotCapacity));
}

/** The enrollment's detail without the trailing request to enroll again, which a button offers. */
export function enrollmentDetail(detail: string): string {
  return detail.replace(/\s*Enroll this computer again\.\s*$/, '').trim();
}

/** Whether the company settings card shows at all. */
export function showsCompanySettings(controls: HostControls | null, companyComputer: boolean): boolean {
  return companyComputer || !!controls?.managed || (controls?.managedProblems.length ?? 0) > 0;
}

export function companySettingsDescription(controls: HostControls | null, companyComputer: boolean): string {
  if (companyComputer) return 'This is a company computer. It belongs to your workspace and runs without anyone signed in.';
  if (controls?.managed) return 'Your company manages some of Vantor Host’s settings on this computer.';
  return 'Your company’s settings for Vantor Host couldn’t all be used.';
}

/** The lines of the company settings card, each when it applies. */
export function companySettingsLines(controls: HostControls | null): string[] {
  if (!controls) return [];
  const lines: string[] = [];
  const managed = controls.managed;
  if (managed && controls.managedTurnedOff.length > 0) {
    lines.push(`Turned off: ${controls.managedTurnedOff.map((k) => nameOf(CAPABILITY_NAMES, k)).join(', ')}.`);
  }
  if (managed && controls.lockedKeys.length > 0) {
    lines.push(`Set by your company: ${controls.lockedKeys.map((k) => nameOf(SETTING_NAMES, k)).join(', ')}.`);
  }
  if (managed && controls.managedSlotCapacity !== null) {
    const n = controls.managedSlotCapacity;
    lines.push(`Your company allows at most ${n} Agent${n === 1 ? '' : 's'} on this computer.`);
  }
  if (managed && controls.dedicatedAgentComputer === true) lines.push('Your company’s device management marks this a dedicated Agent computer.');
  if (managed && !controls.uninstallAllowed) lines.push('Your company asks that Vantor Host stay installed on this computer.');
  if (managed) lines.push('You can always turn off anything that lets Agents see or use this computer.');
  return lines;
}

export interface AccessRow {
  id: 'host-agent' | 'remote-view' | 'remote-control';
  label: string;
  patch: Partial<HostControls>;
}

const ACCESS_ROWS: ReadonlyArray<AccessRow & { on: (c: HostControls) => boolean }> = [
  { id: 'host-agent', label: 'Use this computer as an Agent', on: (c) => c.hostAgentEnabled, patch: { hostAgentEnabled: false, ...ACCESS_OFF } },
  {
    id: 'remote-view',
    label: 'Viewing this computer’s screen',
    on: (c) => c.remoteViewEnabled,
    patch: { remoteViewEnabled: false, remoteControlEnabled: false, remoteSemanticAccessUntil: 0 },
  },
  { id: 'remote-control', label: 'Controlling this computer', on: (c) => c.remoteControlEnabled, patch: { remoteControlEnabled: false } },
];

/** The kinds of access that are on, each of which a company computer may only switch off. */
export function accessRows(controls: HostControls | null): AccessRow[] {
  if (!controls) return [];
  return ACCESS_ROWS.filter((row) => row.on(controls)).map(({ id, label, patch }) => ({ id, label, patch }));
}
