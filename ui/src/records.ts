// The records that cross the bridge, as the back end writes them. Each type is inferred from its
// schema, so the checks at the bridge and the types the screens use cannot drift apart. Screens
// read these records unchanged and never build one themselves.
import { bool, json, list, nullable, num, optional, record, text, type Infer } from './schema';

// ---- Host status and what it carries -------------------------------------------------------------

export const AuthProvidersSchema = record({ google: bool, apple: bool, email: bool });
export type AuthProviders = Infer<typeof AuthProvidersSchema>;

/** States: "not_enrolled", "waiting_for_approval", "approved", "declined", "needs_new_request". */
export const CompanyEnrollmentSchema = record({
  state: text,
  detail: text,
  requestId: text,
  hostId: text,
  source: text,
  nextCheckAt: num,
});
export type CompanyEnrollment = Infer<typeof CompanyEnrollmentSchema>;

export const DaemonUpdateFailureSchema = record({ revision: text, detail: text, occurredAt: num, logPath: text });
export type DaemonUpdateFailure = Infer<typeof DaemonUpdateFailureSchema>;

/** States: "not_installed", "waiting_for_sign_in", "installed", "error". */
export const RuntimePackSummarySchema = record({ name: text, state: text, release: text, detail: text, updatedAt: num });
export type RuntimePackSummary = Infer<typeof RuntimePackSummarySchema>;

export const VoiceStatusSchema = record({
  state: text,
  detail: text,
  release: text,
  hostName: text,
  supported: bool,
  installed: bool,
  ready: bool,
  updateAutomatically: bool,
  downloadPercent: nullable(num),
});
export type VoiceStatus = Infer<typeof VoiceStatusSchema>;

export const CellHostingStatusSchema = record({
  configured: bool,
  phase: text,
  cellId: nullable(text),
  generation: nullable(num),
  migrationId: nullable(text),
  ready: bool,
  runtimeRelease: nullable(text),
  runtimeUpdateAvailable: bool,
  detail: text,
  supervisor: json,
});
export type CellHostingStatus = Infer<typeof CellHostingStatusSchema>;

export const CellHostingEligibilitySchema = record({
  role: nullable(text),
  canElect: bool,
  reason: text,
  activeProfile: nullable(text),
  activeGeneration: nullable(num),
  activeOnThisHost: bool,
  electionState: nullable(text),
  electionOnThisHost: bool,
});
export type CellHostingEligibility = Infer<typeof CellHostingEligibilitySchema>;

export const HostedBackupStatusSchema = record({
  configured: bool,
  state: text,
  backupId: nullable(text),
  sizeBytes: nullable(num),
  ciphertextDigest: nullable(text),
  verifiedAt: nullable(num),
  detail: text,
});
export type HostedBackupStatus = Infer<typeof HostedBackupStatusSchema>;

/** One verified hosted backup; its times are numbers as the coordinator wrote them. */
export const HostedBackupSchema = record({
  backupId: text,
  cellId: text,
  generation: num,
  state: text,
  sizeBytes: num,
  ciphertextDigest: text,
  createdAt: json,
  verifiedAt: json,
});
export const HostedBackupListSchema = list(HostedBackupSchema);

