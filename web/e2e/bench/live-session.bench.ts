// Live session figures in Chromium (npm run bench -- live-session): two devices of one account,
// each a page of e2e/pages/live-two-pages.html over its own test host, on one live canvas of the
// stand-in. Edit-to-shown latency split into A's journal write, A's commit round trip and B's
// receive; draining 1,000 offline drafts; one remote change over 1,000 pending drafts; idle
// requests. Times come from the pages' own clocks (epoch milliseconds of one machine).
import { randomUUID } from 'node:crypto';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, expect, inject, it } from 'vitest';
import type { Canvas, Workspace } from '../../src/base/model/document';
import type { LiveMeasures, LivePage } from '../pages/live-two-pages';
import { launchBrowser, type BrowserWindow, type TestBrowser } from '../harness/browser';
import { seedSession, signedInHost, standinControl } from '../harness/cloudAccount';
import { testPagesDir } from '../harness/paths';
import type { TestHost } from '../harness/testHost';
import { bound } from '../harness/time';
import { count } from '../../bench/smoke.mjs';
import { waitFor } from '../harness/wait';

declare const window: { __live: LivePage };

let browser: TestBrowser;
let standin: string;
const hosts: TestHost[] = [];

beforeAll(async () => {
  standin = inject('standinUrl');
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await Promise.all(hosts.map((host) => host.stop()));
});

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const EDITS = count(200, 2);
const DRAFTS = count(1000, 5);
const IDLE_SECONDS = count(60, 1);
const drafts = DRAFTS.toLocaleString('en');
const measures = (page: Page): Promise<LiveMeasures> => page.evaluate(() => window.__live.measures);
const status = (page: Page): Promise<string> => page.evaluate(() => window.__live.status());

function until(what: string, probe: () => Promise<boolean>, limitMs = 60_000): Promise<true> {
  return waitFor(what, async () => ((await probe()) ? true : undefined), limitMs, 5);
}

async function open(host: TestHost, canvasId: string, revision: string): Promise<BrowserWindow> {
  const w = await browser.open(host, 'main', '/live-two-pages.html');
  await w.page.waitForFunction(() => document.getElementById('status')?.textContent === 'ready');
  const opened = await w.page.evaluate(([id, rev]) => window.__live.openLive(id, rev), [canvasId, revision] as const);
  if (!('ok' in opened)) throw new Error(`opening failed: ${opened.error}`);
  return w;
}

async function setup(): Promise<{ a: Page; b: Page }> {
  const email = `bench-${randomUUID()}@example.test`;
  const sessions = [await seedSession(standin, email), await seedSession(standin, email)];
  const made = await Promise.all(sessions.map((session) => signedInHost(standin, session, testPagesDir)));
  hosts.push(...made);
  const canvasId = randomUUID();
  const at = '2026-01-01T00:00:00.000Z';
  const project: Canvas = {
    id: canvasId,
    name: 'Bench',
    createdAt: at,
    updatedAt: at,
    viewport: { x: 0, y: 0, zoom: 1 },
    items: ['a', 'b', 'c'].map((id, n) => ({ id, type: 'shape', shape: 'rectangle', title: `t-${id}`, x: n * 200, y: 0, width: 100, height: 80, createdAt: at })),
  };
  const seeded = await standinControl<{ revision: string }>(standin, 'canvases', { email, canvasId, project });
  const a = await open(made[0], canvasId, seeded.revision);
  const b = await open(made[1], canvasId, seeded.revision);
  await until('both "synced"', async () => (await status(a.page)) === 'synced' && (await status(b.page)) === 'synced');
  return { a: a.page, b: b.page };
}

/** Store changes of the active canvas in the page: the first item retitled, or item 1 moved. */
function edit(page: Page, kind: 'title' | 'move', values: (string | number)[]): Promise<void> {
  return page.evaluate(
    ([how, list]) => {
      for (const value of list) {
        window.__live.store.change((ws: Workspace) => ({
          ...ws,
          projects: ws.projects.map((canvas) =>
            canvas.id !== ws.activeProjectId
              ? canvas
              : { ...canvas, items: canvas.items.map((item, n) => (how === 'title' && n === 0 ? { ...item, title: String(value) } : how === 'move' && n === 1 ? { ...item, x: Number(value) } : item)) },
          ),
        }));
      }
    },
    [kind, values] as const,
  );
}

