// Start-up of the main window with a large canvas (npm run bench -- mainview-start): a signed-in
// account whose only cloud canvas holds 4,000 notes, laid out so that the whole canvas is in view.
// Each run loads the main page afresh (stored session, the canvas opened from the account) and
// measures, from the start of the navigation, the first frame with a board item in the page and the
// first paint after the board holds every item it shows. Prints the median and the spread, beside
// the same start-up with a canvas of one note.
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, expect, inject, it } from 'vitest';
import { launchBrowser, type TestBrowser } from '../harness/browser';
import { startTestHost, type TestHost } from '../harness/testHost';
import { waitFor } from '../harness/wait';
import { bound } from '../harness/time';
import { count } from '../../bench/smoke.mjs';

const ITEMS = count(4_000, 40);
const COLUMNS = 80;
const RUNS = count(5);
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

async function control(path: string, body: unknown): Promise<void> {
  const reply = await fetch(`${standinUrl}/__standin/${path}`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body), signal: AbortSignal.timeout(bound(30_000)) });
  if (!reply.ok) throw new Error(`stand-in ${path}: ${reply.status} ${await reply.text()}`);
}

/** 4,000 notes in a grid of 80 columns; at zoom 0.1 the board shows all of them. */
function largeCanvas(canvasId: string) {
  const at = '2026-01-01T00:00:00.000Z';
  const items = Array.from({ length: ITEMS }, (_, n) => ({
    id: randomUUID(),
    type: 'text',
    title: `Note ${n + 1}`,
    content: `Note ${n + 1}`,
    x: (n % COLUMNS) * 150,
    y: Math.floor(n / COLUMNS) * 160,
    width: 120,
    height: 120,
    createdAt: at,
  }));
  return { id: canvasId, name: 'Four thousand notes', createdAt: at, updatedAt: at, viewport: { x: 20, y: 20, zoom: 0.1 }, items };
}

// Installed before the page's own scripts on every load: watches each animation frame for the
// board's items. `kd-bench-target` (local storage) is the item count of a fully drawn board.
const frameWatch = `(() => {
  const marks = { firstItem: null, full: null, paint: null, count: 0 };
  Object.defineProperty(window, '__kdStart', { value: marks });
  const target = Number(localStorage.getItem('kd-bench-target') || '${ITEMS}');
  const tick = () => {
    const count = document.querySelectorAll('.board-item').length;
    if (count > 0 && marks.firstItem === null) marks.firstItem = performance.now();
    if (count >= target) {
      marks.full = performance.now();
      marks.count = count;
      requestAnimationFrame(() => { marks.paint = performance.now(); });
      return;
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
})();`;

interface Marks {
  firstItem: number | null;
  full: number | null;
  paint: number | null;
  count: number;
}

function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

/**
 * A new account holding the one canvas, signed in on a test host of its own; RUNS fresh loads of
 * the main page after one that is not counted.
 */
async function startupTimes(project: ReturnType<typeof largeCanvas>): Promise<{ shown: number; firstItems: number[]; paints: number[]; missed: number }> {
  const host = await startTestHost({ args: ['--cloud', standinUrl] });
  hosts.push(host);
  const email = `bench-${randomUUID()}@example.test`;
  await control('accounts', { email });
  await control('canvases', { email, canvasId: project.id, project, assets: [] });

  const language = JSON.stringify(JSON.stringify({ language: 'en', autoCheckUpdates: false }));
  const w = await browser.open(host, 'main', '/index.html', { initScript: `localStorage.setItem('orvel-preferences-v1', ${language});\n${frameWatch}` });
  const { page } = w;
  await page.getByRole('button', { name: 'Sign in or sign up' }).click();
  const address = await waitFor('the sign-in address', async () => (await host.state()).opened.find((url) => url.includes('/auth?desktop=')));
  const approval = await browser.browser.newContext();
  try {
    const signIn = await approval.newPage();
    await signIn.goto(address, { waitUntil: 'load' });
    await signIn.fill('input[name="email"]', email);
    await signIn.click('button[type="submit"]');
  } finally {
    await approval.close().catch(() => undefined);
  }
  await page.locator('.sb-row[aria-current="true"]', { hasText: project.name }).waitFor({ timeout: bound(120_000) });
  await page.locator('.sb-save[data-status="saved"]').waitFor({ timeout: bound(120_000) });
  // What a fully drawn board shows: the item count once the canvas is open.
  const shown = await waitFor('the board drawn', async () => {
    const count = await page.locator('.board-item').count();
    return count > 0 ? count : undefined;
  }, 120_000);
  await page.evaluate((count) => localStorage.setItem('kd-bench-target', String(count)), shown);

  const firstItems: number[] = [];
  const paints: number[] = [];
  let missed = 0;
  for (let run = 0; paints.length < RUNS; run += 1) {
    await page.reload({ waitUntil: 'commit' });
    // A load that ends without the canvas open (the empty-canvases screen) is counted, not timed.
    const outcome = await waitFor('the board painted, or the canvases screen without it', () =>
      page.evaluate(() => {
        if ((window as unknown as { __kdStart: Marks }).__kdStart.paint !== null) return 'painted';
        return document.querySelector('.main-view[data-screen="empty"]') !== null ? 'empty' : undefined;
      }), 180_000, 100);
    if (outcome === 'empty') {
      // The screen may still move on to the canvas; a load that shows it within 20 s is timed.
      const late = await waitFor('the board painted late', () => page.evaluate(() => ((window as unknown as { __kdStart: Marks }).__kdStart.paint !== null ? true : undefined)), 20_000, 100).catch(() => false);
      if (!late) {
        missed += 1;
        if (missed > RUNS) throw new Error(`the canvas did not open in ${missed} loads`);
        continue;
      }
    }
    const marks = await page.evaluate(() => (window as unknown as { __kdStart: Marks }).__kdStart);
    expect(marks.count).toBeGreaterThanOrEqual(shown);
    // The first load after the sign-in fills caches; it is not counted.
    if (run === 0) continue;
    firstItems.push(marks.firstItem as number);
    paints.push(marks.paint as number);
  }
  await w.close();
  return { shown, firstItems, paints, missed };
}

it('loads the main page and paints a canvas of 4,000 items', async () => {
  const full = await startupTimes(largeCanvas(randomUUID()));
  expect(full.shown).toBe(ITEMS);
  // The same start-up with one note: what the start costs without the items.
  const one = largeCanvas(randomUUID());
  const base = await startupTimes({ ...one, name: 'One note', items: one.items.slice(0, 1) });

  const list = (values: number[]) => values.map((v) => v.toFixed(0)).join(', ');
  console.log(
    [
      `Main page start-up, signed in, ${RUNS} loads each, ms from navigation start:`,
      `  canvas of ${ITEMS} items (${full.shown} in the DOM once drawn):`,
      `    first board item in the page: median ${median(full.firstItems).toFixed(0)} (${list(full.firstItems)})`,
      `    first paint with every item:  median ${median(full.paints).toFixed(0)} (${list(full.paints)})`,
      `    loads that ended without the canvas open (not timed): ${full.missed}`,
      `  canvas of 1 item, for comparison:`,
      `    first paint with the item:    median ${median(base.paints).toFixed(0)} (${list(base.paints)}); loads without the canvas open: ${base.missed}`,
    ].join('\n'),
  );
}, bound(900_000));
