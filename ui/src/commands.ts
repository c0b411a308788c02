// Every command the interface calls, with its arguments and the shape of its reply. The argument
// kinds are those of the back end's command table (a test reads that table and compares), and a
// reply is checked against its record before any screen sees it.
import { errorText, invokeCommand, type Result } from './bridge';
import {
  ActivityStatusSchema,
  AgentPlacementSchema,
  CellHostingStatusSchema,
  EnrollmentAgainSchema,
  EnrollReplySchema,
  EnvironmentInstallStatusSchema,
  EnvironmentsSchema,
  FactoryUninstallPreviewSchema,
  FactoryUninstallStartedSchema,
  ForgetEnrollmentReplySchema,
  GlassportStatusSchema,
  GuestNetworkStatusSchema,
  HostAgentEnsureSchema,
  HostAgentParkSchema,
  HostAgentSoftwareSchema,
  HostControlsSchema,
  HostedBackupListSchema,
  HostedBackupStatusSchema,
  HostStatusSchema,
  LinuxHostPreflightSchema,
  PrivateNetworkStatusSchema,
  UpdateCheckSchema,
  VmListSchema,
  VoiceStatusSchema,
  WorkspacePrivateNetworkSchema,
  type HostControls,
} from './records';
import { checkReply, json, nothing, nullable, num, text, type Infer, type Schema } from './schema';
import { reportSignal } from './signals';

/** How the back end reads an argument: "?" marks one that may be absent or null. */
export type ArgKind = 'text' | 'text?' | 'boolean' | 'boolean?' | 'controls' | 'value?';

interface CommandSpec {
  args: Readonly<Record<string, ArgKind>>;
  reply: Schema<unknown>;
}

const none = {} as const;

