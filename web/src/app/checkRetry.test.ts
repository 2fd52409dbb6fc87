import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { systemClock } from '../services/cloudSync/clock';
import type { StartupFinding } from '../services/cloudController/startupCheck';
import { FakePage } from '../testing/cloudTestSupport';
import { CheckRetry } from './checkRetry';

const NETWORK: StartupFinding = { found: false, notice: { message: 'network', error: true, retry: true }, networkLike: true };
const FOUND: StartupFinding = { found: true, session: { accountId: 'a', expiresAt: 4_000_000_000, nativeGeneration: 1 }, notice: null };

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
});
afterEach(() => {
  vi.useRealTimers();
});

/** A retry whose checks answer from `answers` in turn (a network failure once they run out). */
function retryOver(answers: (StartupFinding | Promise<StartupFinding>)[]) {
  const page = new FakePage();
  const asked: number[] = [];
  const settled: StartupFinding[] = [];
  const retry = new CheckRetry({
    page,
    clock: systemClock,
    check: async () => {
      asked.push(Date.now());
      return answers.shift() ?? NETWORK;
    },
    settle: (finding) => settled.push(finding),
  });
  return { page, asked, settled, retry };
}

it('asks again after 500 ms, 1 s, 2 s … up to 30 s while the network fails, and stops at the first other answer', async () => {
  const start = Date.now();
  const { asked, settled, retry, page } = retryOver([NETWORK, NETWORK, NETWORK, NETWORK, NETWORK, NETWORK, NETWORK, FOUND]);
  retry.start();
  await vi.advanceTimersByTimeAsync(200_000);
  const waits = asked.map((at, n) => at - (n === 0 ? start : asked[n - 1]));
  expect(waits).toEqual([500, 1_000, 2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
  expect(settled).toEqual([FOUND]);
  expect(page.count()).toBe(0);
});

it('the browser coming online asks at once; coming online during a check asks again as soon as it fails', async () => {
  let answer!: (finding: StartupFinding) => void;
  const held = new Promise<StartupFinding>((resolve) => (answer = resolve));
  const { asked, settled, retry, page } = retryOver([held, FOUND]);
  retry.start();
  page.fire('online');
  await vi.advanceTimersByTimeAsync(0);
  expect(asked).toHaveLength(1);
  page.fire('online');
  answer(NETWORK);
  await vi.advanceTimersByTimeAsync(0);
  expect(asked).toHaveLength(2);
  expect(settled).toEqual([FOUND]);
});

it('a stopped retry asks no more and settles nothing, also for a check that was out', async () => {
  let answer!: (finding: StartupFinding) => void;
  const held = new Promise<StartupFinding>((resolve) => (answer = resolve));
  const { asked, settled, retry, page } = retryOver([held]);
  retry.start();
  await vi.advanceTimersByTimeAsync(500);
  retry.stop();
  answer(FOUND);
  page.fire('online');
  await vi.advanceTimersByTimeAsync(120_000);
  expect([asked.length, settled]).toEqual([1, []]);
});
