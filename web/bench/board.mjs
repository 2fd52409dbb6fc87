// Board benchmark: pan bursts and a zoom sweep over 4,000 and 20,000 mixed items at 1440 × 960,
/* global window, requestAnimationFrame */
// driven through the page's window.__bench; frame intervals from requestAnimationFrame.
import { buildPage, launch, percentile, serve } from './support.mjs';
import { count, sizes } from './smoke.mjs';

const SIZES = sizes([4000, 20000]);

// Runs in the page: one step per animation frame, returning the frame intervals.
async function frames(steps) {
  const intervals = [];
  let last = performance.now();
  for (const step of steps) {
    await new Promise((resolve) =>
      requestAnimationFrame(() => {
        if (step[0] === 'pan') window.__bench.pan(step[1], step[2]);
        else window.__bench.zoom(step[1]);
        resolve();
      }),
    );
    // The frame that shows the step.
    await new Promise((resolve) => requestAnimationFrame(resolve));
    const now = performance.now();
    intervals.push(now - last);
    last = now;
  }
  return intervals;
}

function panSteps() {
  const steps = [];
  for (let burst = 0; burst < 4; burst++) {
    const [dx, dy] = [[-18, -6], [14, -10], [-8, 16], [20, 8]][burst];
    for (let i = 0; i < count(60, 2); i++) steps.push(['pan', dx, dy]);
  }
  return steps;
}

function zoomSteps() {
  const steps = [];
  const n = count(90, 3);
  for (let i = 1; i <= n; i++) steps.push(['zoom', Math.exp(Math.log(0.1) * (i / n))]);
  for (let i = n - 1; i >= 0; i--) steps.push(['zoom', Math.exp(Math.log(0.1) * (i / n))]);
  return steps;
}

function report(label, intervals) {
  // Each step waits for two animation frames; the interval per displayed frame is half of it.
  const perFrame = intervals.map((v) => v / 2);
  const p50 = percentile(perFrame, 50);
  const p95 = percentile(perFrame, 95);
  console.log(`  ${label}: p50 ${p50.toFixed(1)} ms (${(1000 / p50).toFixed(0)} fps), p95 ${p95.toFixed(1)} ms (${(1000 / p95).toFixed(0)} fps)`);
}

export async function run(scratch) {
  const dist = await buildPage(scratch, 'e2e/pages/board.html');
  const server = await serve(dist);
  const browser = await launch(scratch, { width: 1440, height: 960 });
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    console.log('board benchmark (1440 × 960, headless Chromium, software rendering; shared machine: figures are noisy)');
    for (const n of SIZES) {
      await page.goto(`${server.origin}/e2e/pages/board.html?mode=bench`);
      await page.waitForFunction(() => !!window.__bench);
      await page.evaluate((count) => window.__bench.setup(count), n);
      console.log(`${n} items`);
      await page.evaluate(() => window.__bench.zoom(1));
      console.log(`  mounted at zoom 1: ${JSON.stringify(await page.evaluate(() => window.__bench.info()))}`);
      report('pan', await page.evaluate(frames, panSteps()));
      report('zoom 1 → 0.1 → 1', await page.evaluate(frames, zoomSteps()));
      await page.evaluate(() => window.__bench.zoom(0.1));
      console.log(`  mounted at zoom 0.1: ${JSON.stringify(await page.evaluate(() => window.__bench.info()))}`);
      await page.evaluate(() => window.__bench.zoom(1));
      await page.evaluate(() => window.__bench.selectAll());
      console.log(`  mounted with all selected: ${JSON.stringify(await page.evaluate(() => window.__bench.info()))}`);
    }
  } finally {
    await browser.close();
    await server.close();
  }
}
