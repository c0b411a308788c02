// The desktop shell as the page sees it, for component tests: commands answer from `replies`,
// message dialogs from `answers`, and every call and dialog is recorded. Also a dashboard context
// around a component, built from the shared data the way the dashboard builds it.
import { act, render } from '@testing-library/react';
import type { ReactElement } from 'react';
import { vi } from 'vitest';
import { buildAgentLabels } from '../src/agentLabels';
import type { Result } from '../src/bridge';
import type { Environments, HostControls, HostStatus, Vm } from '../src/records';
import { DashboardContext, type DashboardContextValue } from '../src/hostState/data';
import { derive } from '../src/hostState/classify';

export interface FakeShell {
  sent: Array<[string, unknown]>;
  replies: Record<string, (args: Record<string, unknown>) => unknown>;
  answers: string[];
  dialogs: Array<{ text: string; title?: string; buttons: unknown }>;
  /** Forgets the calls, dialogs, replies and answers of the last test. */
  reset(replies?: FakeShell['replies']): void;
  calls(command: string): unknown[];
}

export function installFakeShell(): FakeShell {
  const fake: FakeShell = {
    sent: [],
    replies: {},
    answers: [],
    dialogs: [],
    reset(replies = {}) {
      fake.sent.length = 0;
      fake.dialogs.length = 0;
      fake.answers.length = 0;
      fake.replies = { ...replies };
    },
    calls: (command) => fake.sent.filter(([c]) => c === command).map(([, args]) => args),
  };
  window.__vantor = {
    invoke: async (command, args) => {
      fake.sent.push([command, args]);
      const reply = fake.replies[command];
      if (!reply) throw `no reply for ${command}`;
      return reply(args);
    },
    listen: async () => () => undefined,
    message: async (text, options) => {
      fake.dialogs.push({ text, title: options.title, buttons: options.buttons });
      const answer = fake.answers.shift();
      if (answer === undefined) throw 'no dialog answer';
      return answer;
    },
    appVersion: async () => '1.0.0',
  };
  return fake;
}

export interface SharedParts {
  status: HostStatus;
  vms?: Result<Vm[]> | null;
  controls?: Result<HostControls> | null;
  environments?: Result<Environments> | null;
}

/** A component inside the dashboard's context, with the given shared data. */
export function withDashboard(ui: ReactElement, parts: SharedParts) {
  const data = {
    status: { ok: true as const, value: parts.status },
    vms: parts.vms ?? null,
    controls: parts.controls ?? null,
    environments: parts.environments ?? null,
    platformStatus: null,
  };
  const value: DashboardContextValue = {
    data,
    derived: derive(data, { signInInstead: false }),
    version: '1.0.0',
    agentLabel: buildAgentLabels(parts.vms?.ok ? parts.vms.value : null),
    flags: { signInInstead: false, setupLatched: false, setupDismissed: false, setupForced: false, uninstallActive: false },
    refreshAll: vi.fn(async () => undefined),
    refreshStatus: vi.fn(async () => undefined),
    refreshVms: vi.fn(async () => undefined),
    refreshPermissions: vi.fn(async () => undefined),
    refreshEnvironments: vi.fn(async () => undefined),
    refreshImage: vi.fn(async () => undefined),
    openUninstall: vi.fn(),
    setSignInInstead: vi.fn(),
  };
  const rendered = render(<DashboardContext.Provider value={value}>{ui}</DashboardContext.Provider>);
  return {
    ...rendered,
    rerenderWith(next: ReactElement) {
      rendered.rerender(<DashboardContext.Provider value={value}>{next}</DashboardContext.Provider>);
    },
  };
}

/** Lets the promises and effects that are due run. */
export const settle = () =>
  act(async () => {
    await new Promise((done) => setTimeout(done, 0));
  });
