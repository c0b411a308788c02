// Agents are named by a stable handle in the VM rows; people know them by their display name.

export interface AgentRow {
  agent_name?: unknown;
  agent_display_name?: unknown;
}

export type AgentLabel = (name: string | null | undefined) => string;

export function buildAgentLabels(rows: readonly AgentRow[] | null | undefined): AgentLabel {
  const names = new Map<string, string>();
  for (const row of rows ?? []) {
    if (typeof row?.agent_name !== 'string' || typeof row.agent_display_name !== 'string') continue;
    const display = row.agent_display_name.trim();
    if (row.agent_name && display) names.set(row.agent_name.toLowerCase(), display);
  }
  return (name) => (name ? names.get(name.toLowerCase()) : undefined) ?? 'Agent';
}
