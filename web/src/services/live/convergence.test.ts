// @vitest-environment node
// Three devices edit one live canvas through the stand-in in seeded random steps: edits of every
// operation kind (alone and several at once), going offline and back, reloads, a commit the server
// applies after its client stopped waiting, single 500 and 429 replies. Then all come online and
// settle; every journal and every shown canvas must equal the server's, no mutation may be applied
// twice, and every accepted edit must be applied exactly once, in its device's order, unless its
// draft was blocked and dropped by "use-cloud" after its recovery canvas was kept.
//
// LIVE_SEED=n replays one seed; LIVE_SEEDS=n runs seeds 1..n; LIVE_STEPS=n sets the steps per seed.
import { randomUUID } from 'node:crypto';
import { IDBFactory } from 'fake-indexeddb';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Canvas, CanvasItem } from '../../base/model/document';
import type { CloudRequest } from './cloudPort';
import { LiveJournal } from './journal';
import { diffCanvas } from '@kelpdawn/contract';
import { createLiveApi, type LiveApi } from './protocol';
import { LiveSession, type LiveStatus } from './session';
import { startStandin, testContext, type StandinProcess } from '../../testing/standinProcess';
import { item, seededRandom } from '../../testing/testCanvas';
import type { LiveChange } from '@kelpdawn/contract';

const env = process.env;
const SEEDS: number[] = env.LIVE_SEED
  ? [Number(env.LIVE_SEED)]
  : Array.from({ length: env.LIVE_SEEDS ? Number(env.LIVE_SEEDS) : 20 }, (_, index) => index + 1);
// 150 steps per seed took close to a minute for the 20 seeds on a loaded machine; 100 keep it well under.
const STEPS = env.LIVE_STEPS ? Number(env.LIVE_STEPS) : 100;
// Every round resolves at least one blocked draft, and there are at most as many drafts as steps.
const SETTLE_ROUNDS = STEPS + 10;

let standin: StandinProcess;
const ran: number[] = [];

beforeAll(async () => {
  standin = await startStandin();
}, 30_000);

afterAll(() => {
  standin?.stop();
  console.info(`live convergence: seeds ${ran.join(', ')} × ${STEPS} steps`);
});

const noTransfers = {
  upload: () => Promise.reject(new Error('no media in this test')),
  hydrate: () => Promise.resolve(),
};

