#!/usr/bin/env node
// The side-by-side board benchmark in two engines: the project's board bench page (the grid of the
// peers' benchmark, web/e2e/pages/board.html?mode=bench&scene=grid) and, given a built copy of the
// peers' benchmark folder, its baseline page and the two peer boards, each measured in headless
// Chromium (playwright-core, as the peers' runner drives it) and in WebKitGTK (board_webkit_page:
// a bare WebKitGTK window with the program's own web view settings, under the X display it is given).
// One driver (board_page_driver.js) runs in the page in both engines with the peers' runner's steps:
// N items set up, a pan of 120 frames (20 px a frame) and a zoom sweep of 120 frames (1 → 0.1 → 1),
// each after the frames have settled. Prints one table of both engines; --out keeps every interval.
//
//   node bench/board_side_by_side.mjs --build BUILD_DIR [--anchors COPY] [--n 4000,20000] [--rounds 1]
//        [--engines chromium,webkit] [--targets baseline,tldraw,excalidraw,kelpdawn] [--frames 120]
//        [--out FILE.json] [--smoke] [--pages DIR] [--webkit-layers auto|yes|no]
//   node bench/board_side_by_side.mjs --table FILE.json        (reprints an earlier run's table)
//
// COPY is a built copy of the peers' folder (its dist/ made by its own `npx vite build`); without it
// only the project's page runs. --smoke (or KD_BENCH_SMOKE=1): the smallest size, one round, 30 frames a phase. --pages:
// another build of the test pages (default web/e2e/dist), to compare builds; --webkit-layers: the
// WebKitGTK pages shown as the program chooses (auto), or with or without compositing layers.
// Rounds run every target and size once per engine, in turn; a cell's figures pool its rounds.
import { spawn } from 'node:child_process';
import { createReadStream, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const DRIVER = join(REPO, 'bench/board_page_driver.js');
const VIEWPORT = { width: 1440, height: 960 };
const VSYNC = 1000 / 60;
// Intervals jitter around multiples of the 16.7 ms frame: a frame meets 16.7 ms within 1.5 vsyncs
// (< 25 ms) and 33 ms within 2.5 vsyncs (< 41.7 ms), as the peers' runner counts them.
const MEETS_16 = 1.5 * VSYNC;
const MEETS_33 = 2.5 * VSYNC;
const PEERS = ['baseline', 'tldraw', 'excalidraw'];

function parseArgs(argv) {
  const a = {
    build: join(REPO, 'build'),
    anchors: null,
    n: [4000, 20000],
    rounds: 1,
    frames: 120,
    step: 20,
    zoomMin: 0.1,
    engines: ['chromium', 'webkit'],
    targets: null,
    out: null,
    table: null,
    smoke: process.env.KD_BENCH_SMOKE === '1',
    limit: 900,
    pages: join(REPO, 'web/e2e/dist'),
    webkitLayers: 'auto',
  };
  for (let i = 0; i < argv.length; i++) {
    const key = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${key} needs a value`);
      return argv[++i];
    };
    if (key === '--build') a.build = resolve(value());
    else if (key === '--anchors') a.anchors = resolve(value());
    else if (key === '--n') a.n = value().split(',').map(Number);
    else if (key === '--rounds') a.rounds = Number(value());
    else if (key === '--frames') a.frames = Number(value());
    else if (key === '--step') a.step = Number(value());
    else if (key === '--zoom-min') a.zoomMin = Number(value());
    else if (key === '--engines') a.engines = value().split(',');
    else if (key === '--targets') a.targets = value().split(',');
    else if (key === '--out') a.out = resolve(value());
    else if (key === '--table') a.table = resolve(value());
    else if (key === '--limit') a.limit = Number(value());
    else if (key === '--pages') a.pages = resolve(value());
    else if (key === '--webkit-layers') a.webkitLayers = value();
    else if (key === '--smoke') a.smoke = true;
    else throw new Error(`unknown argument ${key}`);
  }
  if (a.smoke) {
    a.n = [Math.min(...a.n)];
    a.rounds = 1;
    a.frames = 30;
  }
  if (a.n.some((n) => !Number.isInteger(n) || n <= 0)) throw new Error('--n takes whole numbers above 0');
  if (!(a.rounds >= 1) || !(a.frames >= 2) || a.frames % 2 !== 0) throw new Error('--rounds ≥ 1 and an even --frames ≥ 2');
  for (const engine of a.engines) if (!['chromium', 'webkit'].includes(engine)) throw new Error(`unknown engine ${engine}`);
  if (!['auto', 'yes', 'no'].includes(a.webkitLayers)) throw new Error('--webkit-layers takes auto, yes or no');
  return a;
}

// ---- pages -----------------------------------------------------------------------------------------

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.json': 'application/json', '.svg': 'image/svg+xml', '.png': 'image/png', '.woff2': 'font/woff2',
  '.woff': 'font/woff', '.ttf': 'font/ttf', '.wasm': 'application/wasm',
};

/** A static server of one folder on 127.0.0.1 (a free port). */
async function serve(root) {
  const server = createServer((request, response) => {
    let path = decodeURIComponent(new URL(request.url, 'http://x').pathname);
    if (path.endsWith('/')) path += 'index.html';
    const file = join(root, normalize(path).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end('not found');
      return;
    }
    response.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': 'no-store' });
    createReadStream(file).pipe(response);
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((done) => server.close(done)) };
}

// ---- engines ---------------------------------------------------------------------------------------

function driveParams(a, n) {
  return { hook: '__bench', n, frames: a.frames, step: a.step, zoomMin: a.zoomMin, settleTimeout: 60000 };
}

async function chromiumEngine() {
  const require = createRequire(join(REPO, 'web/package.json'));
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1', '--disable-background-timer-throttling',
      '--disable-renderer-backgrounding', '--disable-backgrounding-occluded-windows'],
  });
  const driver = readFileSync(DRIVER, 'utf8');
  return {
    version: `chromium ${browser.version()}`,
    async run(url, params, limit) {
      const context = await browser.newContext({ viewport: VIEWPORT, deviceScaleFactor: 1 });
      const errors = [];
      try {
        const page = await context.newPage();
        page.on('pageerror', (e) => errors.push(String(e).slice(0, 300)));
        await page.addInitScript(driver);
        await page.goto(url, { waitUntil: 'load', timeout: 120000 });
        // The limit's timer is cleared with the run: left pending, it would hold the runner open after its table.
        let timer;
        const record = await Promise.race([
          page.evaluate((p) => window.__kdBoardDrive(p), params),
          new Promise((_, fail) => {
            timer = setTimeout(() => fail(new Error('no result within the limit')), limit * 1000);
          }),
        ]).finally(() => clearTimeout(timer));
        return { ...record, pageErrors: errors.slice(0, 10) };
      } catch (error) {
        return { error: String(error?.message ?? error).slice(0, 300), pageErrors: errors.slice(0, 10) };
      } finally {
        await context.close();
      }
    },
    close: () => browser.close(),
  };
}

function webkitEngine(build, layers) {
  const program = join(build, 'bin/board_webkit_page');
  if (!existsSync(program)) throw new Error(`build ${program} first (cmake --build ${build} --target board_webkit_page)`);
  if (!process.env.DISPLAY) throw new Error('WebKitGTK needs an X display (bench/bench_board_side_by_side.sh starts Xvfb)');
  return {
    version: `webkitgtk (board_webkit_page, layers ${layers})`,
    run(url, params, limit) {
      const argv = ['--url', url, '--script', DRIVER, '--run', `window.__kdBoardDrive(${JSON.stringify(params)})`,
        '--width', String(VIEWPORT.width), '--height', String(VIEWPORT.height), '--limit', String(limit), '--layers', layers];
      return new Promise((done) => {
        const child = spawn(program, argv, { env: { ...process.env, NO_AT_BRIDGE: '1' }, stdio: ['ignore', 'pipe', 'pipe'] });
        let out = '';
        let err = '';
        child.stdout.on('data', (chunk) => (out += chunk));
        child.stderr.on('data', (chunk) => (err += chunk));
        child.on('close', (code) => {
          const line = out.trim().split('\n').pop() ?? '';
          try {
            if (code === 0) return done(JSON.parse(line));
          } catch {
            // reported below
          }
          done({ error: `board_webkit_page ended with ${code}: ${err.trim().split('\n').slice(-3).join(' | ').slice(0, 300)}` });
        });
      });
    },
    close: async () => undefined,
  };
}

// ---- figures ---------------------------------------------------------------------------------------

const rank = (sorted, p) => (sorted.length ? sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))] : NaN);

export function stats(values) {
  const sorted = [...values].sort((x, y) => x - y);
  const n = sorted.length || 1;
  return {
    count: sorted.length,
    p50: rank(sorted, 0.5),
    p95: rank(sorted, 0.95),
    max: sorted[sorted.length - 1] ?? NaN,
    meets16: sorted.filter((x) => x < MEETS_16).length / n,
    meets33: sorted.filter((x) => x < MEETS_33).length / n,
    over33: sorted.filter((x) => x >= MEETS_33).length,
  };
}

const f1 = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
const pc = (x) => (Number.isFinite(x) ? `${Math.round(x * 100)}%` : '-');

function columns(rows) {
  const widths = rows[0].map((_, i) => Math.max(...rows.map((r) => String(r[i] ?? '').length)));
  return rows
    .map((r, j) => {
      const line = r.map((c, i) => String(c ?? '').padStart(widths[i])).join('  ');
      return j === 0 ? `${line}\n${widths.map((w) => '-'.repeat(w)).join('  ')}` : line;
    })
    .join('\n');
}

/** The table of a run: one row per engine, target, size and phase, its rounds pooled. */
export function table(result) {
  const cells = new Map();
  for (const run of result.runs) {
    const key = `${run.engine}\u0000${run.target}\u0000${run.n}`;
    if (!cells.has(key)) cells.set(key, { engine: run.engine, target: run.target, n: run.n, runs: [] });
    cells.get(key).runs.push(run);
  }
  const rows = [['engine', 'target', 'N', 'phase', 'p50 ms', 'p95 ms', 'max ms', '<=16.7', '<=33', '>33 (n)', 'call p50', 'canvas ops/fr', 'DOM', 'rounds']];
  const setupRows = [['engine', 'target', 'N', 'create ms', 'first frame ms', 'settled ms', 'DOM after setup', 'cpu calib ms']];
  for (const cell of cells.values()) {
    const good = cell.runs.filter((r) => !r.error);
    for (const bad of cell.runs.filter((r) => r.error)) rows.push([cell.engine, cell.target, cell.n, 'ERROR', bad.error.slice(0, 80)]);
    if (!good.length) continue;
    const median = (values) => rank([...values].sort((x, y) => x - y), 0.5);
    setupRows.push([
      cell.engine, cell.target, cell.n,
      f1(median(good.map((r) => r.setup.createMs))),
      f1(median(good.map((r) => r.setup.firstPaintMs))),
      f1(median(good.map((r) => r.setup.settleMs))) + (good.some((r) => r.setup.settleTimedOut) ? ' (timeout)' : ''),
      good[good.length - 1].domAfterSetup,
      good.map((r) => r.cpuCalibMs).join('/'),
    ]);
    for (const phase of ['pan', 'zoom']) {
      const s = stats(good.flatMap((r) => r.phases[phase].intervals));
      const calls = stats(good.flatMap((r) => r.phases[phase].calls));
      const ops = good.reduce((sum, r) => sum + r.phases[phase].canvasOps, 0);
      rows.push([cell.engine, cell.target, cell.n, phase, f1(s.p50), f1(s.p95), f1(s.max), pc(s.meets16), pc(s.meets33), s.over33,
        f1(calls.p50), s.count ? f1(ops / s.count) : '-', good[good.length - 1].phases[phase].dom, good.length]);
    }
  }
  return (
    `Frame intervals (requestAnimationFrame deltas, ${result.meta.frames} frames a phase and round; <=16.7 / <=33: share under ` +
    '1.5 / 2.5 vsyncs; >33: count at or over 41.7 ms)\n' +
    `${columns(rows)}\n\nSet-up (median of the rounds)\n${columns(setupRows)}\n`
  );
}

// ---- main ------------------------------------------------------------------------------------------

async function main() {
  const a = parseArgs(process.argv.slice(2));
  if (a.table) {
    process.stdout.write(table(JSON.parse(readFileSync(a.table, 'utf8'))));
    return;
  }
  const kdPages = a.pages;
  if (!existsSync(join(kdPages, 'board.html'))) throw new Error('build the test pages first (cd web && npx vite build --config e2e/vite.config.ts)');
  let peers = [];
  if (a.anchors) {
    if (!existsSync(join(a.anchors, 'dist/baseline.html'))) throw new Error(`${a.anchors} has no dist/: build the copy first (npm ci && npx vite build there)`);
    peers = PEERS;
  }
  const targets = (a.targets ?? [...peers, 'kelpdawn']).filter((t) => t === 'kelpdawn' || peers.includes(t));
  const servers = { kd: await serve(kdPages), peers: a.anchors ? await serve(join(a.anchors, 'dist')) : null };
  const urlOf = (target) =>
    target === 'kelpdawn' ? `${servers.kd.origin}/board.html?mode=bench&scene=grid` : `${servers.peers.origin}/${target}.html`;
  const engines = {};
  const result = { meta: { date: new Date().toISOString(), viewport: VIEWPORT, frames: a.frames, step: a.step, zoomMin: a.zoomMin, rounds: a.rounds, engines: {} }, runs: [] };
  try {
    for (const name of a.engines) {
      engines[name] = name === 'chromium' ? await chromiumEngine() : webkitEngine(a.build, a.webkitLayers);
      result.meta.engines[name] = engines[name].version;
    }
    for (let round = 1; round <= a.rounds; round++) {
      // Engines take turns within a round, so a change of the machine's load falls on both.
      for (const target of targets) {
        for (const n of a.n) {
          for (const name of round % 2 ? a.engines : [...a.engines].reverse()) {
            process.stderr.write(`[round ${round}] ${name} ${target} N=${n} ... `);
            const record = await engines[name].run(urlOf(target), driveParams(a, n), a.limit);
            const run = { engine: name, target, n, round, ...record };
            if (run.error) process.stderr.write(`ERROR ${run.error}\n`);
            else {
              const pan = stats(run.phases.pan.intervals);
              const zoom = stats(run.phases.zoom.intervals);
              process.stderr.write(`pan p50 ${f1(pan.p50)} (${pc(pan.meets16)} / ${pc(pan.meets33)}), zoom p50 ${f1(zoom.p50)} (${pc(zoom.meets16)} / ${pc(zoom.meets33)})\n`);
            }
            result.runs.push(run);
          }
        }
      }
    }
  } finally {
    for (const engine of Object.values(engines)) await engine.close();
    await servers.kd.close();
    await servers.peers?.close();
  }
  if (a.out) {
    mkdirSync(dirname(a.out), { recursive: true });
    writeFileSync(a.out, JSON.stringify(result));
  }
  process.stdout.write(table(result));
  if (result.runs.some((run) => run.error)) process.exitCode = 1;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((error) => {
    console.error(error instanceof Error ? error.message : error);
    process.exit(1);
  });
}
