import { describe, expect, test, vi } from 'vitest';
import { createSignalReporter, errorClassOf, frameFromStack, parseFrame } from '../src/signals';

describe('frames', () => {
  test.each([
    ['at x (http://127.0.0.1/assets/index-BkbuX3xB.js:12:5)', { file: 'assets/index.js', line: 12 }],
    ['at http://a/assets/figtree-latin-italic-var-D-K1-OIr.js?v=1:7', { file: 'assets/figtree-latin-italic-var.js', line: 7 }],
    ['x@app://localhost/assets/index-BkbuX3xB.js#frag:1000000:1', { file: 'assets/index.js', line: 1000000 }],
    ['at http://a/assets/index.js:3', { file: 'assets/index.js', line: 3 }],
    ['at http://a/assets/index-BkbuX3xB.js:1000001:1', null],
    ['at http://a/assets/index-BkbuX3xB.js:99999999999999999999', null],
    ['at http://a/assets/in%20dex-BkbuX3xB.js:3', null],
    ['at http://a/assets/index-BkbuX3xB.css:3', null],
    ['at http://a/vantor-appearance.js:3', null],
    ['at http://a/assets/index-BkbuX3xB.js', null],
  ])('%j', (text, frame) => {
    expect(parseFrame(text)).toEqual(frame);
  });

  test('the first stack line naming a bundle script is the frame', () => {
    const stack = 'TypeError: x\n    at eval (eval at y)\n    at a (http://h/assets/index-AAAAAAAA.js:40:2)\n    at b (http://h/assets/index-AAAAAAAA.js:90:1)';
    expect(frameFromStack(stack)).toEqual({ file: 'assets/index.js', line: 40 });
    expect(frameFromStack('Error\n    at <anonymous>:1:1')).toBeNull();
    expect(frameFromStack(undefined)).toBeNull();
  });

  test('error classes must look like identifiers', () => {
    class Weird_1 extends Error {}
    expect(errorClassOf(new TypeError('x'))).toBe('TypeError');
    expect(errorClassOf(new Weird_1())).toBe('Weird_1');
    expect(errorClassOf(Object.create(null))).toBeNull();
    expect(errorClassOf({ constructor: { name: 'has space' } })).toBeNull();
    expect(errorClassOf({ constructor: { name: 'A'.repeat(81) } })).toBeNull();
    expect(errorClassOf('a string')).toBeNull();
  });
});

describe('reporter', () => {
  test('sends at most 20 reports a minute; the window restarts with the first report after it', () => {
    let now = 1_000;
    const send = vi.fn(async (_signal: unknown) => null);
    const { report } = createSignalReporter(send, () => now);
    for (let i = 0; i < 21; i++) report({ code: `c${i}`, severity: 'info' });
    expect(send).toHaveBeenCalledTimes(20);
    now += 59_999;
    report({ code: 'late', severity: 'info' });
    expect(send).toHaveBeenCalledTimes(20);
    now += 1;
    report({ code: 'next', severity: 'info' });
    expect(send).toHaveBeenCalledTimes(21);
    expect(send.mock.calls[20][0]).toEqual({ code: 'next', severity: 'info', errorClass: null, frames: null, attrs: null });
  });

  test('an error report carries its class and the bundle frame, or the event location without a stack', () => {
    const send = vi.fn(async (_signal: unknown) => null);
    const { reportError } = createSignalReporter(send, () => 0);
    const error = new RangeError('bad');
    error.stack = 'RangeError: bad\n    at f (http://h/assets/index-AbCdEfGh.js:12:3)';
    reportError('host_app.ui.unhandled_error', error);
    reportError('host_app.ui.unhandled_error', 'just text', undefined, 'http://h/assets/index-AbCdEfGh.js:77');
    reportError('host_app.ui.unhandled_error', null);
    expect(send.mock.calls.map((c) => c[0])).toEqual([
      { code: 'host_app.ui.unhandled_error', severity: 'error', errorClass: 'RangeError', frames: [{ file: 'assets/index.js', line: 12 }], attrs: null },
      { code: 'host_app.ui.unhandled_error', severity: 'error', errorClass: null, frames: [{ file: 'assets/index.js', line: 77 }], attrs: null },
      { code: 'host_app.ui.unhandled_error', severity: 'error', errorClass: null, frames: null, attrs: null },
    ]);
  });

  test('a failing back end never reaches the caller', async () => {
    const rejecting = createSignalReporter(() => Promise.reject('no'), () => 0);
    const throwing = createSignalReporter(() => {
      throw new Error('no bridge');
    }, () => 0);
    expect(() => rejecting.report({ code: 'a', severity: 'error' })).not.toThrow();
    expect(() => throwing.report({ code: 'a', severity: 'error' })).not.toThrow();
    await new Promise((r) => setTimeout(r, 0));
  });
});
