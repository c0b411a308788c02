import { defineConfig } from 'vitest/config';

// End-to-end tests: the built page in headless Chromium. One file at a time keeps one browser
// running at once on small machines. The time limits are ceilings for a loaded machine, where an
// audited screen state can take half a minute; the tests themselves wait on what the page shows.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 120_000,
    hookTimeout: 60_000,
  },
});
