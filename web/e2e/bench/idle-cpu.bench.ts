// Idle CPU of the main window in Chromium (npm run bench -- idle-cpu): the page's renderer process
// left alone for IDLE_SECONDS on the sign-in page, on an empty canvas and on a canvas of 4,000
// items (notes, shapes and pen strokes), after the page has settled. Prints each as a share of one
// core, beside the GPU process. KD_BENCH_PAGES names another built interface to measure (another
// revision, the same benchmark).
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, inject, it } from 'vitest';
import { launchBrowser, type BrowserWindow, type TestBrowser } from '../harness/browser';
import { seedSession, signedInHost, standinControl } from '../harness/cloudAccount';
import { startTestHost, type TestHost } from '../harness/testHost';
import { bound } from '../harness/time';
import { count, sizes } from '../../bench/smoke.mjs';

const IDLE_SECONDS = count(Number(process.env.KD_IDLE_SECONDS ?? 20), 1);
const SETTLE_MS = count(5_000, 500);
const PAGES = process.env.KD_BENCH_PAGES || undefined;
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

/** Items on a grid: notes, rectangles, ellipses and pen strokes in turn. */
function canvasOf(count: number) {
  const at = '2026-01-01T00:00:00.000Z';
  const columns = Math.ceil(Math.sqrt(count * 1.5));
  const items = Array.from({ length: count }, (_, n) => {
    const base = { id: randomUUID(), title: `Item ${n + 1}`, x: (n % columns) * 180, y: Math.floor(n / columns) * 130, width: 140, height: 90, createdAt: at };
    switch (n % 4) {
      case 0:
        return { ...base, type: 'text', content: `Note ${n + 1}\n☐ to do\n☑ done` };
      case 1:
        return { ...base, type: 'shape', shape: 'rectangle' };
      case 2:
        return { ...base, type: 'shape', shape: 'ellipse' };
      default:
        return { ...base, type: 'shape', shape: 'path', points: [0, 0.5, 0.25, 0.1, 0.5, 0.9, 0.75, 0.2, 1, 0.6] };
    }
  });
  return { id: randomUUID(), name: `${count} items`, createdAt: at, updatedAt: at, viewport: { x: 20, y: 20, zoom: 1 }, items };
}

/** CPU seconds so far of the browser's processes of one type ("renderer", "GPU"). */
async function cpuSeconds(type: string): Promise<number> {
  const cdp = await browser.browser.newBrowserCDPSession();
  try {
    const info = (await cdp.send('SystemInfo.getProcessInfo')) as { processInfo: { type: string; cpuTime: number }[] };
    return info.processInfo.filter((p) => p.type === type).reduce((sum, p) => sum + p.cpuTime, 0);
  } finally {
    await cdp.detach();
  }
}

/** The share of one core the page's processes used while nobody touched it. */
async function idle(w: BrowserWindow): Promise<{ renderer: number; gpu: number }> {
  await w.page.waitForTimeout(SETTLE_MS);
  const before = { renderer: await cpuSeconds('renderer'), gpu: await cpuSeconds('GPU') };
  await w.page.waitForTimeout(IDLE_SECONDS * 1000);
  const after = { renderer: await cpuSeconds('renderer'), gpu: await cpuSeconds('GPU') };
  return { renderer: (after.renderer - before.renderer) / IDLE_SECONDS, gpu: (after.gpu - before.gpu) / IDLE_SECONDS };
}

const percent = (share: number) => `${(share * 100).toFixed(1)} %`;

it('idle CPU: sign-in page, empty canvas, 4,000 items', { timeout: bound(600_000) }, async () => {
  const results: [string, { renderer: number; gpu: number }][] = [];

  const signedOut = await startTestHost({ pages: PAGES, args: ['--cloud', standinUrl] });
  hosts.push(signedOut);
  const signIn = await browser.open(signedOut, 'main', '/index.html');
  await signIn.page.locator('.sign-in-page').waitFor({ timeout: bound(60_000) });
  results.push(['sign-in page', await idle(signIn)]);
  await signIn.close();

  for (const items of sizes([0, 4_000])) {
    const session = await seedSession(standinUrl);
    const canvas = canvasOf(items);
    await standinControl(standinUrl, 'canvases', { email: session.email, canvasId: canvas.id, project: canvas, assets: [] });
    const host = await signedInHost(standinUrl, session, PAGES);
    hosts.push(host);
    const w = await browser.open(host, 'main', '/index.html');
    await w.page.locator('.sb-row', { hasText: canvas.name }).click({ timeout: bound(60_000) });
    await w.page.locator('.board-canvas').waitFor({ timeout: bound(60_000) });
    if (items > 0) await w.page.locator('.board-item').first().waitFor({ timeout: bound(60_000) });
    results.push([items === 0 ? 'empty canvas' : `${items} items`, await idle(w)]);
    if (w.errors.length) console.log(`  (page errors on ${canvas.name}: ${w.errors.map(String).join(' / ').slice(0, 400)})`);
    await w.close();
  }

  console.log(`idle CPU (${PAGES ?? 'this build'}) over ${IDLE_SECONDS} s after ${SETTLE_MS / 1000} s of rest (share of one core):`);
  for (const [name, share] of results) console.log(`  ${name.padEnd(14)} renderer ${percent(share.renderer).padStart(8)}   GPU ${percent(share.gpu).padStart(8)}`);
});
