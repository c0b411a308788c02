// Places the dashboard keeps for screens that are not built yet. Each renders nothing; its props
// are what the dashboard hands the screen that will fill it, so the layout and its wiring stay put.
import type { Result } from '../../bridge';
import type { Environments, HostStatus, Vm } from '../../records';

const empty = () => null;

/** The procedure-learning banner shown while the host agent is on. */
export const ProcedureBannerSlot: () => null = empty;

/** The Agents working on this computer, in the host summary. */
export const AgentsListSlot: (props: { status: HostStatus; vms: Result<Vm[]> | null; platform: string }) => null = empty;

/** The switch that lets teammates put their Agents here. */
export const SharingSwitchSlot: (props: { sharingScope: string | null; canChange: boolean }) => null = empty;

/** Everything else that runs here: the Linux image, leftovers, other registrations' computers. */
export const OtherComputersCardSlot: (props: {
  status: HostStatus | null;
  vms: Result<Vm[]> | null;
  environments: Result<Environments> | null;
  onRefreshEnvironments: () => Promise<void>;
}) => null = empty;

/** The recordings of the Demonstrations card. */
export const RecordingsListSlot: (props: { apprenticeMode: string }) => null = empty;

/** The workspace data home card of the Advanced sheet. */
export const DataHomeCardSlot: (props: { status: HostStatus | null }) => null = empty;

/** The Local AI card of the "Local AI" sheet. */
export const LocalAiCardSlot: () => null = empty;

/** The speech installation card of the "Local AI" sheet. */
export const SpeechCardSlot: (props: { dataHomeLocal: boolean }) => null = empty;

/** The platform computer's own view. */
export const PlatformViewSlot: (props: { platformStatus: unknown }) => null = empty;

