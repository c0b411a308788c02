import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { bridge, calls } from './scripted-bridge';

vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: (await import('./scripted-bridge')).scriptedInvoke,
}));
vi.mock('../src/components/toasts', () => import('./toasts-mock'));

const { PrepareSection, SignInSection } = await import('../src/screens/setup/Prepare');
const { toasts } = await import('./toasts-mock');

beforeEach(() => {
  bridge.script = {};
  bridge.sent.length = 0;
  toasts.length = 0;
});
afterEach(cleanup);

describe('preparation rows', () => {
  // A failed task says so beside its failure mark; only a task on its way says it runs.
  test.each([
    ['running', { enroll: 'running', engine: 'todo', service: 'todo' }, 'Connect to your workspace', 'Registering this Mac…'],
    ['registration failed', { enroll: 'error', engine: 'todo', service: 'todo' }, 'Connect to your workspace', 'Registration didn’t finish'],
    ['engine failed', { enroll: 'done', engine: 'error', service: 'todo' }, 'Install the engine for Agent computers', 'Engine install didn’t finish'],
    ['service failed', { enroll: 'done', engine: 'done', service: 'error' }, 'Start Vantor Host', 'Host service install didn’t finish'],
  ] as const)('%s', (_name, states, title, detail) => {
    render(<PrepareSection p={{ ...states, prepared: false }} lumeVersion={null} deferral={null} log={[]} error={null} onRetry={async () => undefined} />);
    const row = screen.getByText(title).closest('.vantor-row')!;
    expect(row.querySelector('.vantor-row-detail')!.textContent).toBe(detail);
  });
});

describe('sign-in section', () => {
  test('while the browser has the owner, Cancel closes the wait', async () => {
    bridge.script.cancel_sign_in = [null];
    const providers = { google: true, apple: false, email: false };
    render(<SignInSection providers={providers} signingIn="google" error={null} onSignIn={vi.fn()} onRetry={async () => undefined} />);
    expect(screen.getByRole('status').textContent).toBe('Finish signing in in your browser…');
    expect(screen.getByRole('button', { name: 'Continue with Google' }).hasAttribute('disabled')).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' })));
    expect(calls('cancel_sign_in')).toHaveLength(1);
    expect(toasts).toEqual([]);
  });
});
