// A 50-canvas batch export (npm run bench -- manager-export): the canvas manager's `runBatch`
// exporting each canvas with `export_project` through the test host in Chromium, against the same
// 50 exports by kdcall in one process and in one process per canvas. Prints total and per-canvas
// times.
import { spawnSync } from 'node:child_process';
import { randomBytes, randomUUID } from 'node:crypto';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { launchBrowser, type TestBrowser } from '../harness/browser';
import { buildDir, testPagesDir } from '../harness/paths';
import { startTestHost, type TestHost } from '../harness/testHost';
import { bound } from '../harness/time';
import { count } from '../../bench/smoke.mjs';

const CANVASES = count(50, 2);
const ASSET_BYTES = 256 * 1024;
const kdcall = resolve(buildDir, 'bin/kdcall');

const at = '2026-01-01T00:00:00.000Z';
const assets = Array.from({ length: CANVASES }, () => ({ id: `${randomUUID()}.png`, bytes: randomBytes(ASSET_BYTES) }));
const canvases = assets.map((asset, index) => {
  const id = randomUUID();
  return {
    id,
    title: `Canvas ${index + 1}`,
    project: {
      id,
      name: `Canvas ${index + 1}`,
      createdAt: at,
      updatedAt: at,
      viewport: { x: 0, y: 0, zoom: 1 },
      items: [
        { id: randomUUID(), type: 'image', title: 'Picture', assetId: asset.id, x: 0, y: 0, width: 200, height: 100, createdAt: at },
        { id: randomUUID(), type: 'text', title: 'Note', text: 'Reference notes', x: 220, y: 0, width: 200, height: 100, createdAt: at },
      ],
    },
  };
});

async function prepare(data: string): Promise<void> {
  await mkdir(join(data, 'assets'), { recursive: true });
  for (const asset of assets) await writeFile(join(data, 'assets', asset.id), asset.bytes);
}

let browser: TestBrowser;
let host: TestHost;
let scratch: string;

beforeAll(async () => {
  scratch = await mkdtemp(join(tmpdir(), 'kd-bench-export-'));
  [browser, host] = await Promise.all([launchBrowser(), startTestHost({ pages: testPagesDir, prepare })]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
  await rm(scratch, { recursive: true, force: true });
});

function stats(values: number[]): string {
  const sorted = [...values].sort((a, b) => a - b);
  const pick = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${pick(0.5).toFixed(1)} ms, p95 ${pick(0.95).toFixed(1)} ms`;
}

function kdcallRun(data: string, calls: string[]): number {
  const started = performance.now();
  const run = spawnSync(kdcall, ['--data', data, ...calls], { encoding: 'utf8', maxBuffer: 1 << 24 });
  const ms = performance.now() - started;
  const lines = run.stdout.trim().split('\n');
  if (run.status !== 0 || lines.some((line) => line !== '{"ok":null}')) throw new Error(`kdcall failed: ${run.stderr}\n${run.stdout.slice(0, 400)}`);
  return ms;
}

it('exports 50 canvases one after another', async () => {
  const out = join(scratch, 'page');
  await mkdir(out, { recursive: true });
  const w = await browser.open(host, 'main', '/manager-bench.html');
  await w.page.waitForFunction(() => document.body.dataset.ready === 'true');
  const page = await w.page.evaluate(
    (input) => (window as unknown as { __runBench: (i: unknown) => Promise<{ totalMs: number; durations: number[]; result: { succeeded: number; failed: unknown[] } }> }).__runBench(input),
    { canvases, folder: out },
  );
  expect(page.result.failed).toEqual([]);
  expect(page.result.succeeded).toBe(CANVASES);

  // kdcall: the same exports in one process, and one process per canvas.
  const oneData = join(scratch, 'kdcall-one');
  await prepare(oneData);
  const oneOut = join(scratch, 'one');
  await mkdir(oneOut, { recursive: true });
  const calls: string[] = [];
  for (const canvas of canvases) calls.push('export_project', JSON.stringify({ project: canvas.project, path: join(oneOut, `${canvas.id}.kdawn`) }));
  const oneProcessMs = kdcallRun(oneData, calls);

  const eachData = join(scratch, 'kdcall-each');
  await prepare(eachData);
  const eachOut = join(scratch, 'each');
  await mkdir(eachOut, { recursive: true });
  const each: number[] = [];
  for (const canvas of canvases) {
    each.push(kdcallRun(eachData, ['export_project', JSON.stringify({ project: canvas.project, path: join(eachOut, `${canvas.id}.kdawn`) })]));
  }

  console.log(
    [
      `50-canvas batch export (${ASSET_BYTES / 1024} KiB image + a note per canvas):`,
      `  manager runBatch via the test host in Chromium: total ${page.totalMs.toFixed(0)} ms; per canvas ${stats(page.durations)}`,
      `  kdcall, one process, 50 calls: total ${oneProcessMs.toFixed(0)} ms (${(oneProcessMs / CANVASES).toFixed(1)} ms per canvas)`,
      `  kdcall, one process per canvas: total ${each.reduce((a, b) => a + b, 0).toFixed(0)} ms; per canvas ${stats(each)}`,
    ].join('\n'),
  );
}, bound(300_000));
