// How often the interface reads the back end again. Events only bring a read forward; these
// periods keep every screen current without one. The polls themselves run on the resource store.
/** Periods of the whole interface, in milliseconds; each screen polls only while its row holds. */
export const POLL_PERIODS = {
  vmList: 3_000,
  environments: 5_000,
  privateNetworkStatus: 15_000,
  hostStatusWhileRevokedOrForeign: 5_000,
  statusRetryFirst: 2_000,
  statusRetryLongest: 30_000,
  /** A set-up computer's host service down this long, by the clock, is offered its repair. */
  serviceOutageBeforeRepair: 30_000,
  hostAuthState: 15_000,
  platformStatus: 30_000,
  companyEnrollmentWatch: 5_000,
  workspacePrivateNetwork: 300_000,
  activityAfterReply: 2_500,
  demonstrationBanner: 1_500,
  copilotPanel: 1_500,
  narration: 1_500,
  recordings: 2_000,
  hostAgentSoftwarePreparing: 2_000,
  hostAgentSoftware: 10_000,
  hostAgentCreation: 10_000,
  hostAgentParking: 15_000,
  pauseSettling: 3_000,
  pauseSettlingLimit: 240_000,
  setupEnvironments: 4_000,
  setupImageStatus: 1_000,
  localNetworkDuringImage: 5_000,
  localNetworkAnswer: 3_000,
  localNetworkAnswerLimit: 180_000,
  dataHomeOperation: 1_000,
  stopHosting: 3_000,
  linuxImageWait: 5_000,
  /** After a setup task answers: the status is read again after each of these waits until it agrees. */
  taskConfirmWaits: [1_000, 2_000, 4_000, 8_000, 16_000],
  /** After "Update now" on the Linux image: its status and the environments are read once more. */
  imageUpdateSettle: 1_200,
} as const;

/** The host-agent software is read often only while it is being prepared. */
export function hostAgentSoftwarePeriod(reply: unknown): number {
  const phase = reply && typeof reply === 'object' ? (reply as { phase?: unknown }).phase : undefined;
  return phase === 'preparing' ? POLL_PERIODS.hostAgentSoftwarePreparing : POLL_PERIODS.hostAgentSoftware;
}

/** After a failed status read: 2 s, then twice as long after each failure, at most 30 s. */
export function statusRetryPeriod(failures: number): number {
  return Math.min(POLL_PERIODS.statusRetryFirst * 2 ** Math.max(0, Math.min(failures, 16) - 1), POLL_PERIODS.statusRetryLongest);
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

/** The page's own clock and timers; tests pass their own. */
export const realTimers: Timers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

/** Resolves once `ms` have passed on the timers' clock: a read made once after a fixed wait. */
export function pause(ms: number, timers: Timers = realTimers): Promise<void> {
  return new Promise((done) => {
    timers.setTimeout(done, ms);
  });
}
