// What the rows of the VM list say to the owner: how an Agent working here looks and reads, and
// how everything else that runs here (the image, leftovers, other registrations' computers) is
// labelled and explained so that it never looks like an active Agent.
import type { DotState } from '../../components/ui';
import { isolated } from '../../errors';
import { humanize } from '../../format';
import type { Mood } from '../../portrait';
import type { EnvironmentProfile, Vm } from '../../records';
import { isAgentComputer, isHostNative } from '../../vms';
import { MAC_IMAGE_PROFILE } from '../../hostState/classify';

const RESTING = new Set(['stopped', 'suspended', 'paused']);

/** The activity's text when it names something being done (not blank). */
function activityOf(row: Vm): string | null {
  return row.activity !== null && row.activity.trim() !== '' ? row.activity : null;
}

function isOneOf(text: string, words: readonly string[]): boolean {
  return words.includes(text.trim().toLowerCase());
}

export interface AgentRowValues {
  state: string;
  running: boolean;
  mood: Mood;
  word: string;
  sentence: string;
  dot: DotState;
}

/** The portrait's mood, the status word and its dot for an Agent's row. */
export function agentRowValues(row: Vm, noun: 'computer' | 'Mac'): AgentRowValues {
  const state = row.vm_state ?? 'unknown';
  const running = state === 'running';
  const activity = activityOf(row);
  let mood: Mood;
  if (row.error) mood = 'alert';
  else if (running) mood = activity && !isOneOf(activity, ['ready', 'idle', 'free']) ? 'think' : 'calm';
  else mood = RESTING.has(state) ? 'asleep' : 'away';

  let word: string;
  if (row.error) word = 'Needs you';
  else if (running) word = activity && !isOneOf(activity, ['ready', 'idle']) ? activity : 'Free';
  else word = RESTING.has(state) ? 'Asleep' : humanize(state);

  const where = isHostNative(row) ? `uses this ${noun} itself` : 'in a Linux computer here';
  const dot: DotState = row.error ? 'needs-you' : running ? (mood === 'think' ? 'working' : 'ok') : 'asleep';
  return { state, running, mood, word, sentence: `${isolated(word)} · ${where}`, dot };
}

/** "Ada", "Ada and Bo", "Ada, Bo, and Cy". */
export function joinNames(names: readonly string[]): string {
  if (names.length <= 2) return names.join(' and ');
  return `${names.slice(0, -1).join(', ')}, and ${names[names.length - 1]}`;
}

/** The names of the people an Agent is assigned to, from the row's loosely typed member. */
function assignedNames(people: unknown): string[] {
  if (!Array.isArray(people)) return [];
  return people.flatMap((p) => (p && typeof p === 'object' && typeof (p as { name?: unknown }).name === 'string' ? [(p as { name: string }).name] : []));
}

function everyone(people: unknown): boolean {
  return !!people && typeof people === 'object' && !Array.isArray(people) && (people as { everyone?: unknown }).everyone === true;
}

/** Whose Agent a row is, or null when there is nothing to say. */
export function whoseLine(row: Vm): string | null {
  if (row.verdict === 'foreign') return 'Another workspace’s Agent';
  const names = assignedNames(row.assigned_people).map(isolated);
  const people = names.length > 0 ? `used by ${joinNames(names)}` : everyone(row.assigned_people) ? 'used by everyone' : null;
  if (row.assigned_to_you === false) return people ? `A teammate’s Agent, ${people}` : 'A teammate’s Agent';
  return people ? people.charAt(0).toUpperCase() + people.slice(1) : null;
}

export interface RowContext {
  linux: boolean;
  /** This computer is registered to a different account than the one signed in. */
  otherAccount: boolean;
}

export type AgentAction = 'look' | 're-enable' | null;

/** The button a row offers: looking at the screen, or bringing the screen connection back. */
export function agentAction(row: Vm, ctx: RowContext): AgentAction {
  if (isHostNative(row) || row.verdict === 'foreign' || ctx.otherAccount || ctx.linux) return null;
  if (row.vm_state !== 'running') return null;
  return row.vnc_url ? 'look' : 're-enable';
}