export const COMMANDS = {
  // Host status and setup
  host_status: { args: none, reply: HostStatusSchema },
  host_platform_status: { args: none, reply: json },
  glassport_status: { args: none, reply: GlassportStatusSchema },
  glassport_request_all_permissions: { args: none, reply: GlassportStatusSchema },
  glassport_request_input_permission: { args: none, reply: GlassportStatusSchema },
  glassport_request_permission: { args: none, reply: GlassportStatusSchema },
  setup_install_daemon: { args: none, reply: text },
  setup_install_lume: { args: none, reply: text },
  setup_company_computer: { args: { requested: 'boolean?' }, reply: text },
  setup_retry_daemon_update: { args: none, reply: text },
  retry_runtime_packs: { args: none, reply: text },
  linux_host_preflight: { args: none, reply: LinuxHostPreflightSchema },
  linux_window_control: { args: { action: 'text' }, reply: nothing },
  // Account and registration
  coordinator_sign_in: { args: { provider: 'text' }, reply: HostStatusSchema },
  cancel_sign_in: { args: none, reply: json },
  sign_out: { args: none, reply: HostStatusSchema },
  enroll_host: {
    args: { attachNetwork: 'boolean?', deferNetworkForApproval: 'boolean?', protectHomeNetwork: 'boolean?' },
    reply: EnrollReplySchema,
  },
  forget_enrollment: { args: none, reply: ForgetEnrollmentReplySchema },
  settings_set_aside_shown: { args: { path: 'text' }, reply: nothing },
  host_auth_state: { args: none, reply: nullable(text) },
  company_enrollment_again: { args: none, reply: EnrollmentAgainSchema },
  decommission_start: { args: { deleteVms: 'boolean' }, reply: json },
  decommission_status: { args: none, reply: text },
  set_host_sharing: { args: { scope: 'text' }, reply: HostStatusSchema },
  // Controls
  host_controls: { args: none, reply: HostControlsSchema },
  update_host_controls: { args: { controls: 'controls', expectedControls: 'controls' }, reply: HostControlsSchema },
  // Host agent
  host_agent_status: { args: none, reply: HostAgentSoftwareSchema },
  prepare_host_agent: { args: none, reply: HostAgentSoftwareSchema },
  ensure_host_agent: { args: { remembered: 'text?' }, reply: HostAgentEnsureSchema },
  park_host_agent: { args: { remembered: 'text?' }, reply: HostAgentParkSchema },
  host_agent_physical: { args: { name: 'text' }, reply: nullable(AgentPlacementSchema) },
  host_activity_status: { args: none, reply: ActivityStatusSchema },
  // Agent computers and the Linux image
  list_vms: { args: none, reply: VmListSchema },
  vm_open_viewer: { args: { name: 'text' }, reply: nothing },
  vm_rebind_vnc: { args: { name: 'text' }, reply: nothing },
  vm_adopt: { args: { name: 'text' }, reply: nothing },
  vm_delete_local: { args: { name: 'text' }, reply: nothing },
  setup_environments: { args: none, reply: EnvironmentsSchema },
  setup_linux_environment_status: { args: none, reply: EnvironmentInstallStatusSchema },
  setup_install_linux_environment: { args: none, reply: json },
  setup_refresh_linux_environment: { args: none, reply: json },
  linux_image_download_bytes: { args: none, reply: nullable(num) },
  remove_guest_environment: { args: { guestProfile: 'text' }, reply: json },
  // Networks
  private_network_status: { args: none, reply: PrivateNetworkStatusSchema },
  private_network_state: { args: none, reply: WorkspacePrivateNetworkSchema },
  guest_network_status: { args: none, reply: GuestNetworkStatusSchema },
  guest_network_set: { args: { allowLan: 'boolean' }, reply: GuestNetworkStatusSchema },
  local_network_access: { args: none, reply: text },
  open_privacy_settings: { args: { pane: 'text' }, reply: nothing },
  // Workspace data home
  cell_hosting_start: { args: none, reply: CellHostingStatusSchema },
  cell_hosting_return_to_managed: { args: none, reply: CellHostingStatusSchema },
  cell_hosting_purge_managed_source: { args: none, reply: CellHostingStatusSchema },
  cell_backup_create_hosted: { args: none, reply: HostedBackupStatusSchema },
  cell_backup_recovery_code: { args: none, reply: text },
  cell_backup_list_hosted: { args: none, reply: HostedBackupListSchema },
  cell_backup_restore_hosted: { args: { backupId: 'text', recoveryCode: 'text' }, reply: CellHostingStatusSchema },
  // Voice
  install_voice: { args: { automaticUpdates: 'boolean' }, reply: VoiceStatusSchema },
  remove_voice: { args: none, reply: VoiceStatusSchema },
  cancel_voice_install: { args: none, reply: nothing },
  set_voice_automatic_updates: { args: { enabled: 'boolean' }, reply: nothing },
  open_voice_settings: { args: none, reply: nothing },
  // Procedure learning
  apprentice_lessons: { args: none, reply: json },
  apprentice_discard_lesson: { args: { lessonId: 'text' }, reply: json },
  apprentice_forget: { args: none, reply: json },
  apprentice_run_status: { args: none, reply: json },
  apprentice_run_action: { args: { run: 'text', revision: 'text', action: 'text' }, reply: json },
  apprentice_narration: { args: { lesson: 'text', action: 'text' }, reply: nothing },
  apprentice_narration_clip: { args: { lesson: 'text', wavBase64: 'text' }, reply: nothing },
  apprentice_open_overlay: { args: none, reply: nothing },
  // Factory uninstall
  factory_uninstall_preview: { args: none, reply: FactoryUninstallPreviewSchema },
  factory_uninstall_start: {
    args: { confirmation: 'text', resetPrivacyHistory: 'boolean', deleteUnsavedComputers: 'boolean?', reason: 'text?' },
    reply: FactoryUninstallStartedSchema,
  },
  factory_uninstall_quit: { args: none, reply: json },
  factory_uninstall_stop_waiting: { args: none, reply: json },
  // Browser pages, opened only by the back end
  open_coordinator_ui: { args: none, reply: nothing },
  open_hire_agent_ui: { args: none, reply: nothing },
  open_agent_chat_ui: { args: { agent: 'text?' }, reply: nothing },
  open_agent_settings_ui: { args: { agent: 'text' }, reply: nothing },
  open_signup_ui: { args: none, reply: nothing },
  open_models_ui: { args: none, reply: nothing },
  open_download_page: { args: none, reply: nothing },
  // Update and diagnostics
  check_for_update: { args: none, reply: UpdateCheckSchema },
  install_update: { args: none, reply: nothing },
  report_ui_signal: {
    args: { code: 'text', severity: 'text', errorClass: 'text?', frames: 'value?', attrs: 'value?' },
    reply: json,
  },
} as const satisfies Record<string, CommandSpec>;

