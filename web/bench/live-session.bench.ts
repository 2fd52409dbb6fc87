// @vitest-environment node
// Live session figures in Node against the stand-in (fake-indexeddb as each device's database):
// edit-to-shown latency between two devices, split into A's journal write, A's commit round trip
// and B's receive; draining 1,000 offline drafts; one remote change over 1,000 pending drafts; idle
// requests. Printed as a table; the timed bench itself is only the carrier.
import { randomUUID } from 'node:crypto';
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, beforeAll, bench, describe } from 'vitest';
import { count, once } from './smoke.mjs';
import type { Canvas } from '../src/base/model/document';
import type { CloudRequest } from '../src/services/live/cloudPort';
import { LiveJournal } from '../src/services/live/journal';
import { createLiveApi } from '../src/services/live/protocol';
import { LiveSession, type LiveStatus } from '../src/services/live/session';
import { startStandin, testContext, type StandinProcess } from '../src/testing/standinProcess';
import { item } from '../src/testing/testCanvas';
import type { LiveRecord } from '@kelpdawn/contract';

let standin: StandinProcess;

const EDITS = count(200, 2);
const DRAFTS = count(1000, 5);
const IDLE_MS = count(5_000, 500);

class CountingJournal extends LiveJournal {
  writes = 0;
  override change(mutator: (record: LiveRecord) => void): Promise<LiveRecord> {
    this.writes += 1;
    return super.change(mutator);
  }
}

interface Device {
  session: LiveSession;
  shown: Canvas | null;
  status: LiveStatus | null;
  online: boolean;
  requests: number;
  journal: CountingJournal;
  commitSent: number;
  commitAnswered: number;
  /** A's commits fail as a 500 would, so its drafts stay pending while it still receives. */
  refuseCommits: boolean;
}

async function until(condition: () => boolean, ms = 60_000): Promise<void> {
  const end = performance.now() + ms;
  while (!condition()) {
    if (performance.now() > end) throw new Error('timed out');
    await new Promise((resolve) => setImmediate(resolve));
  }
}

