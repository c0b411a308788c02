// The rules of the Local AI settings: limits in GB as the owner types them and in bytes as the
// controls keep them, the training hours, what counts as an unsaved change, and the words for the
// runtime packs and the local speech installation.
import { isolated } from '../../errors';
import type { HostControls, RuntimePackSummary, VoiceStatus } from '../../records';

const GIB = 2 ** 30;

export const LIMIT_KEYS = ['trainingMemoryLimitBytes', 'trainingDiskLimitBytes', 'modelCacheLimitBytes', 'modelCacheMinFreeBytes'] as const;
export type LimitKey = (typeof LIMIT_KEYS)[number];
export type SwitchKey = 'localTrainingEnabled' | 'privateInferenceEnabled';
export type TextKey = LimitKey | 'trainingWindow';

export const LIMIT_REFUSAL = 'Resource limits must be blank or between 1 and 1024 GB.';
export const WINDOW_REFUSAL = 'Training window must be empty or use 24-hour HH:MM-HH:MM.';
const TRAINING_WINDOW = /^(?:[01]\d|2[0-3]):[0-5]\d-(?:[01]\d|2[0-3]):[0-5]\d$/;
const DECIMAL = /^(?:\d+(?:\.\d*)?|\.\d+)$/;

/** Bytes as GB in the shortest decimal form; 0 (automatic, unlimited, no minimum) as blank. */
export function limitText(bytes: number): string {
  return bytes > 0 ? String(bytes / GIB) : '';
}

/** A typed limit as bytes: blank is 0, otherwise 1 to 1024 GB. */
export function limitBytes(text: string): number {
  const trimmed = text.trim();
  if (trimmed === '') return 0;
  const gb = DECIMAL.test(trimmed) ? Number(trimmed) : NaN;
  if (!(gb >= 1 && gb <= 1024)) throw LIMIT_REFUSAL;
  return Math.round(gb * GIB);
}

/** The training hours as saved: blank, or a 24-hour "HH:MM-HH:MM". */
export function trainingWindow(text: string): string {
  const trimmed = text.trim();
  if (trimmed !== '' && !TRAINING_WINDOW.test(trimmed)) throw WINDOW_REFUSAL;
  return trimmed;
}

export type Texts = Record<TextKey, string>;
export type SwitchPatch = Partial<Record<SwitchKey, boolean>>;

/** The texts the fields show for saved controls. */
export function textsFor(controls: HostControls): Texts {
  return {
    trainingMemoryLimitBytes: limitText(controls.trainingMemoryLimitBytes),
    trainingDiskLimitBytes: limitText(controls.trainingDiskLimitBytes),
    modelCacheLimitBytes: limitText(controls.modelCacheLimitBytes),
    modelCacheMinFreeBytes: limitText(controls.modelCacheMinFreeBytes),
    trainingWindow: controls.trainingWindow,
  };
}

export function isDirty(controls: HostControls, patch: SwitchPatch, texts: Texts): boolean {
  const shown = textsFor(controls);
  return (
    (Object.keys(patch) as SwitchKey[]).some((key) => patch[key] !== undefined && patch[key] !== controls[key]) ||
    (Object.keys(shown) as TextKey[]).some((key) => texts[key] !== shown[key])
  );
}

/**
 * What "Save changes" writes: the switch changes, and every limit and the training hours. A
 * field the company locked keeps its saved value. Throws the refusal text before anything is
 * written when a field does not convert.
 */
export function savePatch(controls: HostControls, patch: SwitchPatch, texts: Texts): Partial<HostControls> {
  const locked = new Set(controls.lockedKeys);
  const out: Partial<HostControls> = { ...patch };
  out.trainingWindow = locked.has('trainingWindow') ? controls.trainingWindow : trainingWindow(texts.trainingWindow);
  for (const key of LIMIT_KEYS) out[key] = locked.has(key) ? controls[key] : limitBytes(texts[key]);
  return out;
}

export interface PackPill {
  text: string;
  tone: 'on' | 'warn' | 'default';
}

/** One pill per runtime pack this computer can run. */
export function packPills(packs: readonly RuntimePackSummary[]): PackPill[] {
  return packs
    .filter((p) => p.state !== 'unsupported')
    .map((p) => ({
      text: `${isolated(p.name)}: ${p.state === 'waiting_for_sign_in' ? 'waiting for sign-in' : p.state.replace(/_/g, ' ')}`,
      tone: p.state === 'installed' ? 'on' : p.state === 'error' ? 'warn' : 'default',
    }));
}

// ---- Speech ---------------------------------------------------------------------------------------

const WORKING = new Set(['downloading', 'installing']);

/** Whether the speech installation is being set up, here or by the update at start. */
export function voiceWorking(voice: VoiceStatus): boolean {
  return WORKING.has(voice.state);
}

export function voiceStatusLine(voice: VoiceStatus): string {
  return `${voice.ready ? 'Ready. ' : ''}${isolated(voice.detail)}${voice.downloadPercent !== null ? ` ${voice.downloadPercent}%` : ''}`;
}

export function canManageVoice(signedIn: boolean, role: string | null, enrollment: string): boolean {
  return signedIn && (role === 'owner' || role === 'admin') && enrollment === 'mine';
}

export function voicePrimaryLabel(voice: VoiceStatus, settingUp: boolean): string {
  if (settingUp) return 'Setting up…';
  return voice.installed && voice.ready ? 'Check for updates' : 'Repair voice';
}
