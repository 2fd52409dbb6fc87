import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import { LongestFirst } from './e2e/harness/order';
import { bound } from './e2e/harness/time';

// Browser tests (npm run e2e): suites in e2e/*.e2e.ts against test hosts, the stand-in and
// Debian's Chromium, one suite per worker at a time, each worker with its own Chromium. A worker
// keeps most of a core busy (its Chromium pages, test hosts and its own share of the stand-in), so
// there are half as many workers as cores the run may use (taskset counts), two at least and four
// at most: more only took turns on the same cores (six workers on a six-core machine that other
// work shared made each suite more than twice as long and the phase no shorter).
const workers = Math.min(4, Math.max(2, Math.floor(availableParallelism() / 2)));
// Tests of a describe.concurrent block run side by side in their worker, each with its own test
// host and pages; their bounds are stretched by how many fewer than eight cores the run has
// (harness/time.ts), which holds only while each test keeps about the share of a core it has on
// eight: at most 2.5 tests a core (four workers, five tests each). More side by side on fewer cores
// only stretches every test towards its bound without ending the file sooner.
const concurrentTests = Math.min(5, Math.max(2, Math.floor((availableParallelism() * 2.5) / workers)));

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
    maxWorkers: workers,
    maxConcurrency: concurrentTests,
    fileParallelism: true,
    sequence: { sequencer: LongestFirst },
  },
});
