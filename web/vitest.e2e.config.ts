import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import { LongestFirst } from './e2e/harness/order';
import { bound } from './e2e/harness/time';

// Browser tests (npm run e2e): suites in e2e/*.e2e.ts against test hosts, the stand-in and
// Debian's Chromium. One suite per worker at a time, each worker with its own Chromium: a suite
// mostly waits on its pages, test hosts and the stand-in, so there are as many workers as cores
// the run may use (taskset counts), and never fewer than two.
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
    maxWorkers: Math.max(2, availableParallelism()),
    fileParallelism: true,
    sequence: { sequencer: LongestFirst },
  },
});