function stats(values: number[]): string {
  const sorted = [...values].sort((x, y) => x - y);
  const q = (p: number) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
  return `p50 ${q(0.5).toFixed(1)} ms, p95 ${q(0.95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
}

async function latency(a: Page, b: Page, label: string, spacing: () => number, settleMs: number): Promise<string[]> {
  const total: number[] = [];
  const journal: number[] = [];
  const commit: number[] = [];
  const receive: number[] = [];
  for (let n = 0; n < EDITS; n += 1) {
    await sleep(spacing());
    const title = `${label}${n}`;
    const editsBefore = (await measures(a)).edits.length;
    await edit(a, 'title', [title]);
    await until(`B showing ${title}`, async () => (await b.evaluate((t) => t in window.__live.measures.seen, title)) && (await status(a)) === 'synced');
    const ma = await measures(a);
    const shownAt = await b.evaluate((t) => window.__live.measures.seen[t], title);
    const { start, durable } = ma.edits[editsBefore];
    const sent = ma.commits.filter((c) => c.sent >= start);
    const first = sent[0];
    total.push(shownAt - start);
    journal.push(durable - start);
    if (first) {
      commit.push(first.answered - first.sent);
      receive.push(shownAt - first.answered);
    }
    await sleep(settleMs);
  }
  return [
    `  total ${stats(total)}`,
    `  A journal write ${stats(journal)}`,
    `  A commit round trip ${stats(commit)}`,
    `  B receive (after A's commit reply) ${stats(receive)}`,
  ];
}

async function remoteOverPending(a: Page, b: Page): Promise<string[]> {
  await a.evaluate(() => {
    window.__live.measures.refuseCommits = true;
  });
  const before = (await measures(a)).edits.length;
  await edit(a, 'move', Array.from({ length: DRAFTS }, (_, n) => 1000 + n));
  await until(`A's ${drafts} drafts durable`, async () => (await measures(a)).edits.length >= before + DRAFTS, 300_000);
  await sleep(200);
  const start = await b.evaluate(() => {
    const at = performance.timeOrigin + performance.now();
    window.__live.store.change((ws: Workspace) => ({ ...ws, projects: ws.projects.map((canvas) => (canvas.id === ws.activeProjectId ? { ...canvas, name: 'Remote' } : canvas)) }));
    return at;
  });
  await until('A showing the remote name', async () => a.evaluate(() => 'name:Remote' in window.__live.measures.seen), 120_000);
  const shownAt = await a.evaluate(() => window.__live.measures.seen['name:Remote']);
  await a.evaluate(() => {
    window.__live.measures.refuseCommits = false;
  });
  await until('A "synced" again', async () => (await status(a)) === 'synced', 300_000);
  return [`  ${(shownAt - start).toFixed(1)} ms from B's edit until A shows it over ${drafts} pending drafts (A's commits refused as 500s, so A receives on its retry timer)`];
}

async function drain(a: Page): Promise<string[]> {
  await a.evaluate(() => window.__live.setOnline(false));
  const before = (await measures(a)).edits.length;
  await edit(a, 'title', Array.from({ length: DRAFTS }, (_, n) => `d${n}`));
  await until(`${drafts} offline drafts durable`, async () => (await measures(a)).edits.length >= before + DRAFTS, 300_000);
  await until('A "offline"', async () => (await status(a)) === 'offline');
  const m0 = await measures(a);
  const start = await a.evaluate(() => {
    const at = performance.timeOrigin + performance.now();
    window.__live.setOnline(true);
    return at;
  });
  await until('A "synced" after draining', async () => (await status(a)) === 'synced', 600_000);
  const end = await a.evaluate(() => performance.timeOrigin + performance.now());
  const m1 = await measures(a);
  const ms = end - start;
  return [
    `  total ${ms.toFixed(0)} ms, ${(ms / DRAFTS).toFixed(2)} ms per draft (status polled every 5 ms)`,
    `  ${((m1.requests - m0.requests) / DRAFTS).toFixed(2)} requests and ${((m1.journalWrites - m0.journalWrites) / DRAFTS).toFixed(2)} journal writes per draft`,
  ];
}

async function idle(a: Page, b: Page, seconds: number): Promise<string[]> {
  const [ra, rb] = [(await measures(a)).requests, (await measures(b)).requests];
  await sleep(seconds * 1000);
  const [ea, eb] = [(await measures(a)).requests, (await measures(b)).requests];
  const perMinute = (n: number) => ((n / seconds) * 60).toFixed(1);
  return [`  A ${perMinute(ea - ra)}, B ${perMinute(eb - rb)} requests per minute over ${seconds} s (the stand-in's idle wait: 20 s)`];
}

it('live session in Chromium', async () => {
  const { a, b } = await setup();
  const lines = ['live session (Chromium, two test hosts on the stand-in, 127.0.0.1; shared machine, figures noisy):'];
  lines.push(`(a) edit to shown, ${EDITS} edits, B's long poll parked at the stand-in:`, ...(await latency(a, b, 'p', () => 0, 150)));
  lines.push(`(b) edit to shown, ${EDITS} edits at random 0-300 ms spacing (re-arm included):`, ...(await latency(a, b, 'r', () => Math.random() * 300, 0)));
  lines.push('idle:', ...(await idle(a, b, IDLE_SECONDS)));
  lines.push(`one remote change over ${drafts} pending drafts:`, ...(await remoteOverPending(a, b)));
  lines.push(`draining ${drafts} offline drafts:`, ...(await drain(a)));
  console.log(lines.join('\n'));
  expect(lines.length).toBeGreaterThan(5);
}, bound(1_800_000));
