#!/usr/bin/env node
// The owner's browser in the end-to-end tests, put in place of the system's URL opener: it notes
// every address it is asked to open (in $VH_FAKE_BROWSER_LOG) and, for a sign-in page that names
// a loopback redirect, comes back to it at once with a code and the page's state, as a browser
// does after the owner signed in.
import { appendFileSync } from 'node:fs';

const address = process.argv[2] ?? '';
if (process.env.VH_FAKE_BROWSER_LOG) appendFileSync(process.env.VH_FAKE_BROWSER_LOG, `${address}\n`);
const redirect = URL.canParse(address) ? new URL(address).searchParams.get('redirect') : null;
if (redirect && /^http:\/\/127\.0\.0\.1:\d+\/cb$/.test(redirect)) {
  const back = new URL(redirect);
  back.searchParams.set('code', 'e2e-code');
  back.searchParams.set('state', new URL(address).searchParams.get('state') ?? '');
  await fetch(back);
}
