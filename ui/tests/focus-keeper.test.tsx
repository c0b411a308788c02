// Where focus goes when what held it leaves: beside where it was, never onto a control that acts.
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';

vi.mock('../src/components/toasts', () => import('./toasts-mock'));

const { Sheet } = await import('../src/components/Sheet');
const { keepFocusOnRemoval } = await import('../src/components/focusKeeper');
const { AsyncButton } = await import('../src/components/ui');

let stop: () => void = () => undefined;
beforeAll(() => {
  // jsdom has no layout: count an element as shown unless it or an ancestor is hidden.
  HTMLElement.prototype.getClientRects = function (this: HTMLElement) {
    return (this.closest('[hidden]') ? [] : [{}]) as unknown as DOMRectList;
  };
  stop = keepFocusOnRemoval();
});
afterAll(() => stop());
beforeEach(() => {
  document.body.innerHTML = '<div id="root"></div>';
});
afterEach(cleanup);

const renderInRoot = (ui: React.ReactElement) => render(ui, { container: document.getElementById('root')! });
/** The observer's records arrive in a microtask. */
const settle = () => act(async () => {});
const focused = () => document.activeElement as HTMLElement;

/** The Advanced sheet in small: "Sign out" first, a list of rows each with its button, a last card. */
function Advanced({ rows, listShown = true, signOut }: { rows: string[]; listShown?: boolean; signOut: () => void }) {
  return (
    <Sheet title="Advanced" open onClose={() => undefined}>
      <div className="vantor-stack">
        <section aria-labelledby="account-title">
          <h2 id="account-title">Account</h2>
          <button onClick={signOut}>Sign out</button>
        </section>
        {listShown && (
          <section aria-labelledby="recordings-title">
            <h3 id="recordings-title">Recordings on this computer</h3>
            <ul>
              {rows.map((row) => (
                <li key={row}>
                  {row} <button>Discard {row}</button>
                </li>
              ))}
            </ul>
          </section>
        )}
        <section aria-labelledby="removal-title">
          <h2 id="removal-title">Removal</h2>
          <button>Uninstall…</button>
        </section>
      </div>
    </Sheet>
  );
}

describe('a focused row that a list read removes', () => {
  test.each([
    ['a middle row: the next one', ['a', 'b', 'c'], 'b', { rows: ['a', 'c'] }, 'c Discard c'],
    ['the last row: the one before', ['a', 'b', 'c'], 'c', { rows: ['a', 'b'] }, 'b Discard b'],
    ['the only row: the list’s heading', ['a'], 'a', { rows: [] }, 'Recordings on this computer'],
    ['the whole list with its card: the sheet’s title', ['a', 'b'], 'a', { rows: [], listShown: false }, 'Advanced'],
    ['two rows at once: the next one left', ['a', 'b', 'c', 'd'], 'b', { rows: ['a', 'd'] }, 'd Discard d'],
  ])('%s', async (_name, before, gone, after, landing) => {
    const signOut = vi.fn();
    const { rerender } = renderInRoot(<Advanced rows={before} signOut={signOut} />);
    screen.getByRole('button', { name: `Discard ${gone}` }).focus();
    rerender(<Advanced {...after} signOut={signOut} />);
    await settle();
    expect(focused().textContent).toBe(landing);
    // Nothing that acts: Enter (or Space) there does nothing.
    expect(focused().matches('button, a, input, select, textarea')).toBe(false);
    expect(focused().closest('[role="dialog"]')).not.toBeNull();
    fireEvent.keyDown(focused(), { key: 'Enter' });
    expect(signOut).not.toHaveBeenCalled();
  });

  test('a control that leaves a row that stays: the row itself', async () => {
    const Rows = ({ asked }: { asked: boolean }) => (
      <section aria-labelledby="approvals-title">
        <h3 id="approvals-title">Approvals</h3>
        <ul aria-label="macOS approvals">
          <li>Local Network {!asked && <button>Ask macOS</button>}</li>
          <li>
            Screen Recording <button>Ask macOS</button>
          </li>
        </ul>
      </section>
    );
    const { rerender } = renderInRoot(<Rows asked={false} />);
    screen.getAllByRole('button', { name: 'Ask macOS' })[0].focus();
    rerender(<Rows asked />);
    await settle();
    expect(focused().tagName).toBe('LI');
    expect(focused().textContent).toBe('Local Network ');
  });

  test('Tab goes on from the row, which lent its focus only while it held it', async () => {
    const { rerender } = renderInRoot(<Advanced rows={['a', 'b']} signOut={() => undefined} />);
    screen.getByRole('button', { name: 'Discard a' }).focus();
    rerender(<Advanced rows={['b']} signOut={() => undefined} />);
    await settle();
    const row = focused();
    expect(row.getAttribute('tabindex')).toBe('-1');
    // Tab goes on from the row to its own control, not round to the sheet's first.
    fireEvent.keyDown(row, { key: 'Tab' });
    expect(focused()).toBe(screen.getByRole('button', { name: 'Discard b' }));
    expect(row.hasAttribute('tabindex')).toBe(false);
  });
});

