// The texts of the footer's update check, one per step of a check.
import type { UpdateCheck, UpdateProgress } from '../../records';

// How the back end begins a failed check: said once, by the toast's own words.
const CHECK_FAILED = 'update check failed: ';

export const UPDATE_TEXT = {
  checking: 'checking…',
  downloading: 'downloading…',
  upToDate: (current: string) => `up to date (v${current})`,
  later: (latest: string) => `v${latest} available`,
  failed: (text: string) => `Update check failed: ${text.startsWith(CHECK_FAILED) ? text.slice(CHECK_FAILED.length) : text}`,
} as const;

/** The question asked when an update is available. */
export function updateQuestion(check: UpdateCheck): string {
  const notes = check.notes ? `\n\n${check.notes}` : '';
  return `Version ${check.latestVersion} is available (you have ${check.currentVersion}).${notes}\n\nDownload and install now? The app will restart.`;
}

/** The text of one progress event: a percentage when the size is known, else megabytes. */
export function progressText(progress: UpdateProgress): string {
  if (progress.downloaded === null) return UPDATE_TEXT.downloading;
  if (progress.total) return `downloading… ${Math.round((progress.downloaded / progress.total) * 100)}%`;
  return `downloading… ${Math.round(progress.downloaded / 1_048_576)} MB`;
}
