// @vitest-environment node
// The live endpoint set against the stand-in cloud service, started as its own process on a port the
// system picks. Requests go out as the native gateway sends them (fixed headers, bearer credential).
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Canvas } from '../model/document';
import type { CloudRequest, OperationContext } from './cloudPort';
import { applyOps, makeDraft } from './operations';
import { buildCommitBody, createLiveApi, type LiveApi } from './protocol';
import { item } from './testCanvas';
import type { LiveOp } from './types';

const STANDIN = resolve(dirname(fileURLToPath(import.meta.url)), '../../../tools/cloud-standin');

let child: ChildProcessWithoutNullStreams;
let base: string;

function startStandin(): Promise<string> {
  child = spawn(process.execPath, ['--import', 'tsx', 'src/main.ts', '--exit-on-stdin-close'], { cwd: STANDIN });
  return new Promise((resolveUrl, reject) => {
    let output = '';
    let errors = '';
    child.stdout.on('data', (chunk: Buffer) => {
      output += chunk.toString('utf8');
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(output);
      if (match) resolveUrl(match[1]);
    });
    child.stderr.on('data', (chunk: Buffer) => {
      errors += chunk.toString('utf8');
    });
    child.on('exit', (code) => reject(new Error(`stand-in ended (${code}): ${errors}`)));
    child.on('error', reject);
  });
}

async function control(path: string, body?: unknown): Promise<Record<string, unknown>> {
  const reply = await fetch(`${base}/__standin/${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (reply.status !== 200) throw new Error(`control ${path}: ${reply.status} ${await reply.text()}`);
  return (await reply.json()) as Record<string, unknown>;
}

/** The gateway's request as the cloud client makes it: a 2xx body, or an error with code and status. */
function requester(credential: string): CloudRequest {
  return async (method, path, body, options) => {
    const headers: Record<string, string> = { 'X-KelpDawn-Client': 'native-v1', Accept: 'application/json', Authorization: `Bearer ${credential}` };
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    if (typeof options.revision === 'string') headers['If-Match'] = `"${options.revision}"`;
    if (options.revision === null) headers['If-None-Match'] = '*';
    const reply = await fetch(`${base}/api/cloud/v1${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: options.signal,
    });
    const parsed: unknown = reply.status === 204 ? null : await reply.json();
    if (reply.status >= 200 && reply.status < 300) return parsed;
    const code = (parsed as { code?: unknown } | null)?.code;
    throw Object.assign(new Error('Cloud synchronization transport failed: error'), { code: typeof code === 'string' ? code : undefined, status: reply.status });
  };
}

function contextFor(accountId: string): OperationContext {
  const controller = new AbortController();
  return {
    session: { accountId, environment: 'production', generation: 1, signal: controller.signal },
    signal: controller.signal,
    assertCurrent: () => undefined,
  };
}

const noTransfers = {
  upload: () => Promise.reject(new Error('no uploads here')),
  hydrate: () => Promise.resolve(),
};

let canvasId: string;
let revision: string;
let project: Canvas;
let mine: LiveApi;
let theirs: LiveApi;

beforeAll(async () => {
  base = await startStandin();
}, 30_000);

afterAll(() => {
  child?.stdin.end();
  child?.kill();
});

beforeEach(async () => {
  await control('reset');
  const first = await control('sessions', { email: 'live@example.com' });
  const second = await control('sessions', { email: 'live@example.com' });
  canvasId = randomUUID();
  const at = '2026-01-01T00:00:00.000Z';
  project = { id: canvasId, name: 'Live', createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [item('i1'), item('i2')] };
  const created = (await requester(first.credential as string)(
    'POST',
    `/canvases/${canvasId}/commits`,
    { baseRevision: null, manifest: { syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId, project, assets: [] }, mutationId: randomUUID() },
    { context: contextFor('a'), revision: null },
  )) as { revision: string };
  revision = created.revision;
  mine = createLiveApi(canvasId, contextFor(String(first.accountId)), requester(first.credential as string), noTransfers);
  theirs = createLiveApi(canvasId, contextFor(String(second.accountId)), requester(second.credential as string), noTransfers);
});

async function commitOps(api: LiveApi, ops: LiveOp[], seq: number) {
  const draft = { ...makeDraft(project, ops), observedSeq: seq };
  const body = await buildCommitBody({ seq, generation: 0, canonical: project, assets: [] }, draft, () => Promise.reject(new Error('no uploads')));
  return { body, reply: await api.commit(body) };
}

describe('live routes of the stand-in', () => {
  it('opens a canvas and reads it back as a snapshot', async () => {
    const opened = await mine.open(revision);
    expect(opened).toEqual({ seq: 0, generation: 0, baseRevision: revision, manifest: { canvasId, project, assets: [] }, live: true });
    expect(await theirs.snapshot()).toEqual(opened);
  });

  it('lists a commit as a change that rebuilds the canvas', async () => {
    await mine.open(revision);
    const ops: LiveOp[] = [{ type: 'rename', name: 'Renamed' }, { type: 'set', id: 'i1', fields: { x: 40 } }, { type: 'order', ids: ['i2', 'i1'] }];
    const { body, reply } = await commitOps(mine, ops, 0);
    expect(reply).toEqual({ seq: 1 });
    const changes = (await theirs.changes(0)) as { seq: number; generation: number; changes: { seq: number; mutationId: string; ops: LiveOp[] }[] };
    expect(changes).toMatchObject({ seq: 1, generation: 0, changes: [{ seq: 1, mutationId: body.mutationId, ops }] });
    const rebuilt = applyOps(project, changes.changes[0].ops);
    expect(rebuilt.name).toBe('Renamed');
    expect(rebuilt.items.map((entry) => [entry.id, entry.x])).toEqual([['i2', 0], ['i1', 40]]);
  });

  it('answers a long poll when a commit lands', async () => {
    await mine.open(revision);
    const waiting = theirs.wait(0);
    await commitOps(mine, [{ type: 'remove', id: 'i2' }], 0);
    expect(await waiting).toMatchObject({ seq: 1, generation: 0 });
  });

  it('gives a resent body the same seq', async () => {
    await mine.open(revision);
    const { body, reply } = await commitOps(mine, [{ type: 'rename', name: 'Once' }], 0);
    expect(await mine.commit(body)).toEqual(reply);
    expect(await theirs.changes(0)).toMatchObject({ seq: 1, changes: [{ seq: 1 }] });
  });

  it('reports a stale base as live_conflict with code and status', async () => {
    await mine.open(revision);
    await commitOps(theirs, [{ type: 'rename', name: 'Theirs' }], 0);
    const failure = await commitOps(mine, [{ type: 'rename', name: 'Mine' }], 0).then(
      () => null,
      (error: unknown) => error as { code?: string; status?: number },
    );
    expect(failure).toMatchObject({ code: 'live_conflict', status: 409 });
  });
});
