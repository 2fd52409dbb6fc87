// @vitest-environment node
// The live endpoint set against the stand-in cloud service, started as its own process on a port the
// system picks. Requests go out as the native gateway sends them (fixed headers, bearer credential).
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { Canvas } from '../../base/model/document';
import { applyOps, makeDraft } from '@kelpdawn/contract';
import { buildCommitBody, createLiveApi, type LiveApi } from './protocol';
import { startStandin, testContext as contextFor, type StandinProcess } from '../../testing/standinProcess';
import { item } from '../../testing/testCanvas';
import type { LiveOp } from '@kelpdawn/contract';

let standin: StandinProcess;

function control(path: string, body?: unknown): Promise<Record<string, unknown>> {
  return standin.control(path, body) as Promise<Record<string, unknown>>;
}

function requester(credential: string) {
  return standin.requester(credential);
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
  standin = await startStandin();
}, 30_000);

afterAll(() => {
  standin?.stop();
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