/** The whole state of this host in one record, rebuilt by the back end on every read. */
const HOST_STATUS_FIELDS = {
  baseUrl: text,
  email: nullable(text),
  role: nullable(text),
  signedIn: bool,
  sessionExpired: bool,
  /** The coordinator's refusal of the stored session could not be confirmed: neither signed in nor expired is known. */
  sessionUnconfirmed: bool,
  providers: AuthProvidersSchema,
  daemonRunning: bool,
  serviceInstalled: bool,
  lumeVersion: nullable(text),
  lumeReady: bool,
  hostId: nullable(text),
  platform: text,
  vmBackend: text,
  vmProviderReady: nullable(bool),
  vmProviderDetail: nullable(text),
  hostProfile: text,
  /** "unenrolled", "enrolled", "unknown", "mine" or "foreign". */
  enrollment: text,
  sharingScope: nullable(text),
  canChangeSharing: bool,
  ownership: nullable(text),
  companyEnrollment: nullable(CompanyEnrollmentSchema),
  /** "none", "automatic" or "ask_first". */
  companySetup: text,
  computerName: text,
  networkConfigured: bool,
  networkDeferred: bool,
  networkState: nullable(text),
  authState: nullable(text),
  // Taken as null too, as unknown, never 0: the text that needs the count is left out.
  hostedAgents: nullable(num),
  daemonUpdateFailure: nullable(DaemonUpdateFailureSchema),
  cleanupWarning: nullable(text),
  /** Where a settings file that could not be read was set aside, until the page says it showed it (`settings_set_aside_shown`). */
  settingsSetAside: nullable(text),
  runtimePacks: list(RuntimePackSummarySchema),
  voice: VoiceStatusSchema,
  cellHosting: nullable(CellHostingStatusSchema),
  /** Why cellHosting is null: the Cell's setup record on this computer is there but refused. */
  cellHostingError: nullable(text),
  cellEligibility: nullable(CellHostingEligibilitySchema),
  cellEligibilityError: nullable(text),
  cellBackup: HostedBackupStatusSchema,
  platformHost: bool,
};
export const HostStatusSchema = record(HOST_STATUS_FIELDS);
/** The reply of `forget_enrollment`: the fresh status, which names where a settings file that could not be read was set aside. */
export const ForgetEnrollmentReplySchema = HostStatusSchema;
export type HostStatus = Infer<typeof HostStatusSchema>;

// ---- Controls -------------------------------------------------------------------------------------

export const ObservationActivitySchema = record({ agent: text, lastObservedAt: nullable(num) });

/** The host's controls; the company overlay and `enrollment` are read-only facts added on the way out. */
export const HostControlsSchema = record({
  /** "personal" or "dedicated". */
  hostProfile: text,
  slotCapacity: nullable(num),
  remoteViewEnabled: bool,
  remoteControlEnabled: bool,
  remoteSemanticAccessUntil: num,
  secureHostAccessEnabled: bool,
  secureHostAccessGeneration: num,
  oversightEnabled: bool,
  oversightGeneration: num,
  oversightUntil: num,
  observationActivity: list(ObservationActivitySchema),
  localTrainingEnabled: bool,
  privateInferenceEnabled: bool,
  trainingMemoryLimitBytes: num,
  trainingDiskLimitBytes: num,
  modelCacheLimitBytes: num,
  modelCacheMinFreeBytes: num,
  /** "" or "HH:MM-HH:MM". */
  trainingWindow: text,
  hostAgentEnabled: bool,
  /** "desktop" or "coding". */
  hostAgentAccess: text,
  /** "off" or a mode such as "always". */
  apprenticeMode: text,
  apprenticeUntil: num,
  apprenticeGeneration: num,
  apprenticePausedUntil: num,
  apprenticeExcludedApps: list(text),
  apprenticeKeepThumbnails: bool,
  managed: bool,
  lockedKeys: list(text),
  dedicatedAgentComputer: nullable(bool),
  managedProblems: list(text),
  managedTurnedOff: list(text),
  managedSlotCapacity: nullable(num),
  uninstallAllowed: bool,
  enrollment: nullable(CompanyEnrollmentSchema),
});
export type HostControls = Infer<typeof HostControlsSchema>;

// ---- Agent computers ----------------------------------------------------------------------------

/** One VM of the host service, with the snake_case keys it has there. */
export const VmSchema = record({
  name: text,
  vm_state: nullable(text),
  agent_name: nullable(text),
  agent_display_name: nullable(text),
  guest_profile: nullable(text),
  vnc_url: nullable(text),
  error: nullable(text),
  activity: nullable(text),
  managed: bool,
  owner_host_id: nullable(text),
  /** "agent", "template" or "host-native". */
  role: text,
  orphaned: nullable(bool),
  /** "placed", "foreign", "elsewhere", "unknown" or "leftover". */
  verdict: nullable(text),
  assigned_to_you: nullable(bool),
  /** `{everyone: true}` or a list of people with `name`. */
  assigned_people: json,
});
export type Vm = Infer<typeof VmSchema>;
export const VmListSchema = list(VmSchema);

