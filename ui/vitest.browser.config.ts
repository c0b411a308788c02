import { defineConfig } from 'vitest/config';

// End-to-end tests: the built page in headless Chromium. One file at a time keeps one browser
// running at once on small machines.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['browser/**/*.test.ts'],
    fileParallelism: false,
    testTimeout: 30_000,
    hookTimeout: 30_000,
  },
});
