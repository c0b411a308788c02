import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';

// End-to-end tests: the built page in headless Chromium. The tests spend most of their time
// waiting on what the page shows, so a file to each processor keeps them busy: one browser runs
// per processor. The time limits are ceilings for a loaded machine, where an audited screen state
// can take half a minute; the tests themselves wait on what the page shows.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    maxWorkers: availableParallelism(),
    minWorkers: 1,
    testTimeout: 120_000,
    hookTimeout: 60_000,
  },
});
