import { beforeEach, describe, expect, test, vi } from 'vitest';

const sent: unknown[] = [];
vi.mock('../src/bridge', async (original) => ({
  ...(await original<typeof import('../src/bridge')>()),
  invokeCommand: vi.fn(async (command: string, args: unknown) => {
    sent.push({ command, args });
    return null;
  }),
}));

const {
  approvalErrorText,
  classifySetupError,
  deferralFromEnrollReply,
  deferralSentence,
  isLocalNetworkBlock,
  privateNetworkText,
  serviceErrorText,
  setupFailure,
  shownText,
  toastFailureText,
} = await import('../src/errors');

const INTERNET = 'Vantor couldn’t reach the internet. Check the connection, then try again.';

describe('setup failure sentences', () => {
  test.each([
    ['Local network access for Vantor Host is off', 'local_network_blocked', /^macOS is blocking Vantor Host/],
    ['private network needs administrator approval, and the approval was cancelled.', 'approval_cancelled', /^The Mac password prompt was cancelled\. Choose Try again/],
    ['could not get administrator approval: -60005', 'other', /^macOS didn’t accept the approval/],
    ['Wellmere is already configured on this Mac', 'other', /still has a private network from an earlier setup/],
    ['WELLMERE IS ALREADY CONFIGURED; private network unavailable', 'other', /still has a private network from an earlier setup/],
    ['daemon: Connection Refused', 'network', INTERNET],
    ['curl: (6) Could not resolve host', 'network', INTERNET],
    ["couldn't resolve host name", 'network', INTERNET],
    ['request timed out', 'network', INTERNET],
    ['operation timedout', 'network', INTERNET],
    ['The network is unreachable', 'network', INTERNET],
    ['write: No space left on device', 'disk_full', 'This Mac needs more free disk space before setup can continue.'],
    ['session expired — sign in again', 'other', 'Your sign-in expired. Sign in again to continue.'],
    ['me returned 401', 'other', 'Your sign-in expired. Sign in again to continue.'],
    ['Private network setup failed: exit 3', 'other', /couldn’t finish setting up its private network/],
    ['private network is provisioning', 'other', 'Vantor is turning on your workspace’s private network. Your Mac and Agents work without it.'],
    ['private_network disabled for workspace', 'other', 'Private networking isn’t available for this workspace yet. Your Mac and Agents work without it.'],
    ['private network returned 503', 'other', /private network service didn’t answer/],
    ['private network\nnot ready yet', 'other', /the private network setup did not finish/],
    ['host is already enrolled elsewhere', 'other', /belongs to a different Vantor account/],
    ['No module named vantor_host', 'other', /don’t match yet/],
    ['Daemon /desktop/permissions/request -> 404', 'other', 'The Host app updated, but its background service is still an older version.'],
  ])('%j', (text, reason, sentence) => {
    const got = classifySetupError('enroll', text);
    expect(got.reason).toBe(reason);
    if (typeof sentence === 'string') expect(got.friendly).toBe(sentence);
    else expect(got.friendly).toMatch(sentence);
  });

  test.each([
    ['signin', 'Sign-in didn’t finish.'],
    ['enroll', 'This Mac couldn’t join your workspace.'],
    ['lume', 'The engine for Agent computers couldn’t be installed.'],
    ['daemon', 'The Host background service couldn’t be installed.'],
    ['vm', 'The Linux image for Agent computers hit a problem.'],
  ] as const)('an unrecognised failure of %s gets its own sentence', (step, sentence) => {
    expect(classifySetupError(step, 'exit status 9')).toEqual({ friendly: sentence, reason: 'other' });
  });

  beforeEach(() => {
    sent.length = 0;
  });

  test('a failure keeps the back end text as detail and reports the step with its reason', () => {
    expect(setupFailure('vm', 'Connection refused')).toEqual({ friendly: INTERNET, detail: 'Connection refused' });
    expect(setupFailure('lume', 'tar: exit 2').friendly).toBe('The engine for Agent computers couldn’t be installed.');
    expect(sent).toEqual([
      { command: 'report_ui_signal', args: { code: 'host_app.setup.vm_failed', severity: 'error', errorClass: null, frames: null, attrs: { reason: 'network' } } },
      { command: 'report_ui_signal', args: { code: 'host_app.setup.lume_failed', severity: 'error', errorClass: null, frames: null, attrs: { reason: 'other' } } },
    ]);
  });

  test('the Local Network block is recognised from the detail', () => {
    expect(isLocalNetworkBlock({ friendly: '', detail: 'x: LOCAL NETWORK ACCESS FOR VANTOR HOST IS OFF' })).toBe(true);
    expect(isLocalNetworkBlock({ friendly: 'local network access for vantor host is off', detail: 'other' })).toBe(false);
  });
});

