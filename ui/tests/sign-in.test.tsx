import { act, renderHook } from '@testing-library/react';
import { beforeEach, describe, expect, test, vi } from 'vitest';
import { hostStatus } from './fixtures';

// The back end's one sign-in: a new attempt or cancel_sign_in ends the waiting one as cancelled.
let waiting: { reject: (reason: string) => void; resolve: (value: unknown) => void } | null = null;
const sent: string[] = [];
vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: vi.fn(async (command: string, args: { provider?: string }) => {
    sent.push(command === 'coordinator_sign_in' ? `${command}:${args.provider}` : command);
    if (command === 'cancel_sign_in') {
      waiting?.reject('Sign-in was cancelled.');
      waiting = null;
      return null;
    }
    if (command !== 'coordinator_sign_in') return null;
    waiting?.reject('Sign-in was cancelled.');
    return new Promise((resolve, reject) => {
      waiting = { resolve, reject };
    });
  }),
}));

const { cancelSignIn, signIn, useSignInWaiting } = await import('../src/signIn');

beforeEach(() => {
  waiting = null;
  sent.length = 0;
});

describe('the window’s one sign-in', () => {
  test('a cancelled attempt ends quietly and stops waiting', async () => {
    const { result } = renderHook(() => useSignInWaiting());
    let outcome: Promise<unknown>;
    act(() => {
      outcome = signIn('google');
    });
    expect(result.current).toBe('google');
    await act(async () => {
      await cancelSignIn();
      await expect(outcome).resolves.toBeNull();
    });
    expect(result.current).toBeNull();
    expect(sent).toEqual(['coordinator_sign_in:google', 'cancel_sign_in']);
  });

  test('a second press replaces the first: the first ends quietly, the second keeps waiting', async () => {
    const { result } = renderHook(() => useSignInWaiting());
    let first: Promise<unknown>;
    let second: Promise<unknown>;
    act(() => {
      first = signIn('google');
    });
    await act(async () => {
      second = signIn('apple');
      await expect(first).resolves.toBeNull();
    });
    expect(result.current).toBe('apple');
    await act(async () => {
      waiting!.resolve(hostStatus({ signedIn: true, email: 'ada@example.com' }));
      await expect(second).resolves.toMatchObject({ signedIn: true });
    });
    expect(result.current).toBeNull();
  });

  test('any other failure is the caller’s to show, and stops waiting', async () => {
    const { result } = renderHook(() => useSignInWaiting());
    let outcome: Promise<unknown>;
    act(() => {
      outcome = signIn('email');
    });
    await act(async () => {
      waiting!.reject('could not open the browser: xdg-open exited with status 3');
      await expect(outcome).rejects.toBe('could not open the browser: xdg-open exited with status 3');
    });
    expect(result.current).toBeNull();
  });
});