function Operation({ run, gone }: { run: () => Promise<unknown>; gone: boolean }) {
  return (
    <section aria-labelledby="section-title">
      <h3 id="section-title">First, connect your account</h3>
      <button>Continue with Google</button>
      {!gone && (
        <div>
          <p>Finish signing in in your browser…</p>
          <AsyncButton onClick={run}>Cancel</AsyncButton>
        </div>
      )}
    </section>
  );
}

describe('a button whose operation takes it away', () => {
  test.each([
    ['the engine keeps focus on it while disabled', false],
    ['the engine puts focus down when it is disabled', true],
  ])('%s: focus goes to the heading of its section', async (_name, blurs) => {
    let finish: () => void = () => undefined;
    const run = () => new Promise<void>((done) => (finish = done));
    const { rerender } = renderInRoot(<Operation run={run} gone={false} />);
    const cancel = screen.getByRole<HTMLButtonElement>('button', { name: 'Cancel' });
    cancel.focus();
    fireEvent.click(cancel);
    await settle();
    expect(cancel.disabled).toBe(true);
    if (blurs) cancel.blur();
    await settle();
    rerender(<Operation run={run} gone />);
    await act(async () => finish());
    expect(focused().textContent).toBe('First, connect your account');
  });

  test('a button enabled again when its operation ends takes the focus back', async () => {
    let finish: () => void = () => undefined;
    renderInRoot(<Operation run={() => new Promise<void>((done) => (finish = done))} gone={false} />);
    const cancel = screen.getByRole<HTMLButtonElement>('button', { name: 'Cancel' });
    cancel.focus();
    fireEvent.click(cancel);
    await settle();
    cancel.blur();
    await act(async () => finish());
    expect(focused()).toBe(cancel);
  });

  test('focus put down on purpose stays down', async () => {
    const { rerender } = renderInRoot(<Operation run={() => Promise.resolve()} gone={false} />);
    const cancel = screen.getByRole<HTMLButtonElement>('button', { name: 'Cancel' });
    cancel.focus();
    cancel.blur();
    await settle();
    rerender(<Operation run={() => Promise.resolve()} gone />);
    await settle();
    expect(focused()).toBe(document.body);
  });
});

function Opener({ opener }: { opener: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <main aria-labelledby="page-title">
      <h1 id="page-title">Vantor Host</h1>
      <button>Sign out</button>
      <section aria-labelledby="failure-title">
        <h2 id="failure-title">Host update incomplete</h2>
        {opener && <button onClick={() => setOpen(true)}>Failure details</button>}
      </section>
      <Sheet title="Failure details" open={open && opener} onClose={() => setOpen(false)}>
        <p>exit 3</p>
      </Sheet>
    </main>
  );
}

describe('a sheet', () => {
  test('closed by a press on its backdrop, it leaves focus on its opener', () => {
    renderInRoot(<Opener opener />);
    const opener = screen.getByRole('button', { name: 'Failure details' });
    opener.focus();
    fireEvent.click(opener);
    // A press whose default went on would put focus down on the page once the sheet gave it back.
    expect(fireEvent.mouseDown(document.querySelector('.vantor-sheet-backdrop')!)).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(focused()).toBe(opener);
  });

  test('whose opener a poll removed gives focus beside where the opener was, not to the page’s first control', async () => {
    const { rerender } = renderInRoot(<Opener opener />);
    const opener = screen.getByRole('button', { name: 'Failure details' });
    opener.focus();
    fireEvent.click(opener);
    expect(screen.getByRole('dialog')).toBeTruthy();
    rerender(<Opener opener={false} />);
    await settle();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(focused().textContent).toBe('Host update incomplete');
  });
});