/** The line under a row's status, if any. */
export function agentDetail(row: Vm, ctx: RowContext): string | null {
  if (row.error) return row.error;
  const running = row.vm_state === 'running';
  if (isHostNative(row) || !running) return null;
  if (!ctx.linux && !row.vnc_url) return 'The screen connection is unavailable. Restart this computer to look again.';
  if (ctx.linux && !ctx.otherAccount) return "Look at this Agent's screen from Vantor Console.";
  return null;
}

// ---- Other computers ------------------------------------------------------------------------------

/** A managed Agent computer whose Agent no longer exists. */
export function isLeftover(row: Vm): boolean {
  return row.managed && row.role === 'agent' && !isHostNative(row) && row.orphaned === true;
}

/** The rows that are not Agents working here. */
export function otherComputers(rows: readonly Vm[]): Vm[] {
  return rows.filter((row) => !isAgentComputer(row));
}

export interface Pill {
  text: string;
  tone: 'warn' | 'default';
}

export function otherComputerPills(row: Vm): Pill[] {
  const template = row.role === 'template';
  const leftover = isLeftover(row);
  const pills: Pill[] = [{ text: humanize(row.vm_state ?? 'unknown'), tone: 'default' }];
  if (template) pills.push({ text: 'Agent image', tone: 'default' });
  if (leftover) pills.push({ text: 'leftover from a deleted Agent', tone: 'warn' });
  if (!template && !leftover && row.managed && row.verdict === 'elsewhere') pills.push({ text: 'Agent moved', tone: 'default' });
  if (!row.managed) pills.push({ text: 'other registration', tone: 'warn' });
  return pills;
}

export function otherComputerExplanation(row: Vm): string {
  if (row.role === 'template') {
    return row.guest_profile === MAC_IMAGE_PROFILE
      ? 'An older macOS image. Agent computers are Linux now; remove it once no Agent uses it.'
      : 'The stopped image every new Agent computer is copied from. It is not an Agent.';
  }
  if (!row.managed) return `Owned by ${row.owner_host_id ? isolated(row.owner_host_id) : 'no registration'}; adopt it before making local changes.`;
  if (isLeftover(row)) {
    return 'This computer’s Agent no longer exists in your workspace. You can remove the disk safely after confirming it holds no needed files.';
  }
  switch (row.verdict) {
    case 'elsewhere':
      return 'Left behind by an Agent that now works on another computer. It’s kept for recovery, so it can’t be deleted here.';
    case 'foreign':
      return 'Another workspace’s Agent.';
    case 'placed':
      return 'An Agent in your workspace uses this computer.';
    default:
      return 'Vantor couldn’t confirm which Agent this belongs to, so it stays.';
  }
}

export type OtherComputerAction = 'remove-image' | 'adopt' | 'delete' | null;

/** What the owner may do with a row; only on a computer registered to the signed-in account. */
export function otherComputerAction(row: Vm, mine: boolean, macImage: EnvironmentProfile | null): OtherComputerAction {
  if (!mine) return null;
  const template = row.role === 'template';
  if (template) return row.guest_profile === MAC_IMAGE_PROFILE && macImage ? 'remove-image' : null;
  if (!row.managed) return 'adopt';
  if (isLeftover(row)) return 'delete';
  return null;
}

/** The older macOS image, while it is installed. */
export function installedMacImage(profiles: readonly EnvironmentProfile[]): EnvironmentProfile | null {
  return profiles.find((p) => p.guest_profile === MAC_IMAGE_PROFILE && p.installed) ?? null;
}

// ---- Sharing --------------------------------------------------------------------------------------

export type SharingScope = 'workspace' | 'me';

export interface SharingQuestion {
  title: string;
  text: string;
  ok: string;
  done: string;
}

export function sharingQuestion(on: boolean): SharingQuestion {
  return on
    ? {
        title: 'Let teammates put Agents here?',
        text: 'Your teammates will be able to put their Agents on this computer. You can turn this off later, and Agents already here stay.',
        ok: 'Turn on',
        done: 'Teammates can now put Agents on this computer.',
      }
    : {
        title: 'Stop letting teammates put Agents here?',
        text: 'After this, only your Agents can be put on this computer. Agents already here stay.',
        ok: 'Turn off',
        done: 'Only your Agents can be put on this computer now.',
      };
}

/** The switch shows the pending change while it is sent, else the scope the coordinator reports. */
export function sharingChecked(scope: string | null, pending: SharingScope | null): boolean {
  return (pending ?? scope) === 'workspace';
}