/** Waits (bounded) until the condition holds, polling every few milliseconds. */
async function eventually(condition: () => boolean | Promise<boolean>, ms: number): Promise<boolean> {
  const end = Date.now() + ms;
  for (;;) {
    if (await condition()) return true;
    if (Date.now() > end) return false;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

const json = (value: unknown) => JSON.stringify(value);

class Device {
  readonly factory = new IDBFactory();
  online = true;
  shown: Canvas | null = null;
  status: LiveStatus | null = null;
  session!: LiveSession;
  readonly api: LiveApi;
  /** Operations of every edit whose promise resolved, in edit order. */
  readonly accepted: string[] = [];
  /** Operations of drafts dropped by "use-cloud" (their recovery canvas kept first). */
  readonly dropped: string[] = [];
  readonly recoveries: Canvas[] = [];
  readonly sent = new Set<string>();
  private readonly request: CloudRequest;

  constructor(
    readonly name: string,
    readonly accountId: string,
    credential: string,
    readonly canvasId: string,
    readonly revision: string,
  ) {
    const base = standin.requester(credential, () => !this.online);
    this.request = (method, path, body, options) => {
      if (path.endsWith('/live/ops')) this.sent.add((body as { mutationId: string }).mutationId);
      return base(method, path, body, options);
    };
    this.api = createLiveApi(canvasId, testContext(accountId), this.request, noTransfers);
    this.open();
  }

  open(): void {
    this.session = new LiveSession({
      accountId: this.accountId,
      canvasId: this.canvasId,
      api: this.api,
      baseRevision: this.revision,
      onProject: (canvas) => {
        this.shown = canvas;
      },
      onStatus: (status) => {
        this.status = status;
      },
      factory: this.factory,
      environment: {
        online: () => this.online,
        setTimeout: (run, ms) => setTimeout(run, ms),
        clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
      },
    });
    this.status = null;
    void this.session.start();
  }

  reload(): void {
    this.session.stop();
    this.open();
  }

  async edit(after: Canvas): Promise<void> {
    const before = this.shown as Canvas;
    const ops = json(diffCanvas(before, after));
    this.shown = after;
    await this.session.edit(before, after);
    if (ops !== '[]') this.accepted.push(ops);
  }

  journal(): Promise<import('@kelpdawn/contract').LiveRecord> {
    const journal = new LiveJournal([this.accountId, this.canvasId], { factory: this.factory });
    return journal.read().finally(() => journal.close());
  }
}

/** A random edit of the canvas: one operation kind, or a set and an order together. */
function randomEdit(random: () => number, canvas: Canvas, tag: string): Canvas {
  const items = canvas.items;
  const pick = <T,>(list: readonly T[]): T => list[Math.floor(random() * list.length)];
  const kind = pick(['rename', 'set', 'set', 'set', 'add', 'remove', 'order', 'set+order']);
  const setOne = (value: Canvas): Canvas => {
    if (value.items.length === 0) return value;
    const target = pick(value.items);
    const field = pick(['x', 'y', 'title', 'width', 'locked']);
    const next: Record<string, unknown> = {
      x: Math.round(random() * 2000 - 1000),
      y: Math.round(random() * 2000 - 1000),
      title: `t-${tag}`,
      width: 10 + Math.round(random() * 300),
      locked: random() < 0.5,
    };
    return { ...value, items: value.items.map((entry) => (entry === target ? ({ ...entry, [field]: next[field] } as CanvasItem) : entry)) };
  };
  const reorder = (value: Canvas): Canvas => {
    if (value.items.length < 2) return value;
    const list = [...value.items];
    const [moved] = list.splice(Math.floor(random() * list.length), 1);
    list.splice(Math.floor(random() * (list.length + 1)), 0, moved);
    return { ...value, items: list };
  };
  switch (kind) {
    case 'rename':
      return { ...canvas, name: `name-${tag}` };
    case 'add':
      return { ...canvas, items: [...items, item(`n-${tag}`, { x: Math.round(random() * 500) })] };
    case 'remove':
      return items.length <= 3 ? setOne(canvas) : { ...canvas, items: items.filter((entry) => entry !== pick(items)) };
    case 'order':
      return reorder(canvas);
    case 'set+order':
      return reorder(setOne(canvas));
    default:
      return setOne(canvas);
  }
}

async function allChanges(api: LiveApi, seq: number): Promise<LiveChange[]> {
  const changes: LiveChange[] = [];
  let after = 0;
  while (after < seq) {
    const reply = (await api.changes(after)) as { changes: LiveChange[] };
    changes.push(...reply.changes);
    after = reply.changes[reply.changes.length - 1].seq;
  }
  return changes;
}

/** Every accepted edit applied once in order, except dropped ones (each accounted for). */
function accountFor(device: Device, applied: string[]): string | null {
  const dropped = [...device.dropped];
  let next = 0;
  for (const ops of device.accepted) {
    if (next < applied.length && applied[next] === ops) {
      next += 1;
      continue;
    }
    const at = dropped.indexOf(ops);
    if (at < 0) return `${device.name}: accepted edit ${ops} is not applied where expected (applied ${next}/${applied.length})`;
    dropped.splice(at, 1);
  }
  if (next !== applied.length) return `${device.name}: ${applied.length - next} applied changes match no accepted edit`;
  if (dropped.length > 0) return `${device.name}: ${dropped.length} dropped drafts match no accepted edit`;
  return null;
}

async function runSeed(seed: number): Promise<void> {
  const random = seededRandom(seed);
  const log: string[] = [];
  const note = (line: string) => log.push(line);
  const { control } = standin;
  await control('reset');
  await control('config', { liveWaitMs: 1_000, liveChangesPage: 4 });
  const sessions = [] as { accountId: string; credential: string }[];
  for (let n = 0; n < 3; n += 1) {
    const made = (await control('sessions', { email: 'live@example.com' })) as { accountId: unknown; credential: string };
    sessions.push({ accountId: String(made.accountId), credential: made.credential });
  }
  const canvasId = randomUUID();
  const at = '2026-01-01T00:00:00.000Z';
  const project: Canvas = {
    id: canvasId,
    name: 'Live',
    createdAt: at,
    updatedAt: at,
    viewport: { x: 0, y: 0, zoom: 1 },
    items: ['i1', 'i2', 'i3', 'i4', 'i5', 'i6'].map((id, index) => item(id, { x: index * 20 })),
  };
  const created = (await standin.requester(sessions[0].credential)(
    'POST',
    `/canvases/${canvasId}/commits`,
    { baseRevision: null, manifest: { syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId, project, assets: [] }, mutationId: randomUUID() },
    { context: testContext(sessions[0].accountId), revision: null },
  )) as { revision: string };
  const devices = sessions.map((entry, index) => new Device(`d${index}`, entry.accountId, entry.credential, canvasId, created.revision));
  const livePath = `/canvases/${canvasId}/live`;

  const fail = (message: string) => {
    throw new Error(`${message}\nseed ${seed}; replay: cd web && LIVE_SEED=${seed} npx vitest run src/services/live/convergence.test.ts\nsteps:\n${log.join('\n')}`);
  };

  const started = Date.now();
  try {
    await eventually(() => devices.every((device) => device.shown !== null), 5_000);
    for (let step = 0; step < STEPS; step += 1) {
      const roll = random();
      const device = devices[Math.floor(random() * devices.length)];
      const tag = `${seed}-${step}`;
      if (roll < 0.55) {
        if (device.shown === null) continue;
        const after = randomEdit(random, device.shown, tag);
        note(`${step}: ${device.name} edits ${json(diffCanvas(device.shown, after))}`);
        await device.edit(after);
      } else if (roll < 0.65) {
        const editing = devices.filter((entry) => entry.shown !== null && random() < 0.8);
        note(`${step}: ${editing.map((entry) => entry.name).join(', ')} edit at once`);
        await Promise.all(editing.map((entry, index) => entry.edit(randomEdit(random, entry.shown as Canvas, `${tag}-${index}`))));
      } else if (roll < 0.73) {
        device.online = !device.online;
        note(`${step}: ${device.name} goes ${device.online ? 'online' : 'offline'}`);
        if (device.online) device.session.retry();
      } else if (roll < 0.8) {
        note(`${step}: ${device.name} reloads`);
        device.reload();
      } else if (roll < 0.84) {
        // A blocked device sends nothing; holding its commit would only wait.
        if (!device.online || device.shown === null || (await device.journal()).blocked !== undefined) continue;
        note(`${step}: ${device.name} commits, is held, stops and reloads; the commit is applied after`);
        await control('faults', { method: 'POST', path: `${livePath}/ops`, hold: true, serveAfterClose: true, times: 1 });
        await device.edit(randomEdit(random, device.shown, tag));
        const held = await eventually(async () => ((await control('held', undefined, 'GET')) as unknown[]).length > 0, 1_000);
        note(`${step}:   ${held ? 'held' : 'no commit came (blocked or busy); fault removed'}`);
        device.reload();
        await control('faults', undefined, 'DELETE');
        await control('release', {});
      } else if (roll < 0.9) {
        const status = random() < 0.5 ? 500 : 429;
        note(`${step}: the next live request fails with ${status}`);
        await control('faults', { path: `${livePath}*`, status, code: status === 429 ? 'rate_limited' : 'internal', times: 1 });
      } else {
        note(`${step}: pause`);
        await new Promise((resolve) => setTimeout(resolve, Math.floor(random() * 10)));
      }
    }

    const stepsEnd = Date.now();
    note('settle: everyone online');
    await control('faults', undefined, 'DELETE');
    await control('release', {});
    let settled = false;
    for (let round = 0; round < SETTLE_ROUNDS && !settled; round += 1) {
      for (const device of devices) {
        device.online = true;
        if (device.status === 'conflict') {
          const record = await device.journal();
          const blocked = record.drafts.find((draft) => draft.mutationId === record.blocked);
          const recovery = await device.session.getRecovery();
          if (blocked === undefined || recovery === null) continue;
          try {
            await device.session.resolveConflict('use-cloud');
          } catch (error) {
            // A newer server canvas can let the session rebase the blocked draft itself between the
            // read above and the choice: then there is nothing left to resolve, and nothing dropped.
            if ((await device.journal()).blocked !== undefined) throw error;
            note(`round ${round}: ${device.name}'s conflict ended by itself before the choice`);
            device.session.retry();
            continue;
          }
          device.recoveries.push(recovery);
          device.dropped.push(json(blocked.ops));
          note(`round ${round}: ${device.name} keeps its recovery and uses the cloud (${record.blockedReason}) for ${json(blocked.ops)}`);
        }
        device.session.retry();
      }
      if (env.LIVE_DEBUG) console.info(`round ${round} +${Date.now() - stepsEnd} ms: ${devices.map((device) => `${device.name} ${device.status}`).join(', ')}`);
      let settledNow = false;
      await eventually(async () => {
        // A conflict or a refusal needs the next round's action; no point waiting for it.
        for (const device of devices) {
          if (device.status === 'error') return true;
          if (device.status === 'conflict' && (await device.journal()).blocked !== undefined) return true;
        }
        if (!devices.every((device) => device.status === 'synced')) return false;
        const seq = (await devices[0].api.snapshot()).seq;
        for (const device of devices) {
          const record = await device.journal();
          if (record.seq !== seq || record.drafts.length > 0) return false;
        }
        settledNow = true;
        return true;
      }, 4_000);
      settled = settledNow;
    }
    if (env.LIVE_DEBUG) console.info(`seed ${seed}: steps ${stepsEnd - started} ms, settle ${Date.now() - stepsEnd} ms`);
    if (!settled) fail(`not settled: ${devices.map((device) => `${device.name} ${device.status}`).join(', ')}`);

    const server = await devices[0].api.snapshot();
    const changes = await allChanges(devices[0].api, server.seq);
    const mutationIds = changes.map((change) => change.mutationId);
    if (new Set(mutationIds).size !== mutationIds.length) fail('a mutation was applied twice');
    for (const device of devices) {
      const record = await device.journal();
      const expected = { seq: server.seq, name: server.manifest.project.name, items: server.manifest.project.items };
      try {
        expect({ seq: record.seq, name: record.canonical?.name, items: record.canonical?.items }).toEqual(expected);
        expect({ seq: record.seq, name: device.shown?.name, items: device.shown?.items }).toEqual(expected);
      } catch (error) {
        fail(`${device.name} differs from the server: ${(error as Error).message}`);
      }
      const applied = changes.filter((change) => device.sent.has(change.mutationId)).map((change) => json(change.ops));
      const problem = accountFor(device, applied);
      if (problem !== null) fail(problem);
    }
    const unknown = changes.filter((change) => !devices.some((device) => device.sent.has(change.mutationId)));
    if (unknown.length > 0) fail(`${unknown.length} applied changes were sent by nobody`);
  } finally {
    for (const device of devices) device.session.stop();
  }
  ran.push(seed);
}

describe('live convergence against the stand-in', () => {
  it.each(SEEDS)('seed %i', async (seed) => {
    await runSeed(seed);
  }, 120_000);
});
