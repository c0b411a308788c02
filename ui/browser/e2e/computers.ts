// The computers the end-to-end tests start from, as the real back end finds them: the files in
// the HOME, the session in the keychain, and what the fake coordinator and host service answer.
import type { BackEndOptions, PeerReply, Routes } from './backend';

export const HOST_ID = 'host_7f3a';
export const EMAIL = 'ada@example.test';
const LINUX_IMAGE = 'ubuntu-26.04-arm64';

const json = (value: unknown, status = 200): PeerReply => ({ status, json: value });

/** A host service that runs, with no Agent computers and no company enrollment. */
function runningService(patch: Routes = {}): Routes {
  return {
    'GET /healthz': json({ ok: true }),
    'GET /vms': json({ vms: [] }),
    'GET /environments': json({ profiles: [] }),
    'GET /activity': json({ version: 1, state: 'idle', activities: [], unavailable: [], paused: false }),
    'GET /desktop/permissions': json({ helper_present: true, screen: true, accessibility: true }),
    ...patch,
  };
}

const providers = json({ google: true, apple: false, email: true });

/**
 * A coordinator that signs the owner in through the browser's callback and registers this
 * computer anew as HOST_ID; `patch` adds or replaces routes.
 */
export function registering(patch: Routes = {}): Routes {
  return {
    'GET /auth/providers': providers,
    'POST /auth/app/token': json({ session: 'vses_e2e-session' }),
    'GET /me': json({ email: EMAIL, role: 'owner' }),
    'POST /me/hosts': json({ host_id: HOST_ID, api_key: `${HOST_ID}.e2e-key`, label: 'Studio', platform: 'macos-aarch64', created: true }),
    'GET /me/hosts': json({ hosts: [{ host_id: HOST_ID, sharing_scope: 'me', can_change_sharing: true, ownership: 'person' }] }),
    [`GET /fleet/hosts/${HOST_ID}`]: json({ host_id: HOST_ID, label: 'Studio', revoked: false }),
    ...patch,
  };
}

export function signedOut(): BackEndOptions {
  return { hostService: runningService(), coordinator: { 'GET /auth/providers': providers } };
}

/**
 * Signed in and registered to the signed-in account, with the approved Lume and the workspace's
 * private network put off as unavailable: nothing left for the setup to do.
 */
export function enrolled(service: Routes = {}): BackEndOptions {
  const agent = {
    name: 'agent-ada',
    vm_state: 'running',
    agent_name: 'ada',
    agent_display_name: 'Ada',
    guest_profile: LINUX_IMAGE,
    managed: true,
    owner_host_id: HOST_ID,
    role: 'agent',
  };
  return {
    files: (coordinator) => ({
      '.quorl/host_daemon.json': JSON.stringify({ coordinator_url: coordinator, host_id: HOST_ID, api_key: `${HOST_ID}.e2e-key` }),
      '.quorl/host_app_network.json': JSON.stringify({
        network_enrollment_host_id: HOST_ID,
        network_enrollment_complete: false,
        network_enrollment_deferred: true,
        network_enrollment_deferred_state: 'unavailable',
      }),
      '.local/bin/lume': { text: '#!/bin/sh\necho "lume v0.5.3"\n', mode: 0o755 },
    }),
    session: 'vses_e2e-session',
    hostService: runningService({
      'GET /vms': json({ vms: [agent] }),
      'GET /environments': json({
        profiles: [{ guest_profile: LINUX_IMAGE, installed: true, qualified: true, release: '2026.04.1', removable: false }],
      }),
      ...service,
    }),
    coordinator: {
      'GET /auth/providers': providers,
      'GET /me': json({ email: EMAIL, role: 'owner' }),
      'GET /me/hosts': json({ hosts: [{ host_id: HOST_ID, sharing_scope: 'me', can_change_sharing: true, ownership: 'person' }] }),
    },
  };
}

/** The coordinator no longer accepts this computer's host key. */
export function revoked(): BackEndOptions {
  return enrolled({ 'GET /healthz': json({ ok: true, auth_state: 'revoked' }) });
}

/** A company computer whose enrollment request waits for an Admin, nobody signed in. */
export function companyWaiting(): BackEndOptions {
  return {
    hostService: runningService({
      'GET /enrollment': json({
        state: 'waiting_for_approval',
        detail: 'Sent 2 minutes ago.',
        requestId: 'req_51c2',
        hostId: '',
        source: 'mdm',
        nextCheckAt: 0,
      }),
    }),
    coordinator: { 'GET /auth/providers': providers },
  };
}
