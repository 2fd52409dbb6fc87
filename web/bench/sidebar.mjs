/* global window */
// Sidebar benchmark: mounting the canvas sidebar with 500 and 2,000 canvases, moving a row with
// the keyboard and dragging one with pointer events over the long list, each timed to the painted
// frame (two animation frames after the change) in headless Chromium.
import { buildPage, launch, percentile, serve } from './support.mjs';
import { count, sizes } from './smoke.mjs';

const SIZES = sizes([500, 2000]);
const RUNS = count(12);

function summary(label, values) {
  const p50 = percentile(values, 50);
  const p95 = percentile(values, 95);
  console.log(`  ${label}: median ${p50.toFixed(1)} ms, p95 ${p95.toFixed(1)} ms (${values.length} runs)`);
}

export async function run(scratch) {
  const dist = await buildPage(scratch, 'e2e/pages/sidebar-bench.html');
  const server = await serve(dist);
  const browser = await launch(scratch, { width: 1440, height: 900 });
  try {
    const page = browser.pages()[0] ?? (await browser.newPage());
    console.log('sidebar benchmark (1440 × 900, headless Chromium, software rendering; shared machine: figures are noisy)');
    await page.goto(`${server.origin}/e2e/pages/sidebar-bench.html`);
    await page.waitForFunction(() => !!window.__bench);
    for (const n of SIZES) {
      console.log(`${n} canvases`);
      const mounts = [];
      for (let i = 0; i < RUNS; i++) mounts.push(await page.evaluate((count) => window.__bench.mount(count), n));
      summary('render (mount to painted frame)', mounts);
      const moves = [];
      for (let i = 0; i < RUNS; i++) moves.push(await page.evaluate(() => window.__bench.keyboardMove()));
      summary('reorder with Alt+ArrowDown (stored and painted)', moves);
      const perMove = [];
      const drops = [];
      for (let i = 0; i < RUNS; i++) {
        const result = await page.evaluate(() => window.__bench.drag(20));
        perMove.push(result.moves);
        drops.push(result.drop);
      }
      summary('drag, per pointer move (painted)', perMove);
      summary('drag, drop of the third row onto the first (stored and painted)', drops);
      console.log(`  first rows after the drags: ${JSON.stringify(await page.evaluate(() => window.__bench.order()))}`);
    }
  } finally {
    await browser.close();
    await server.close();
  }
}
