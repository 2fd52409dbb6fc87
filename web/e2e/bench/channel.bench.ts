// The channel bench in Chromium through the test host (npm run bench): prints median and p95 of
// each case of e2e/pages/bench.ts. The WebKitGTK figures come from bench/bench_frame_webkit.sh.
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launchBrowser, type TestBrowser } from '../harness/browser';
import { testPagesDir } from '../harness/paths';
import { startTestHost, type TestHost } from '../harness/testHost';
import { bound } from '../harness/time';
import { smoke } from '../../bench/smoke.mjs';

interface BenchResult {
  name: string;
  n: number;
  medianMs: number;
  p95Ms: number;
}

let browser: TestBrowser;
let host: TestHost;

beforeAll(async () => {
  [browser, host] = await Promise.all([
    launchBrowser(),
    startTestHost({
      pages: testPagesDir,
      prepare: async (data) => {
        await mkdir(join(data, 'assets'), { recursive: true });
        await writeFile(join(data, 'assets', 'big.bin'), Buffer.alloc(8 * 1024 * 1024, 7));
      },
    }),
  ]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

it('channel round trips in Chromium', async () => {
  const file = join(host.dataDir, 'assets', 'big.bin');
  // The smoke run times each case once.
  const w = await browser.open(host, 'main', `/bench.html?file=${encodeURIComponent(file)}${smoke ? '&rounds=1' : ''}`);
  await w.page.waitForFunction(() => (window as unknown as { __benchResults?: unknown }).__benchResults !== undefined, undefined, {
    timeout: bound(240_000),
  });
  const results = await w.page.evaluate(() => (window as unknown as { __benchResults: BenchResult[] }).__benchResults);
  console.log(['Chromium (test host):', ...results.map((r) => `  ${r.name}: n=${r.n} median ${r.medianMs.toFixed(3)} ms, p95 ${r.p95Ms.toFixed(3)} ms`)].join('\n'));
  expect(results.length).toBeGreaterThan(0);
}, bound(300_000));