export const EnvironmentProfileSchema = record({
  guest_profile: text,
  installed: bool,
  qualified: bool,
  release: nullable(text),
  removable: bool,
});
export type EnvironmentProfile = Infer<typeof EnvironmentProfileSchema>;
export const EnvironmentsSchema = record({ profiles: list(EnvironmentProfileSchema) });
export type Environments = Infer<typeof EnvironmentsSchema>;

/** The Linux image operation; `phase` is one of "idle", "checking", …, "done", "error". */
export const EnvironmentInstallStatusSchema = record({
  phase: text,
  operation: text,
  receivedBytes: nullable(num),
  totalBytes: nullable(num),
  percent: nullable(num),
  detail: text,
  release: text,
  installedRelease: text,
  availableRelease: text,
  updateAvailable: bool,
  checkedAt: num,
});
export type EnvironmentInstallStatus = Infer<typeof EnvironmentInstallStatusSchema>;

// ---- Screen relay, networks ---------------------------------------------------------------------

export const GlassportStatusSchema = record({
  helperPresent: bool,
  granted: bool,
  inputGranted: bool,
  identity: nullable(text),
  detail: text,
});
export type GlassportStatus = Infer<typeof GlassportStatusSchema>;

/** This host's private network, read from the daemon's own files. */
export const PrivateNetworkStatusSchema = record({
  backend: text,
  installed: bool,
  configured: bool,
  connected: bool,
  ip: nullable(text),
  /** "local-only" or another mode. */
  mode: nullable(text),
  certificateExpiresAt: nullable(text),
  /** "direct", "disconnected", "unknown" or a relay. */
  path: nullable(text),
  relayId: nullable(text),
  controllerReady: nullable(bool),
  lighthouseReady: nullable(bool),
  profileGeneration: nullable(num),
  peerCount: nullable(num),
  wellmereVersion: nullable(text),
  nebulaVersion: nullable(text),
  detail: text,
});
export type PrivateNetworkStatus = Infer<typeof PrivateNetworkStatusSchema>;

/** The workspace's private network: state "unknown", "ready", "unavailable" or "provisioning". */
export const WorkspacePrivateNetworkSchema = record({ backend: nullable(text), state: text, retryAfterS: nullable(num) });
export type WorkspacePrivateNetwork = Infer<typeof WorkspacePrivateNetworkSchema>;

// ---- Host agent, setup replies -------------------------------------------------------------------

/** The host service's preparation of the host agent's software; `phase` "idle", "preparing", "ready" or "error". */
export const HostAgentSoftwareSchema = record({ phase: text, runtime_ready: bool, detail: text });
export type HostAgentSoftware = Infer<typeof HostAgentSoftwareSchema>;

/** `state`: "assigned", "created", "resumed", "waiting_for_pause" or "waiting_for_host". */
export const HostAgentEnsureSchema = record({ state: text, agent: nullable(text), computer: text });
export type HostAgentEnsure = Infer<typeof HostAgentEnsureSchema>;

/** `state`: "parking" (with the Agent) or "none". */
export const HostAgentParkSchema = record({ state: text, agent: nullable(text) });
export type HostAgentPark = Infer<typeof HostAgentParkSchema>;

/** Where the coordinator wants an Agent; null when it does not list the Agent. */
export const AgentPlacementSchema = record({ desired_placement_kind: nullable(text), placement_state: nullable(text) });
export type AgentPlacement = Infer<typeof AgentPlacementSchema>;

