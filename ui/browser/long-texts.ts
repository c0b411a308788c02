// Scripted computers whose every peer text is one 400-character word: names, activities, errors,
// details, paths and review values. The screens must wrap them inside their cards.
import type { Page } from 'playwright-core';
import type { Reply } from './harness';
import { controlsReply, enrolledMac, vmRow } from './scenarios';
import { LINUX_ENROLLED, linuxComputer, patchStatus, preparedMac } from './setup-scenarios';

type Replies = Record<string, Reply>;

/** One unbroken word of 400 characters that starts with what it stands for. */
export const word = (what: string): string => `${what}-${'x'.repeat(399 - what.length)}`;

const url = (what: string) => `https://ledger.example/${word(what).slice(23)}`;

/** The dashboard with warnings, Agents, activity and the private network, all in long words. */
export function longDashboard(): Replies {
  const replies = enrolledMac({
    email: `${word('email')}@example.com`,
    computerName: word('computer'),
    voice: {
      state: 'ready',
      detail: word('voice-detail'),
      release: word('voice-release'),
      hostName: word('host-name'),
      supported: true,
      installed: true,
      ready: true,
      updateAutomatically: true,
      downloadPercent: null,
    },
    cleanupWarning: word('cleanup'),
    daemonUpdateFailure: { revision: word('revision'), detail: word('update-detail'), occurredAt: 1760000000, logPath: `/Users/${word('log-path')}` },
    runtimePacks: [{ name: word('pack'), state: 'error', release: word('release'), detail: word('pack-detail'), updatedAt: 1760000000 }],
  });
  return {
    ...replies,
    list_vms: {
      value: [
        vmRow({ name: word('vm-look'), vm_state: 'running', agent_name: 'ada', agent_display_name: word('agent-name'), activity: word('activity'), vnc_url: url('vnc') }),
        vmRow({ name: word('vm-reenable'), vm_state: 'running', agent_name: 'bo', agent_display_name: word('other-agent'), error: word('vm-error') }),
        vmRow({ name: word('template'), role: 'template', agent_name: null }),
        vmRow({ name: word('leftover'), agent_name: word('gone'), orphaned: true }),
      ],
    },
    host_activity_status: { value: { version: 1, state: 'observing', activities: [{ kind: 'watch', label: word('activity-label'), actor: 'ada' }], unavailable: [word('unavailable')], paused: false } },
    host_controls: controlsReply({ observationActivity: [{ agent: word('observer'), lastObservedAt: 1760000000 }] }),
    private_network_status: {
      value: { ...(replies.private_network_status.value as object), relayId: word('relay'), detail: word('network-detail'), ip: word('ip') },
    },
    retry_runtime_packs: { value: 'ok' },
    setup_retry_daemon_update: { value: 'ok' },
  };
}

/** The setup's sign-in, failed with a long text from the back end. */
export function longSignInFailure(): Replies {
  return { ...patchStatus(enrolledMac(), { signedIn: false, email: null, hostId: null, enrollment: 'unenrolled' }), coordinator_sign_in: { error: word('sign-in-failure') } };
}

/** The approvals step, the password refused with a long text, the helper at a long path. */
export function longApprovals(): Replies {
  return {
    ...preparedMac(),
    glassport_status: { value: { helperPresent: true, granted: false, inputGranted: false, identity: `/Users/${word('identity')}`, detail: word('permission-detail') } },
    enroll_host: { error: word('enroll-failure') },
  };
}

/** Setting up: the Linux image failed with a long detail while downloading. */
export function longImageFailure(): Replies {
  return {
    ...preparedMac({ networkConfigured: true, networkDeferred: false, networkState: null }),
    setup_linux_environment_status: { value: { phase: 'error', operation: 'install', receivedBytes: 0, totalBytes: 0, percent: 0, detail: word('image-failure') } },
  };
}

/** The Linux overlay on its preflight, each check and the error in long words. */
export function longLinuxOverlay(): Replies {
  const replies = linuxComputer({ ...LINUX_ENROLLED, signedIn: true });
  return {
    ...replies,
    linux_host_preflight: {
      value: {
        supported: false,
        platform: 'linux',
        arch: 'x86_64',
        profile: 'personal',
        checks: [
          { id: 'kvm', ok: false, required: true, detail: word('kvm') },
          { id: 'disk', ok: false, required: false, detail: word('disk') },
        ],
        blockers: [{ id: 'kvm', ok: false, required: true, detail: word('kvm') }],
        warnings: [{ id: 'disk', ok: false, required: false, detail: word('disk') }],
      },
    },
  };
}

/** The copilot window reviewing a run whose names and input values are long words and URLs. */
export function longCopilot(): Replies {
  return {
    ...enrolledMac(),
    apprentice_run_status: {
      value: {
        state: 'pending',
        approved: false,
        next: 0,
        total_steps: 1,
        rows: 1,
        run: {
          id: 'run_1',
          revision: 'r1',
          mode: 'control',
          record: { name: word('procedure'), steps: [{ action: 'open', target: { name: word('target'), role: 'link' }, app: word('app'), implementations: { api: { url: url('api') } } }] },
          inputs: [{ [word('input-name')]: url('input-value') }],
        },
      },
    },
  };
}

/**
 * Where the layout lets a text or an action out: a page wider than the window, or a button or link
 * outside the card, sheet or overlay that holds it. Empty when everything stays inside.
 */
export function escapes(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const doc = document.documentElement;
    if (doc.scrollWidth > window.innerWidth + 1) out.push(`page ${doc.scrollWidth}px wide in a ${window.innerWidth}px window`);
    const holders = '.vantor-card, .vantor-sheet, .vantor-linux-card, .vantor-error-card';
    for (const el of document.querySelectorAll<HTMLElement>('button, a[href], [role="checkbox"]')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      const holder = el.parentElement?.closest<HTMLElement>(holders);
      if (!holder) continue;
      const h = holder.getBoundingClientRect();
      if (r.left < h.left - 1 || r.right > h.right + 1) {
        out.push(`"${(el.innerText || el.getAttribute('aria-label') || el.tagName).slice(0, 40)}" leaves its ${holder.className.split(' ')[0]}`);
      }
    }
    return out;
  });
}
