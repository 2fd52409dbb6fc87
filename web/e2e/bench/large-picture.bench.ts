// Large pictures on the board (npm run bench -- large-picture): for a board without pictures, one
// with a 12,000 × 12,000 PNG and one with a 20,000 × 4,000 PNG, in the product's main window signed
// in to the stand-in: the time from dropping the file until the picture is decoded and drawn, and
// the latency of clicks on the board (pointer press to the next painted frame), each click
// alternately on the middle (the picture) and on an empty corner. KD_BENCH_PAGES names another
// built interface to measure (another revision, the same benchmark); KD_BENCH_CLICKS the clicks per
// board (default 12).
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, inject, it } from 'vitest';
import { launchBrowser, type TestBrowser } from '../harness/browser';
import { seedSession, signedInHost } from '../harness/cloudAccount';
import { dropFile } from '../harness/drop';
import { bandedPng } from '../harness/png';
import type { TestHost } from '../harness/testHost';
import { bound } from '../harness/time';
import { waitFor } from '../harness/wait';
import { count, smoke } from '../../bench/smoke.mjs';

const PAGES = process.env.KD_BENCH_PAGES || undefined;
const CLICKS = count(Number(process.env.KD_BENCH_CLICKS ?? 12), 1);
const VISIBLE_LIMIT_MS = 300_000;
const standinUrl = inject('standinUrl');

let browser: TestBrowser;
const hosts: TestHost[] = [];

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await Promise.all(hosts.map((host) => host.stop()));
});

/** The picture is loaded, decoded (what its first paint needs) and a frame has been drawn since. */
const pictureShown = (page: Page) =>
  page.evaluate(async () => {
    const image = document.querySelector('.board-item-image img') as HTMLImageElement | null;
    if (!image || !image.complete || image.naturalWidth === 0) return false;
    try {
      await image.decode();
    } catch {
      return false;
    }
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve)));
    return true;
  });

const median = (values: number[]) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

/** Pointer press to the next painted frame, as the page sees it, for each click. */
async function clickLatencies(page: Page): Promise<number[]> {
  // The board may be mounted again just after a canvas opens: ask until it answers with a box.
  const box = await waitFor('the board', () => page.locator('.board-canvas').boundingBox().then((b) => b ?? undefined), 60_000);
  const spots: [number, number][] = [
    [box.x + box.width / 2, box.y + box.height / 2],
    [box.x + 40, box.y + box.height - 60],
  ];
  const times: number[] = [];
  for (let i = 0; i < CLICKS; i++) {
    await page.evaluate(() => {
      const w = window as unknown as { __clickAt?: number; __painted?: Promise<number> };
      w.__painted = new Promise((resolve) =>
        window.addEventListener(
          'pointerdown',
          () => {
            const at = performance.now();
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - at)));
          },
          { once: true, capture: true },
        ),
      );
    });
    const started = Date.now();
    await page.mouse.click(...spots[i % 2]);
    const inPage = await page.evaluate(() => (window as unknown as { __painted: Promise<number> }).__painted);
    // The press may wait in the page's queue before its handler runs: count from the click as sent.
    times.push(Math.max(inPage, Date.now() - started));
  }
  return times;
}

it('large pictures: drop → visible and click latency against a board without them', { timeout: bound(1_800_000) }, async () => {
  const rows: string[] = [];
  // The smoke run drops one small picture: the path of a big one, quickly.
  const cases: [string, number, number][] = smoke
    ? [['400×400', 400, 400]]
    : [
        ['no picture', 0, 0],
        ['12000×12000', 12_000, 12_000],
        ['20000×4000', 20_000, 4_000],
      ];
  for (const [name, width, height] of cases) {
    const session = await seedSession(standinUrl);
    const host = await signedInHost(standinUrl, session, PAGES);
    hosts.push(host);
    const w = await browser.open(host, 'main', '/index.html');
    const { page } = w;
    await page.getByRole('button', { name: /新建画布|New canvas/ }).first().click({ timeout: bound(60_000) });
    await page.getByLabel(/画布名称|Canvas name/).fill(name);
    await page.getByRole('button', { name: /创建画布|Create canvas/ }).click();
    // The new canvas is the open one (a drop while the board changes canvases is lost).
    await page.locator('.sb-row[aria-current="true"]', { hasText: name }).waitFor({ timeout: bound(60_000) });
    await page.locator('.board-canvas').waitFor({ timeout: bound(60_000) });
    let visible = '-';
    if (width > 0) {
      const png = bandedPng(width, height);
      const started = Date.now();
      await dropFile(page, `${name}.png`, png, 'image/png');
      while (!(await pictureShown(page))) {
        if (Date.now() - started > VISIBLE_LIMIT_MS) break;
        await page.waitForTimeout(50);
      }
      const ms = Date.now() - started;
      visible = ms > VISIBLE_LIMIT_MS ? `> ${VISIBLE_LIMIT_MS / 1000} s` : `${(ms / 1000).toFixed(2)} s`;
    }
    const clicks = await clickLatencies(page);
    rows.push(`  ${name.padEnd(12)} drop → visible ${visible.padStart(9)}   click p50 ${median(clicks).toFixed(0).padStart(6)} ms   max ${Math.max(...clicks).toFixed(0).padStart(6)} ms`);
    console.log(rows.at(-1));
    await w.close();
  }
  console.log(`large pictures (${PAGES ?? 'this build'}; ${CLICKS} clicks each):\n${rows.join('\n')}`);
});
