import { defineConfig } from 'vitest/config';
import { bound } from './e2e/harness/time';

// Browser benchmarks (npm run bench): e2e/bench/*.bench.ts, one at a time. Their smoke run
// (KD_BENCH_SMOKE=1) measures nothing: two at a time.
const smoke = process.env.KD_BENCH_SMOKE === '1';

export default defineConfig({
  // @kelpdawn/contract and any other name tsconfig.json maps.
  resolve: { tsconfigPaths: true },
  test: {
    include: ['e2e/bench/**/*.bench.ts'],
    environment: 'node',
    globalSetup: ['e2e/harness/globalSetup.ts'],
    testTimeout: bound(300_000),
    hookTimeout: bound(60_000),
    maxWorkers: smoke ? 2 : 1,
    fileParallelism: smoke,
  },
});
