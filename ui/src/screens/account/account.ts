// The account and private-network words of the Account, Registration and Private network cards.
import { isolated, privateNetworkText } from '../../errors';
import { plural } from '../../format';
import type { PrivateNetworkStatus } from '../../records';

export const STOP_HOSTING_PHRASE = 'stop hosting';
export const STOP_HOSTING_REFUSAL = 'Type "stop hosting" to confirm.';

/** Typed in any case, with spaces around it; nothing else passes. */
export function stopHostingConfirmed(typed: string): boolean {
  return typed.trim().toLowerCase() === STOP_HOSTING_PHRASE;
}

export function stillHostingPill(count: number): string {
  return `still hosting ${plural(count, 'Agent')}`;
}

export interface NetworkDetails {
  pill: { tone: 'on' | 'warn'; text: string };
  /** The overlay address, shown in the operator face. */
  ip: string | null;
  /** Without an address, what the daemon says instead. */
  note: string | null;
  mode: string | null;
  path: string | null;
  profile: string | null;
  detail: string | null;
}

function pathWords(network: PrivateNetworkStatus): string {
  switch (network.path) {
    case 'direct':
      return 'Connected directly';
    case 'disconnected':
      return 'Not connected';
    case 'unknown':
      return 'Checking the connection';
    default:
      return `Connected through a relay${network.relayId ? ` (${isolated(network.relayId)})` : ''}`;
  }
}

/** The lines of the private-network details, each null when it does not apply. */
export function networkDetails(network: PrivateNetworkStatus): NetworkDetails {
  const detail = network.detail ? privateNetworkText(network.detail) : null;
  const pill = network.connected
    ? ({ tone: 'on', text: 'connected' } as const)
    : ({ tone: 'warn', text: network.configured ? 'disconnected' : 'not configured' } as const);
  let path: string | null = null;
  if (network.path !== null) {
    path = pathWords(network);
    if (network.peerCount !== null) path += ` · ${network.peerCount} other computer${network.peerCount === 1 ? '' : 's'}`;
    if (network.controllerReady === false) path += ' · the network controller is unavailable';
    if (network.lighthouseReady === false) path += ' · discovery is unavailable';
  }
  let profile: string | null = null;
  if (network.profileGeneration !== null) {
    profile = `profile ${network.profileGeneration}`;
    if (network.wellmereVersion) profile += ` · service ${isolated(network.wellmereVersion)}`;
    if (network.nebulaVersion) profile += ` · data plane ${isolated(network.nebulaVersion)}`;
    profile += ` · path ${network.path ?? 'unknown'}`;
  }
  return {
    pill,
    ip: network.ip,
    note: network.ip ? null : detail,
    mode:
      network.mode === null
        ? null
        : network.mode === 'local-only'
          ? 'Local-only · cloud relays are prohibited'
          : 'Hybrid · direct paths preferred, policy-approved relays available',
    path,
    profile,
    detail,
  };
}
