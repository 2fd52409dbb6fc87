import { defineConfig } from 'vitest/config';
import { LongestFirst } from './e2e/harness/order';
import { bound } from './e2e/harness/time';

// Browser tests (npm run e2e): suites in e2e/*.e2e.ts against test hosts, the stand-in and
// Debian's Chromium. Two suites at a time, each worker with its own Chromium. More workers do not
// shorten the phase: the main window's suite runs its cases side by side and is the longest path,
// and beside more suites each of its cases only takes longer (six workers on six cores: 615 s for
// that suite against 266 s with two, the phase as long as before).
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
    sequence: { sequencer: LongestFirst },
  },
});
