import { act, cleanup, render } from '@testing-library/react';
import { afterEach, expect, test } from 'vitest';
import { ToastPresenter, toastError } from '../src/components/toasts';

afterEach(cleanup);

// The toast the owner reads of a failure: a key that a peer split with a direction mark, in a
// host-service refusal's body raw or escaped, or in the caller's own words, never shows whole.
test.each([
  ['in a refusal body', (split: string) => `Could not adopt. daemon adopt vm-7 -> 409: {"detail":"bad key ${split}"}`],
  ['escaped in a refusal body', (split: string) => `daemon adopt vm-7 -> 409: {"detail":"bad key ${split.replace('\u2066', '\\u2066')}"}`],
  ['in plain words', (split: string) => `Stop failed: bad key ${split}`],
])('a split key %s shows marked, not joined', async (_name, message) => {
  const key = 'host_r12a1.Q7fK2mZp9XwL4bVn8TcR3yHs';
  render(<ToastPresenter />);
  await act(async () => {
    toastError(message(`${key.slice(0, 19)}\u2066${key.slice(19)}`));
    await new Promise((resolve) => setTimeout(resolve, 50));
  });
  const shown = document.body.textContent ?? '';
  expect(shown).toContain(`bad key ${key.slice(0, 19)}\uFFFD${key.slice(19)}`);
  expect(shown).not.toContain(key);
});
