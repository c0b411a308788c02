// What a VM row of the host service is to the owner: an Agent's computer here, this computer's own
// Agent, or something else (the Linux image, a leftover, another registration's computer).
import type { Vm } from './records';

/** An Agent that runs on this computer itself rather than in a VM. */
export function isHostNative(row: Vm): boolean {
  return row.role === 'host-native' || row.guest_profile === 'host-native';
}

/** A row counted as an Agent working here. */
export function isAgentComputer(row: Vm): boolean {
  return (
    row.managed &&
    (row.role === 'agent' || isHostNative(row)) &&
    row.orphaned !== true &&
    row.verdict !== 'elsewhere' &&
    !!(row.agent_name || row.activity)
  );
}

export function agentComputers(rows: readonly Vm[]): Vm[] {
  return rows.filter(isAgentComputer);
}

/** The name of this computer's own Agent: the first managed host-native row's. */
export function thisComputersAgent(rows: readonly Vm[]): string | null {
  return rows.find((row) => row.managed && isHostNative(row))?.agent_name ?? null;
}
