import { defineConfig } from 'vitest/config';
import { bound } from './e2e/harness/time';

// Browser tests (npm run e2e): suites in e2e/*.e2e.ts against test hosts, the stand-in and
// Debian's Chromium. Two suites at a time at most: each drives its own browser.
export default defineConfig({
  // @kelpdawn/contract and any other name tsconfig.json maps.
  resolve: { tsconfigPaths: true },
  test: {
    include: ['e2e/**/*.e2e.ts'],
    environment: 'node',
    globalSetup: ['e2e/harness/globalSetup.ts'],
    testTimeout: bound(60_000),
    hookTimeout: bound(60_000),
    // expect.poll gives up after 1 s by default: too short for a page answering on a loaded machine.
    expect: { poll: { timeout: bound(10_000) } },
    maxWorkers: 2,
    fileParallelism: true,
  },
});
