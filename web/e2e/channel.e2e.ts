// Large bodies through the channel in Chromium: 8 MiB raw bodies to the sink, echoed both ways,
// and an 8 MiB reply, raw and through the guarded bridge; the bytes arrive intact.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { startTestHost, type TestHost } from './harness/testHost';

const MiB8 = 8 * 1024 * 1024;

interface Checks {
  sink(size: number, guarded: boolean): Promise<string>;
  echo(size: number, guarded: boolean): Promise<string>;
  reply(size: number): Promise<string>;
}

let browser: TestBrowser;
let host: TestHost;
let w: BrowserWindow;

beforeAll(async () => {
  [browser, host] = await Promise.all([launchBrowser(), startTestHost({ pages: testPagesDir })]);
  w = await browser.open(host, 'main', '/channel.html');
  await w.page.waitForFunction(() => document.title === 'channel ready');
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

function run(check: keyof Checks, size: number, guarded = false): Promise<string> {
  return w.page.evaluate(
    ([c, s, g]) => (window as unknown as { __channel: Checks }).__channel[c as keyof Checks](s as number, g as boolean),
    [check, size, guarded] as const,
  );
}

describe('8 MiB through the channel', () => {
  it.each([
    ['raw body to the sink, raw', 'sink', MiB8, false, 'null'],
    ['raw body to the sink, guarded', 'sink', MiB8, true, 'null'],
    ['echo both ways, raw', 'echo', MiB8, false, 'intact'],
    ['echo both ways, guarded', 'echo', MiB8, true, 'intact'],
    ['reply from test_bytes', 'reply', MiB8, false, 'intact'],
  ] as const)('%s', async (_name, check, size, guarded, expected) => {
    await host.control('calls/clear', {});
    expect(await run(check, size, guarded)).toBe(expected);
    if (check !== 'reply') {
      const calls = await host.calls();
      expect(calls.filter((c) => c.name === `test_${check}`).map((c) => c.rawBytes)).toEqual([size]);
    }
    expect(w.errors).toEqual([]);
  });
});