async function setup(waitMs = 20_000) {
  await standin.control('reset');
  await standin.control('config', { liveWaitMs: waitMs });
  const made: { accountId: string; credential: string }[] = [];
  for (let n = 0; n < 2; n += 1) {
    const reply = (await standin.control('sessions', { email: 'bench@example.com' })) as { accountId: unknown; credential: string };
    made.push({ accountId: String(reply.accountId), credential: reply.credential });
  }
  const canvasId = randomUUID();
  const at = '2026-01-01T00:00:00.000Z';
  const project: Canvas = { id: canvasId, name: 'Bench', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: ['a', 'b', 'c'].map((id) => item(id)) };
  const created = (await standin.requester(made[0].credential)(
    'POST',
    `/canvases/${canvasId}/commits`,
    { baseRevision: null, manifest: { syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId, project, assets: [] }, mutationId: randomUUID() },
    { context: testContext(made[0].accountId), revision: null },
  )) as { revision: string };
  const device = (index: number): Device => {
    const factory = new IDBFactory();
    const state: Device = { shown: null, status: null, online: true, requests: 0, commitSent: 0, commitAnswered: 0, refuseCommits: false } as Device;
    const base = standin.requester(made[index].credential, () => !state.online);
    const request: CloudRequest = async (method, path, body, options) => {
      state.requests += 1;
      const commit = path.endsWith('/ops');
      if (commit && state.refuseCommits) throw Object.assign(new Error('refused'), { status: 500, code: 'internal' });
      if (commit) state.commitSent = performance.now();
      const reply = await base(method, path, body, options);
      if (commit) state.commitAnswered = performance.now();
      return reply;
    };
    state.journal = new CountingJournal([made[index].accountId, canvasId], { factory });
    state.session = new LiveSession({
      accountId: made[index].accountId,
      canvasId,
      api: createLiveApi(canvasId, testContext(made[index].accountId), request, { upload: () => Promise.reject(new Error('none')), hydrate: async () => undefined }),
      baseRevision: created.revision,
      journal: state.journal,
      onProject: (canvas) => {
        state.shown = canvas;
      },
      onStatus: (status) => {
        state.status = status;
      },
      environment: { online: () => state.online, setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    });
    return state;
  };
  const a = device(0);
  const b = device(1);
  await a.session.start();
  await b.session.start();
  await until(() => a.status === 'synced' && b.status === 'synced');
  return { a, b, canvasId };
}

const retitle = (canvas: Canvas, title: string): Canvas => ({ ...canvas, items: canvas.items.map((entry, index) => (index === 0 ? { ...entry, title } : entry)) });

function stats(values: number[]): string {
  const sorted = [...values].sort((x, y) => x - y);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `p50 ${at(0.5).toFixed(1)} ms, p95 ${at(0.95).toFixed(1)} ms, max ${sorted[sorted.length - 1].toFixed(1)} ms`;
}

async function latency(spacing: () => number): Promise<string[]> {
  const { a, b } = await setup();
  const total: number[] = [];
  const journal: number[] = [];
  const commit: number[] = [];
  const receive: number[] = [];
  for (let n = 0; n < EDITS; n += 1) {
    await new Promise((resolve) => setTimeout(resolve, spacing()));
    const title = `t${n}`;
    const before = a.shown as Canvas;
    const start = performance.now();
    await a.session.edit(before, retitle(before, title));
    const journaled = performance.now();
    await until(() => b.shown?.items[0].title === title);
    const shown = performance.now();
    total.push(shown - start);
    journal.push(journaled - start);
    commit.push(a.commitAnswered - a.commitSent);
    receive.push(shown - a.commitAnswered);
    await until(() => a.status === 'synced');
  }
  a.session.stop();
  b.session.stop();
  return [`  total ${stats(total)}`, `  A journal write ${stats(journal)}`, `  A commit round trip ${stats(commit)}`, `  B receive (after A's reply) ${stats(receive)}`];
}

async function drain(): Promise<string[]> {
  const { a, b } = await setup();
  b.session.stop();
  a.online = false;
  let canvas = a.shown as Canvas;
  for (let n = 0; n < DRAFTS; n += 1) {
    const next = retitle(canvas, `d${n}`);
    await a.session.edit(canvas, next);
    canvas = next;
  }
  const requests = a.requests;
  const writes = a.journal.writes;
  const start = performance.now();
  a.online = true;
  a.session.retry();
  await until(() => a.status === 'synced', 300_000);
  const ms = performance.now() - start;
  a.session.stop();
  return [
    `  total ${ms.toFixed(0)} ms, ${(ms / DRAFTS).toFixed(2)} ms per draft`,
    `  ${((a.requests - requests) / DRAFTS).toFixed(2)} requests and ${((a.journal.writes - writes) / DRAFTS).toFixed(2)} journal writes per draft`,
  ];
}

async function remoteOverPending(): Promise<string[]> {
  const { a, b } = await setup();
  a.refuseCommits = true;
  let canvas = a.shown as Canvas;
  for (let n = 0; n < DRAFTS; n += 1) {
    const next = { ...canvas, items: canvas.items.map((entry, index) => (index === 1 ? { ...entry, x: n } : entry)) };
    await a.session.edit(canvas, next);
    canvas = next;
  }
  // A's long poll is parked again once its last pass ended.
  await new Promise((resolve) => setTimeout(resolve, 200));
  const before = b.shown as Canvas;
  const start = performance.now();
  await b.session.edit(before, { ...before, name: 'Remote' });
  await until(() => a.shown?.name === 'Remote');
  const ms = performance.now() - start;
  a.session.stop();
  b.session.stop();
  return [`  ${ms.toFixed(1)} ms from B's edit until A shows it over ${DRAFTS.toLocaleString('en')} pending drafts`];
}

async function idle(): Promise<string[]> {
  const { a, b } = await setup(1_000);
  const start = a.requests;
  await new Promise((resolve) => setTimeout(resolve, IDLE_MS));
  const perMinute = ((a.requests - start) / IDLE_MS) * 60_000;
  a.session.stop();
  b.session.stop();
  return [`  ${perMinute.toFixed(0)} requests per minute with the server's idle wait at 1 s (one per idle wait: 3 per minute at the stand-in's 20 s)`];
}

beforeAll(async () => {
  standin = await startStandin();
}, 30_000);

afterAll(() => standin?.stop());

describe('live-session', () => {
  bench(
    'figures',
    async () => {
      const lines = ['live session (Node, fake-indexeddb, stand-in on 127.0.0.1; shared machine, figures noisy):'];
      lines.push(`(a) edit to shown, ${EDITS} edits, B parked at the stand-in:`, ...(await latency(() => 20)));
      lines.push(`(b) edit to shown, ${EDITS} edits at random 0-300 ms spacing:`, ...(await latency(() => Math.random() * 300)));
      lines.push(`draining ${DRAFTS.toLocaleString('en')} offline drafts:`, ...(await drain()));
      lines.push(`one remote change over ${DRAFTS.toLocaleString('en')} pending drafts:`, ...(await remoteOverPending()));
      lines.push('idle:', ...(await idle()));
      console.info(lines.join('\n'));
    },
    once({ iterations: 1, warmupIterations: 0, time: 0, warmupTime: 0 }),
  );
});