/** The reply of `enroll_host`; the network members are present only when the network waits. */
export const EnrollReplySchema = record({
  host_id: text,
  created: nullable(bool),
  private_network_backend: nullable(text),
  /** "deferred" when the private network waits; `state` then says why. */
  private_network: optional(nullable(text)),
  state: optional(nullable(text)),
  message: optional(nullable(text)),
  retry_after_s: optional(nullable(num)),
  /** "installed" or "failed", only when protection was asked for. */
  home_network_protection: optional(nullable(text)),
  home_network_protection_error: optional(nullable(text)),
  /** Where a settings file that could not be read was set aside for the new registration. */
  settings_set_aside: optional(text),
});
export type EnrollReply = Infer<typeof EnrollReplySchema>;

/** Home-network protection of the Agent computers. */
export const GuestNetworkStatusSchema = record({
  supported: bool,
  installed: bool,
  ok: bool,
  lanAccess: bool,
  appliedAt: nullable(text),
  detail: text,
});
export type GuestNetworkStatus = Infer<typeof GuestNetworkStatusSchema>;

export const PreflightCheckSchema = record({ id: text, ok: bool, required: bool, detail: text });
export type PreflightCheck = Infer<typeof PreflightCheckSchema>;

/** Whether this computer can be a Linux host; only `checks` are listed, `blockers` only counted. */
export const LinuxHostPreflightSchema = record({
  supported: bool,
  platform: text,
  arch: text,
  profile: text,
  checks: list(PreflightCheckSchema),
  blockers: list(PreflightCheckSchema),
  warnings: list(PreflightCheckSchema),
});
export type LinuxHostPreflight = Infer<typeof LinuxHostPreflightSchema>;

// ---- Activity, company, update ----------------------------------------------------------------------

export const ActivityStatusSchema = record({
  version: num,
  /** "idle", "observing", "controlling", "paused", "unknown" or "waiting". */
  state: text,
  // Null when the reply lacks the list: such a reply does not count as an activity report.
  activities: nullable(list(record({ kind: text, label: text, actor: text }))),
  unavailable: nullable(list(text)),
  paused: bool,
});
export type ActivityStatus = Infer<typeof ActivityStatusSchema>;

export const EnrollmentAgainSchema = record({ supported: bool, enrollment: nullable(CompanyEnrollmentSchema) });
export type EnrollmentAgain = Infer<typeof EnrollmentAgainSchema>;

export const UpdateCheckSchema = record({ available: bool, currentVersion: text, latestVersion: text, notes: nullable(text) });
export type UpdateCheck = Infer<typeof UpdateCheckSchema>;

/** Payload of "update://progress". */
export const UpdateProgressSchema = record({ downloaded: nullable(num), total: nullable(num) });
export type UpdateProgress = Infer<typeof UpdateProgressSchema>;

// ---- Factory uninstall ----------------------------------------------------------------------------

export const UninstallAgentSchema = record({ name: nullable(text), running: bool });
export type UninstallAgent = Infer<typeof UninstallAgentSchema>;

export const FactoryUninstallPreviewSchema = record({
  supported: bool,
  ready: bool,
  confirmationPhrase: text,
  signedIn: bool,
  enrolled: bool,
  vmCount: num,
  runningVmCount: num,
  agents: list(UninstallAgentSchema),
  templateCount: num,
  otherComputerCount: num,
  memorySaved: bool,
  cellConfigured: bool,
  cellPhase: text,
  detail: text,
  removalTargets: list(text),
  privateNetworkInstalled: bool,
  guestNetworkInstalled: bool,
  systemRemovalTargets: list(text),
  registrationRejected: bool,
  unsavedComputerCount: num,
  unsavedConfirmationRequired: bool,
  companyComputer: bool,
  uninstallAllowed: bool,
  /** "pending", "declined", … or null. */
  uninstallRequest: nullable(text),
});
export type FactoryUninstallPreview = Infer<typeof FactoryUninstallPreviewSchema>;

/** Outcome: "declined", "stopped_waiting", … */
export const FactoryUninstallStartedSchema = record({ started: bool, outcome: text, detail: text });
export type FactoryUninstallStarted = Infer<typeof FactoryUninstallStartedSchema>;