export type CommandName = keyof typeof COMMANDS;

type ArgValue<K extends ArgKind> = K extends 'text' | 'text?'
  ? string
  : K extends 'boolean' | 'boolean?'
    ? boolean
    : K extends 'controls'
      ? HostControls
      : unknown;
type SpecArgs<C extends CommandName> = (typeof COMMANDS)[C]['args'];
type Optional<A> = { [K in keyof A]: A[K] extends `${string}?` ? K : never }[keyof A];

/** The arguments of a command, with optional ones optional. */
export type ArgsOf<C extends CommandName> = {
  [K in Exclude<keyof SpecArgs<C>, Optional<SpecArgs<C>>>]: SpecArgs<C>[K] extends ArgKind ? ArgValue<SpecArgs<C>[K]> : never;
} & {
  [K in Optional<SpecArgs<C>>]?: SpecArgs<C>[K] extends ArgKind ? ArgValue<SpecArgs<C>[K]> | null : never;
};
export type ReplyOf<C extends CommandName> = Infer<(typeof COMMANDS)[C]['reply']>;

type ArgsParam<C extends CommandName> = [Exclude<keyof SpecArgs<C>, Optional<SpecArgs<C>>>] extends [never]
  ? [args?: ArgsOf<C>]
  : [args: ArgsOf<C>];

export const MALFORMED_REPLY = 'host_app.ui.malformed_reply';
const reported = new Set<string>();

/**
 * The reply as its record. A reply that does not match it (a member missing, of another kind, or
 * null where the record takes none) is refused like a failed read, so that no screen shows its
 * stand-in values as fact and no write sends them back; each broken member is reported.
 */
export function checkedReply<C extends CommandName>(command: C, value: unknown): ReplyOf<C> {
  const checked = checkReply(COMMANDS[command].reply as Schema<ReplyOf<C>>, value);
  const refusal = `Vantor Host sent an unexpected reply to ${command}.`;
  if (!checked) throw refusal;
  for (const field of checked.dropped) {
    // One report per field for the page's life: a poll would otherwise repeat it every period.
    const key = `${command} ${field}`;
    if (reported.has(key)) continue;
    reported.add(key);
    reportSignal({ code: MALFORMED_REPLY, severity: 'warning', attrs: { command, field } });
  }
  if (checked.dropped.length > 0) throw refusal;
  return checked.value;
}

/** Runs a command; resolves with its checked reply, rejects with the back end's message text. */
export async function callCommand<C extends CommandName>(command: C, ...[args]: ArgsParam<C>): Promise<ReplyOf<C>> {
  const value = await invokeCommand(command, args ?? {});
  return checkedReply(command, value);
}

/** Runs a command and keeps a failure as text, so a screen can show it where the data would be. */
export async function readResult<C extends CommandName>(command: C, ...[args]: ArgsParam<C>): Promise<Result<ReplyOf<C>>> {
  try {
    return { ok: true, value: await callCommand(command, ...([args] as ArgsParam<C>)) };
  } catch (error) {
    return { ok: false, error: errorText(error) };
  }
}