describe('private network deferral', () => {
  test.each([
    [{ private_network: 'deferred', state: 'approval' }, 'approval'],
    [{ private_network: 'deferred', state: 'unavailable' }, 'unavailable'],
    [{ private_network: 'deferred', state: 'provisioning' }, 'provisioning'],
    [{ private_network: 'deferred', state: 'something-new' }, 'provisioning'],
    [{ private_network: 'deferred' }, 'provisioning'],
    [{ private_network: 'attached', state: 'approval' }, null],
    [null, null],
    ['deferred', null],
  ])('enroll reply %j defers as %j', (reply, state) => {
    expect(deferralFromEnrollReply(reply)).toBe(state);
  });

  test('sentences name the computer by its noun', () => {
    expect(deferralSentence('approval')).toBe('The private network is set up with your Mac password in the next step.');
    expect(deferralSentence('unavailable', 'computer')).toBe(
      'Private networking isn’t available for this workspace yet. Your computer and Agents work without it.',
    );
    expect(deferralSentence('anything', 'computer')).toBe(
      'Vantor is turning on your workspace’s private network. Your computer and Agents work without it.',
    );
  });
});

describe('texts of failed reads and steps', () => {
  const DOWN = 'The Vantor Host service isn’t running.';
  test.each([
    ['host daemon not reachable (connect: Connection refused (os error 111))', DOWN],
    ['Host Daemon Not Reachable (connect /x.sock: (os error 2))', DOWN],
    ['host daemon not reachable (os error 61)', 'host daemon not reachable (os error 61)'],
    ['host daemon not reachable (connection refused)', DOWN],
    ['host daemon not reachable (permission denied (os error 13))', 'host daemon not reachable (permission denied (os error 13))'],
    ['list hosts: timeout', 'list hosts: timeout'],
  ])('%j', (text, shown) => {
    expect(serviceErrorText(text)).toBe(shown);
  });

  // A toast never shows the host service's status line and JSON body: the body's own words take
  // their place, and the caller's words stay.
  test.each([
    ['daemon adopt vm-7 -> 404: {"error":"not_found","detail":"No VM named vm-7."}', 'No VM named vm-7.'],
    ['daemon controls -> 404: {"error":"not_found"}', 'not_found'],
    ['daemon apprentice discard -> 409: {"detail":"End the lesson in chat first"}', 'End the lesson in chat first'],
    ['Could not stop learning. daemon controls -> 500: {"error":"internal"}', 'Could not stop learning. internal'],
    ['daemon environment replacement -> 409: {"error":"x",\n"detail":"y"}', 'y'],
    ['daemon environment replacement -> 409: {"error":"x","detail":[{"msg":"bad"}]}', 'x'],
    ['daemon environments -> 500: {"detail":"  "}', 'The Host background service couldn’t do that. Try again in a moment.'],
    ['daemon /platform -> 502', 'The Host background service couldn’t do that. Try again in a moment.'],
    ['daemon /platform -> 502: <html>Bad gateway</html>', 'The Host background service couldn’t do that. Try again in a moment.'],
    ['daemon /desktop/permissions -> 404: {"detail":"Not Found"}', 'The Host app updated, but its background service is still an older version.'],
    ['Daemon /desktop/permissions/request -> 404', 'The Host app updated, but its background service is still an older version.'],
    ['daemon /desktop/permissions -> 500: {"detail":"helper crashed"}', 'helper crashed'],
    ['Window control failed: host daemon not reachable (connect: Connection refused (os error 111))', 'Window control failed: ' + DOWN],
    ['Remote access stays off until an Admin allows it.', 'Remote access stays off until an Admin allows it.'],
    ['list hosts -> 404 is a coordinator text', 'list hosts -> 404 is a coordinator text'],
  ])('toast text of %j', (text, shown) => {
    expect(toastFailureText(text)).toBe(shown);
  });

  // The back end repeats at most 200 characters of a refusal's body, marking a cut with "…", and
  // turns the control characters it sees into U+FFFD (a JSON escape hides them from it).
  const excerpt = (body: string) => {
    const chars = Array.from(body);
    const kept = chars
      .slice(0, 200)
      .join('')
      .replace(/[\t\n\r]/g, ' ')
      // eslint-disable-next-line no-control-regex -- control characters are what it looks for
      .replace(/[\u0000-\u001f\u007f-\u009f]/g, '\uFFFD');
    return chars.length > 200 ? `${kept}\u2026` : kept;
  };
  const refusal = (body: string) => `daemon adopt vm-7 -> 409: ${excerpt(body)}`;

  test('the reason survives a body cut at any length', () => {
    const busy = (detail: string) => JSON.stringify({ error: 'vm_busy', detail, retry_after_s: 240 });
    // The body of 204 characters that lost its reason before.
    const detail204 = 'x'.repeat(204 - busy('').length);
    expect(busy(detail204)).toHaveLength(204);
    expect(toastFailureText(refusal(busy(detail204)))).toBe(detail204);
    for (let length = 1; length <= 400; length += 1) {
      const detail = Array.from({ length }, (_, i) => 'The VM is busy moving its disk, try later. '[i % 43]).join('');
      const shown = toastFailureText(refusal(busy(detail)));
      if (shown.endsWith('…')) expect(detail.startsWith(shown.slice(0, -1).trim()), `${length}`).toBe(true);
      else expect(shown, `${length}`).toBe(detail.trim());
    }
  });

  test.each([
    ['a member cut inside an escape', '{"detail":"Busy: \\u00e9t\\u00', 'Busy: ét…'],
    ['the detail cut before its text', '{"error":"vm_busy","detail":"', 'vm_busy'],
    ['the detail\'s name cut', '{"error":"vm_busy","det', 'vm_busy'],
    ['a nested member before the reason', '{"context":{"a":[1,"}"]},"detail":"Stop the VM first","more":"', 'Stop the VM first'],
    ['no object', '<html><body>Bad gateway, the upstream', 'The Host background service couldn’t do that. Try again in a moment.'],
    ['a broken escape', '{"detail":"a\\qb","more":"', 'The Host background service couldn’t do that. Try again in a moment.'],
  ])('a cut body: %s', (_name, body, shown) => {
    expect(toastFailureText(`Could not adopt. daemon adopt vm-7 -> 409: ${body}\u2026`)).toBe(`Could not adopt. ${shown}`);
  });

  // Whatever the body escaped, no control character, embedding, override or open isolate reaches
  // the page; the marks of right-to-left writing do.
  // eslint-disable-next-line no-control-regex -- control characters are what it looks for
  const FORBIDDEN = /[\u0000-\u0008\u000a-\u001f\u007f-\u009f\u202a-\u202e\u2066-\u2069\u2028\u2029]/;
  test('no control character, embedding, override or open isolate reaches a toast', () => {
    const nasty = 'red \u001b[31m bell \u0007 nul \u0000 del \u007f c1 \u009b flip \u202e iso \u2066 mark \u200f ls \u2028 end';
    const cutInside = `{"detail":"${JSON.stringify(nasty).slice(1, -1)}${'x'.repeat(300)}"}`;
    for (const body of [JSON.stringify({ detail: nasty }), JSON.stringify({ error: nasty, more: 'x'.repeat(300) }), cutInside]) {
      const shown = toastFailureText(refusal(body));
      expect(shown).not.toMatch(FORBIDDEN);
      expect(shown).toContain('red \uFFFD[31m bell');
      expect(shown).toContain('flip \uFFFD iso \uFFFD mark \u200F ls');
    }
    expect(toastFailureText(`Stop failed: \u202eevil\u0007`)).toBe('Stop failed: \uFFFDevil\uFFFD');
    expect(serviceErrorText('list failed:\u001b[2J\u202e')).toBe('list failed:\uFFFD[2J\uFFFD');
  });

  // The back end withholds a secret that an invisible character splits; the page must not join the
  // halves it lets through: no cleaning, of any reader of failures, takes a character out unmarked.
  const KEY = 'host_r12a1.Q7fK2mZp9XwL4bVn8TcR3yHs';
  const MARKS = ['\u200e', '\u200f', '\u061c', '\u202a', '\u202b', '\u202c', '\u202d', '\u202e', '\u2066', '\u2067', '\u2068', '\u2069'];
  const CLEANERS: [string, (text: string) => string][] = [
    ['shownText', (t) => shownText(t)],
    ['shownText with lines', (t) => shownText(t, true)],
    ['toast text', toastFailureText],
    ['toast of a refusal', (t) => toastFailureText(refusal(JSON.stringify({ detail: t })))],
    ['toast of an escaped refusal', (t) => toastFailureText(refusal(`{"detail":"${t.replace(/[\u0600-\u2fff]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`)}"}`))],
    ['toast of a cut refusal', (t) => toastFailureText(`${refusal(JSON.stringify({ detail: t }).slice(0, -2))}\u2026`)],
    ['read failure', serviceErrorText],
    ['approval failure', approvalErrorText],
    ['private-network detail', privateNetworkText],
    ['setup detail', (t) => setupFailure('daemon', t).detail],
  ];
  test.each(CLEANERS)('%s never joins a key split by a direction mark', (_name, clean) => {
    for (const mark of MARKS) {
      for (const at of [11, 19, KEY.length - 1]) {
        const shown = clean(`bad key ${KEY.slice(0, at)}${mark}${KEY.slice(at)} here`);
        expect(shown, JSON.stringify(mark)).not.toContain(KEY);
        // A mark of right-to-left writing stays where it was; what turns text around is marked.
        expect(shown, JSON.stringify(mark)).toContain(/[\u061c\u200e\u200f]/.test(mark) ? mark : '\uFFFD');
        expect(shown, JSON.stringify(mark)).not.toMatch(/[\u202a-\u202e\u2066-\u2069]/);
      }
    }
  });

  test('a setup failure keeps the lines of its detail and loses the rest', () => {
    expect(setupFailure('vm', 'step 1\r\nstep\t2\u001b[0m\u202e\u0000').detail).toBe('step 1\nstep\t2\uFFFD[0m\uFFFD\uFFFD');
  });

  test('a cancelled approval says nothing changed; other texts pass unchanged', () => {
    expect(approvalErrorText('Home-network protection needs administrator approval, and the Approval Was Cancelled.')).toBe(
      'The Mac password prompt was cancelled. Nothing changed.',
    );
    expect(approvalErrorText('pfctl failed')).toBe('pfctl failed');
  });

  test('private-network details lose the product names, the longer name first', () => {
    expect(privateNetworkText('Vantor Wellmere is up; Wellmere peers 3; Nebula ok')).toBe(
      'your private network is up; the private network peers 3; the data plane ok',
    );
    expect(privateNetworkText('Vantor\n  Wellmere down')).toBe('your private network down');
  });
});
