// The places where the dashboard puts the screens of other folders, under the names the layout
// uses, so the dashboard does not reach into each screen's folder.

/** The procedure-learning banner shown while the host agent is on. */
export { DemonstrationBanner as ProcedureBannerSlot } from '../apprentice/DemonstrationBanner';

/** The Agents working on this computer, in the host summary. */
export { AgentsList as AgentsListSlot } from '../agents/AgentsList';

/** The switch that lets teammates put their Agents here. */
export { SharingSwitch as SharingSwitchSlot } from '../agents/SharingSwitch';

/** Everything else that runs here: the Linux image, leftovers, other registrations' computers. */
export { OtherComputersCard as OtherComputersCardSlot } from '../agents/OtherComputersCard';

/** The recordings of the Demonstrations card. */
export { RecordingsList as RecordingsListSlot } from '../apprentice/RecordingsList';

/** The workspace data home card of the Advanced sheet. */
export { DataHomeCard as DataHomeCardSlot } from '../dataHome/DataHomeCard';

/** The Local AI card of the "Local AI" sheet. */
export { LocalAiCard as LocalAiCardSlot } from '../localAi/LocalAiCard';

/** The speech installation card of the "Local AI" sheet. */
export { SpeechCard as SpeechCardSlot } from '../localAi/SpeechCard';

/** The platform computer's own view. */
export { PlatformView as PlatformViewSlot } from '../platform/PlatformView';

