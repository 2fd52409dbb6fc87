// @vitest-environment node
import { IDBFactory } from 'fake-indexeddb';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Canvas } from '../../base/model/document';
import { failure, FakeLiveServer, ManualClock, settle, until } from '../../testing/fakeLive';
import { LiveJournal } from './journal';
import { applyLiveChange, checkChangesReply, LiveSession, RETRY_MAX_MS, type LiveStatus } from './session';
import { canvas, item } from '../../testing/testCanvas';
import type { LiveOp, LiveRecord } from '@kelpdawn/contract';

const ACCOUNT = 'acct';
const CANVAS = 'c1';

let factory: IDBFactory;
let server: FakeLiveServer;
let clock: ManualClock;
let sessions: LiveSession[];
let journals: LiveJournal[];

interface Observed {
  session: LiveSession;
  statuses: LiveStatus[];
  projects: Canvas[];
  recoveries: Canvas[];
  modeChanges: number;
}

function journal(): LiveJournal {
  const opened = new LiveJournal([ACCOUNT, CANVAS], { factory });
  journals.push(opened);
  return opened;
}

function session(options: { journal?: LiveJournal } = {}): Observed {
  const observed: Observed = { statuses: [], projects: [], recoveries: [], modeChanges: 0 } as unknown as Observed;
  observed.session = new LiveSession({
    accountId: ACCOUNT,
    canvasId: CANVAS,
    api: server.api(),
    baseRevision: 'r1',
    onProject: (project) => observed.projects.push(project),
    onStatus: (status) => observed.statuses.push(status),
    onModeChanged: () => {
      observed.modeChanges += 1;
    },
    onRecovery: (recovery) => observed.recoveries.push(recovery),
    factory,
    journal: options.journal,
    environment: clock,
  });
  sessions.push(observed.session);
  return observed;
}

const last = <T>(list: T[]): T | undefined => list[list.length - 1];
const shown = (observed: Observed) => last(observed.projects) as Canvas;
const status = (observed: Observed) => last(observed.statuses);

async function started(observed: Observed, expected: LiveStatus = 'synced'): Promise<void> {
  await observed.session.start();
  await until(() => status(observed) === expected, `status ${expected}`);
}

function record(): Promise<LiveRecord> {
  return journal().read();
}

/** The canvas as the server has it, edited: the "before" and "after" of a local edit. */
function edited(base: Canvas, change: (canvas: Canvas) => Canvas): [Canvas, Canvas] {
  return [base, change(base)];
}

const setItem = (id: string, fields: Record<string, unknown>) => (value: Canvas) => ({
  ...value,
  items: value.items.map((entry) => (entry.id === id ? { ...entry, ...fields } : entry)),
});

beforeEach(() => {
  factory = new IDBFactory();
  server = new FakeLiveServer(canvas([item('a'), item('b'), item('c')]));
  clock = new ManualClock();
  sessions = [];
  journals = [];
});

afterEach(() => {
  for (const running of sessions) running.stop();
  for (const opened of journals) opened.close();
});

describe('LiveSession: opening, editing and sending', () => {
  it('opens the canvas, shows it, reports synced and parks one long poll', async () => {
    const live = session();
    await started(live);
    expect(live.statuses).toEqual(['connecting', 'synced']);
    expect(shown(live).items.map((entry) => entry.id)).toEqual(['a', 'b', 'c']);
    expect(server.calls).toEqual(['open', 'changes 0', 'wait 0']);
    expect((await record()).canonical).toEqual(server.canvas);
  });

  it('sends an edit, drops its draft when it comes back and shows the server state', async () => {
    const live = session();
    await started(live);
    const [before, after] = edited(shown(live), setItem('a', { x: 40 }));
    await live.session.edit(before, after);
    await until(() => status(live) === 'synced' && server.seq === 1, 'commit');
    expect(live.statuses).toEqual(['connecting', 'synced', 'pending', 'synced']);
    const stored = await record();
    expect(stored.drafts).toEqual([]);
    expect(stored.seq).toBe(1);
    expect(server.canvas.items[0].x).toBe(40);
    expect(server.bodies[0]).toMatchObject({ baseSeq: 0, ops: [{ type: 'set', id: 'a', fields: { x: 40 } }], assets: [] });
  });

  it('writes and reports nothing for an edit that changes nothing', async () => {
    const live = session();
    await started(live);
    const before = (await record()).version;
    await live.session.edit(shown(live), shown(live));
    expect((await record()).version).toBe(before);
    expect(live.statuses).toEqual(['connecting', 'synced']);
  });

  it.each([
    ['before', { ...canvas([]), id: 'other' }, canvas([])],
    ['after', canvas([]), { ...canvas([]), id: 'other' }],
  ])('refuses an edit whose %s canvas is another one, journaling nothing', async (_side, before, after) => {
    const live = session();
    await expect(live.session.edit(before, after)).rejects.toThrow('Live canvas changed');
    expect(await record()).toEqual({ seq: 0, assets: [], drafts: [] });
  });

  it('refuses edits after stop', async () => {
    const live = session();
    live.session.stop();
    await expect(live.session.edit(canvas([]), canvas([item('x')]))).rejects.toThrow('Live canvas changed');
  });

  it('accepts an edit before start and sends it once the canvas is open', async () => {
    const live = session();
    const base = server.canvas;
    await live.session.edit(base, setItem('b', { title: 'early' })(base));
    expect((await record()).drafts).toHaveLength(1);
    expect(server.calls).toEqual([]);
    await started(live);
    expect(server.canvas.items[1].title).toBe('early');
  });

  it('shows an edit from the moment it is accepted, also to a publish made before it is journaled', async () => {
    const gated = new GatedJournal([ACCOUNT, CANVAS], { factory });
    const live = session({ journal: gated });
    await started(live);
    const [before, after] = edited(shown(live), setItem('a', { title: 'mine' }));
    gated.holdNext = true;
    const writing = live.session.edit(before, after);
    expect(status(live)).toBe('pending');
    // Another person's change arrives while the draft is still being written.
    server.push([{ type: 'set', id: 'c', fields: { title: 'theirs' } }]);
    await until(() => shown(live).items[2].title === 'theirs', 'remote change shown');
    expect(shown(live).items[0].title).toBe('mine');
    gated.release();
    await writing;
    await until(() => status(live) === 'synced', 'synced');
    expect(server.canvas.items.map((entry) => entry.title)).toEqual(['mine', 'b', 'theirs']);
  });

  it('publishes the newest record it has seen, not an older one read later', async () => {
    const gated = new GatedJournal([ACCOUNT, CANVAS], { factory });
    const live = session({ journal: gated });
    await started(live);
    clock.offline = true;
    // A pass whose journal read is slow; meanwhile an edit is written.
    gated.holdReads = true;
    live.session.retry();
    await until(() => gated.heldReads > 0, 'read held');
    const [before, after] = edited(shown(live), setItem('a', { title: 'newer' }));
    await live.session.edit(before, after);
    gated.holdReads = false;
    gated.release();
    await until(() => status(live) === 'offline', 'offline');
    clock.offline = false;
    live.session.retry();
    await until(() => status(live) === 'synced', 'synced');
    expect(live.projects.every((project, index) => index < live.projects.findIndex((p) => p.items[0].title === 'newer') || project.items[0].title === 'newer')).toBe(true);
  });

  it('reports a journal failure of an edit as error and passes it to the caller', async () => {
    const gated = new GatedJournal([ACCOUNT, CANVAS], { factory });
    const live = session({ journal: gated });
    await started(live);
    gated.failNext = new Error('QuotaExceededError');
    const [before, after] = edited(shown(live), setItem('a', { title: 'lost' }));
    await expect(live.session.edit(before, after)).rejects.toThrow('QuotaExceededError');
    expect(live.statuses).toContain('error');
    expect((await record()).drafts).toEqual([]);
  });

  it('reads changes page by page, strictly in sequence', async () => {
    for (let n = 0; n < 5; n += 1) server.push([{ type: 'set', id: 'a', fields: { x: n } }]);
    server.pageSize = 2;
    const live = session();
    await started(live);
    // The canvas was opened at seq 5; later changes arrive in pages.
    for (let n = 0; n < 5; n += 1) server.push([{ type: 'set', id: 'b', fields: { x: n } }]);
    await until(() => shown(live).items[1].x === 4, 'all changes');
    expect(server.calls.filter((call) => call.startsWith('changes'))).toEqual(['changes 5', 'changes 5', 'changes 7', 'changes 9']);
    expect((await record()).seq).toBe(10);
  });
});

/** A journal whose next change or reads can be held, and whose next change can fail. */
class GatedJournal extends LiveJournal {
  holdNext = false;
  holdReads = false;
  heldReads = 0;
  failNext: Error | null = null;
  private gates: (() => void)[] = [];

  release(): void {
    for (const open of this.gates.splice(0)) open();
  }

  private gate(): Promise<void> {
    return new Promise((resolve) => this.gates.push(resolve));
  }

  override async read(): Promise<LiveRecord> {
    const value = await super.read();
    if (this.holdReads) {
      this.heldReads += 1;
      await this.gate();
    }
    return value;
  }

  override async change(mutator: (record: LiveRecord) => void): Promise<LiveRecord> {
    if (this.failNext !== null) {
      const error = this.failNext;
      this.failNext = null;
      throw error;
    }
    if (this.holdNext) {
      this.holdNext = false;
      await this.gate();
    }
    return super.change(mutator);
  }
}

describe('LiveSession: failures by code and status', () => {
  type Row = {
    name: string;
    on: 'changes' | 'commit' | 'upload';
    error: unknown;
    draft: boolean;
    status: LiveStatus;
    retry: boolean;
    recovery: boolean;
    blocked?: 'permanent';
    /** The failure's code the block keeps, where the window tells the user about it. */
    code?: string;
    modeChanges?: number;
  };
  const coded = (message: string, code: string) => Object.assign(new Error(message), { code });
  const withMedia = (value: Canvas) => ({ ...value, items: value.items.map((entry) => (entry.id === 'a' ? { ...entry, title: 'kept', assetId: 'big.wav' } : entry)) });
  const rows: Row[] = [
    { name: 'canvas_removed', on: 'changes', error: failure(410, 'canvas_removed'), draft: true, status: 'offline', retry: false, recovery: false, modeChanges: 1 },
    { name: 'live_disabled', on: 'changes', error: failure(409, 'live_disabled'), draft: true, status: 'offline', retry: true, recovery: false, modeChanges: 1 },
    { name: 'live_generation_changed', on: 'changes', error: failure(409, 'live_generation_changed'), draft: false, status: 'offline', retry: true, recovery: false, modeChanges: 1 },
    { name: 'quota_exceeded with a draft', on: 'commit', error: failure(403, 'quota_exceeded'), draft: true, status: 'conflict', retry: false, recovery: true, blocked: 'permanent', code: 'quota_exceeded' },
    { name: 'quota_or_upload_limit with a draft', on: 'changes', error: failure(413, 'quota_or_upload_limit'), draft: true, status: 'conflict', retry: false, recovery: true, blocked: 'permanent', code: 'quota_or_upload_limit' },
    { name: 'an upload over 50 MB', on: 'upload', error: coded('Cloud upload exceeds 50 MB', 'invalid_upload_size'), draft: true, status: 'conflict', retry: false, recovery: true, blocked: 'permanent', code: 'invalid_upload_size' },
    { name: 'quota_exceeded without drafts', on: 'changes', error: failure(403, 'quota_exceeded'), draft: false, status: 'error', retry: false, recovery: false },
    { name: 'commit refused 413', on: 'commit', error: failure(413, 'too_large'), draft: true, status: 'conflict', retry: false, recovery: true, blocked: 'permanent' },
    { name: 'commit refused 422', on: 'commit', error: failure(422, 'invalid_ops'), draft: true, status: 'conflict', retry: false, recovery: true, blocked: 'permanent' },
    { name: 'live_canvas_limit', on: 'changes', error: failure(409, 'live_canvas_limit'), draft: true, status: 'error', retry: false, recovery: true },
    { name: '401 with a draft', on: 'changes', error: failure(401, 'unauthorized'), draft: true, status: 'error', retry: false, recovery: true },
    { name: '403 without drafts', on: 'changes', error: failure(403, 'forbidden'), draft: false, status: 'error', retry: false, recovery: false },
    { name: '429', on: 'changes', error: failure(429, 'rate_limited'), draft: true, status: 'offline', retry: true, recovery: false },
    { name: '500 on commit', on: 'commit', error: failure(500, 'internal'), draft: true, status: 'offline', retry: true, recovery: false },
    { name: 'a network failure', on: 'changes', error: new TypeError('fetch failed'), draft: true, status: 'offline', retry: true, recovery: false },
    { name: 'an invalid acknowledgement', on: 'commit', error: undefined, draft: true, status: 'offline', retry: true, recovery: false },
  ];

  it.each(rows)('$name: $status, retry $retry, recovery $recovery', async (row) => {
    const live = session();
    if (row.draft) await live.session.edit(server.canvas, row.on === 'upload' ? withMedia(server.canvas) : setItem('a', { title: 'kept' })(server.canvas));
    if (row.error === undefined) server.script.commit = [() => ({ seq: 0 })];
    else server.fail(row.on, row.error);
    await live.session.start();
    const call = { commit: 'commit', upload: 'upload', changes: 'changes 0' }[row.on];
    await until(() => server.calls.some((made) => made === call || made.startsWith(`${call} `)), row.on);
    await settle();
    expect(status(live)).toBe(row.status);
    expect(clock.pending()).toEqual(row.retry ? [500] : []);
    const stored = await record();
    expect(stored.recovery !== undefined).toBe(row.recovery);
    if (row.recovery) expect(stored.recovery?.items[0].title).toBe('kept');
    expect(stored.blockedReason).toBe(row.blocked);
    expect(stored.blockedCode).toBe(row.code);
    expect(live.session.blockedCode).toBe(row.code);
    expect(stored.drafts).toHaveLength(row.draft ? 1 : 0);
    expect(live.modeChanges).toBe(row.modeChanges ?? 0);
  });
});

describe('LiveSession: rebasing and blocking', () => {
  /** A synced session gone offline, with a remote change on the server and a local edit made meanwhile. */
  async function collide(remote: LiveOp[], local: (value: Canvas) => Canvas): Promise<Observed> {
    const live = session();
    await started(live);
    clock.offline = true;
    server.push(remote);
    await until(() => status(live) === 'offline', 'offline');
    await live.session.edit(shown(live), local(shown(live)));
    clock.offline = false;
    live.session.retry();
    return live;
  }

  it('rebases a draft that edits the same field as somebody else, and its value wins', async () => {
    const live = await collide([{ type: 'set', id: 'a', fields: { title: 'theirs' } }], setItem('a', { title: 'mine' }));
    await until(() => status(live) === 'synced', 'synced');
    expect(server.canvas.items[0].title).toBe('mine');
    expect((await record()).recovery?.items[0].title).toBe('theirs');
  });

  it('blocks a draft that removes an item somebody else edited', async () => {
    const live = await collide([{ type: 'set', id: 'b', fields: { x: 99 } }], (value) => ({ ...value, items: value.items.filter((entry) => entry.id !== 'b') }));
    await until(() => status(live) === 'conflict', 'conflict');
    const stored = await record();
    expect(stored.blockedReason).toBe('conflict');
    expect(stored.blocked).toBe(stored.drafts[0].mutationId);
    expect(stored.recovery?.items.map((entry) => entry.id)).toEqual(['a', 'c']);
    expect(server.count('commit')).toBe(0);
  });

  it('after three live_conflicts in one flush leaves the draft rebased, reports pending and retries after the back-off', async () => {
    const live = session();
    await started(live);
    let n = 0;
    const conflict = () => {
      n += 1;
      // Not waking the parked poll: its follow-up pass would cut the back-off short.
      server.push([{ type: 'set', id: 'c', fields: { x: n } }], [], crypto.randomUUID(), false);
      throw failure(409, 'live_conflict');
    };
    server.script.commit = [conflict, conflict, conflict];
    const [before, after] = edited(shown(live), setItem('a', { title: 'mine' }));
    await live.session.edit(before, after);
    await until(() => server.count('commit') === 3 && clock.pending().includes(500), () => `three conflicts ${server.calls} ${clock.pending()} ${live.statuses}`);
    await settle();
    expect(status(live)).toBe('pending');
    const stored = await record();
    expect(stored.drafts).toHaveLength(1);
    expect(stored.drafts[0].observedSeq).toBe(3);
    expect(stored.drafts[0].payload).toBeUndefined();
    expect(stored.blocked).toBeUndefined();
    clock.fire();
    await until(() => status(live) === 'synced', 'synced');
    expect(server.canvas.items[0].title).toBe('mine');
  });

  it('blocks the draft permanently when live_conflict comes while the server has not moved past its base', async () => {
    const live = session();
    await started(live);
    server.fail('commit', failure(409, 'live_conflict'));
    await live.session.edit(...edited(shown(live), setItem('a', { title: 'mine' })));
    await until(() => status(live) === 'conflict', 'conflict');
    expect((await record()).blockedReason).toBe('permanent');
  });

  it('keep-local on a draft that sets an item the server deleted fails and leaves the journal unchanged; use-cloud resolves it', async () => {
    const live = await collide([{ type: 'remove', id: 'b' }], setItem('b', { fill: '#ff0000' }));
    await until(() => status(live) === 'conflict', 'conflict');
    const before = await record();
    await expect(live.session.resolveConflict('keep-local')).rejects.toThrow('Recover this card as a copy');
    expect(await record()).toEqual(before);
    const local = await live.session.getRecovery();
    expect(local?.items.find((entry) => entry.id === 'b')?.fill).toBe('#ff0000');
    await live.session.resolveConflict('use-cloud');
    await until(() => status(live) === 'synced', 'synced');
    const after = await record();
    expect(after.drafts).toEqual([]);
    expect(after.recovery?.items.find((entry) => entry.id === 'b')?.fill).toBe('#ff0000');
    expect(shown(live).items.map((entry) => entry.id)).toEqual(['a', 'c']);
  });

  it('a draft whose medium is over the upload limit stays blocked without retries until use-cloud, after which later edits are sent', async () => {
    const live = session();
    await started(live);
    server.fail('upload', Object.assign(new Error('Cloud upload exceeds 50 MB'), { code: 'invalid_upload_size' }), 5);
    const big = { ...server.canvas, items: [...server.canvas.items, { ...item('big'), type: 'audio' as const, assetId: 'big.wav' }] };
    await live.session.edit(server.canvas, big);
    await until(() => status(live) === 'conflict', 'conflict');
    await settle();
    expect(clock.pending()).toEqual([]);
    const uploadsWhenBlocked = server.calls.filter((call) => call.startsWith('upload')).length;
    expect(uploadsWhenBlocked).toBe(1);
    // Another edit does not start another attempt at the blocked one.
    await live.session.edit(big, setItem('a', { title: 'later' })(big));
    await settle();
    expect(server.calls.filter((call) => call.startsWith('upload'))).toHaveLength(uploadsWhenBlocked);
    expect(live.session.blockedCode).toBe('invalid_upload_size');

    await live.session.resolveConflict('use-cloud');
    await until(() => status(live) === 'synced', 'synced');
    expect(live.session.blockedCode).toBeUndefined();
    expect((await record()).blockedCode).toBeUndefined();
    expect(server.canvas.items.map((entry) => entry.id)).toEqual(['a', 'b', 'c']);
    expect(server.canvas.items[0].title).toBe('later');
  });

  it('keep-local re-expresses a blocked draft on the server state and sends it', async () => {
    const live = await collide([{ type: 'set', id: 'b', fields: { x: 99 } }], (value) => ({ ...value, items: value.items.filter((entry) => entry.id !== 'b') }));
    await until(() => status(live) === 'conflict', 'conflict');
    await live.session.resolveConflict('keep-local');
    await until(() => status(live) === 'synced', 'synced');
    expect(server.canvas.items.map((entry) => entry.id)).toEqual(['a', 'c']);
  });

  it.each([
    ['without a conflict', false, 'Missing live conflict'],
    ['on a stopped session', true, 'Live session closed'],
  ])('refuses to resolve %s', async (_name, stop, message) => {
    const live = session();
    await started(live);
    if (stop) live.session.stop();
    const before = await record();
    await expect(live.session.resolveConflict('use-cloud')).rejects.toThrow(message);
    expect(await record()).toEqual(before);
  });

  it('resends a frozen body unchanged after a restart and drops the draft when it comes back', async () => {
    const first = session();
    await started(first);
    server.holding.add('commit');
    await first.session.edit(...edited(shown(first), setItem('a', { title: 'once' })));
    await until(() => server.count('commit') === 1, 'commit sent');
    const frozen = (await record()).drafts[0].payload;
    expect(frozen).toMatchObject({ baseSeq: 0 });
    first.session.stop();
    // The restarted session resends while the first sending is still held at the server; the
    // first is applied after its client stopped waiting, the second is answered as a repeat.
    const second = session();
    await second.session.start();
    await until(() => server.count('commit') === 2, 'resent');
    server.holding.delete('commit');
    server.release();
    await until(() => status(second) === 'synced', 'synced');
    const commits = server.calls.filter((call) => call.startsWith('commit'));
    expect(commits).toEqual([`commit ${frozen?.mutationId} 0`, `commit ${frozen?.mutationId} 0`]);
    expect(server.bodies[1]).toEqual(frozen);
    expect(server.changesList.map((change) => change.mutationId)).toEqual([frozen?.mutationId]);
    expect((await record()).drafts).toEqual([]);
    expect(shown(second).items[0].title).toBe('once');
  });
});

describe('LiveSession: retry timing and the long poll', () => {
  it('offline: retries after 500 ms, 1 s, 2 s … 30 s; a completed pass resets the delay', async () => {
    const live = session();
    clock.offline = true;
    await live.session.start();
    await until(() => status(live) === 'offline', 'offline');
    const delays: number[] = [];
    for (let n = 0; n < 8; n += 1) {
      delays.push(...clock.pending());
      const calls = server.calls.length;
      clock.fire();
      await settle();
      expect(server.calls.length).toBe(calls);
    }
    expect(delays).toEqual([500, 1000, 2000, 4000, 8000, 16000, RETRY_MAX_MS, RETRY_MAX_MS]);
    clock.offline = false;
    clock.fire();
    await until(() => status(live) === 'synced', 'synced');
    clock.offline = true;
    server.push([{ type: 'rename', name: 'wake' }]);
    await until(() => status(live) === 'offline', 'offline again');
    expect(clock.pending()).toEqual([500]);
  });

  it('re-arms a long poll answered with the same seq after 100 ms, without a sync pass', async () => {
    const live = session();
    await started(live);
    const changes = server.count('changes');
    server.wake();
    await until(() => clock.pending().length === 1, 're-arm timer');
    expect(clock.pending()).toEqual([100]);
    expect(server.count('wait')).toBe(1);
    clock.fire();
    await until(() => server.count('wait') === 2, 'second poll');
    expect(server.count('changes')).toBe(changes);
  });

  it('a reply above the applied seq starts a pass, and only a successful pass arms the next poll', async () => {
    const live = session();
    await started(live);
    server.fail('changes', failure(500, 'internal'));
    server.push([{ type: 'rename', name: 'News' }]);
    await until(() => status(live) === 'offline', 'offline');
    await settle();
    expect(clock.pending()).toEqual([500]);
    expect(server.count('wait')).toBe(1);
    clock.fire();
    await until(() => status(live) === 'synced' && server.count('wait') === 2, 'poll re-armed by the pass');
    expect(shown(live).name).toBe('News');
  });

  it('a long poll that reports another generation calls onModeChanged and starts a pass', async () => {
    const live = session();
    await started(live);
    server.generation = 1;
    server.wake();
    // The poll's report, then the pass that meets the new generation.
    await until(() => live.modeChanges === 2 && status(live) === 'offline', 'mode change');
    expect(clock.pending()).toEqual([500]);
  });

  it('stop cancels the poll and timers, and reports nothing more', async () => {
    const live = session();
    await started(live);
    live.session.stop();
    await settle();
    expect(server.parkedPolls).toBe(0);
    server.push([{ type: 'rename', name: 'late' }]);
    live.session.retry();
    await settle();
    expect(live.statuses).toEqual(['connecting', 'synced']);
    expect(clock.pending()).toEqual([]);
  });
});

describe('LiveSession: media', () => {
  const image = (id: string, assetId: string) => item(id, { type: 'image', assetId, shape: undefined, mime: 'image/png' });
  const bound = (localAssetId: string) => ({ localAssetId, assetId: `cloud-${localAssetId.replace(/\W/g, '')}`, bytes: 10 });

  beforeEach(() => {
    server = new FakeLiveServer(canvas([image('p', 'p.png'), image('q', 'q.png')]));
    server.bind(bound('p.png'), bound('q.png'));
  });

  it('fetches one binding at a time, each once per session, and turns synced only after the last', async () => {
    server.holding.add('hydrate');
    const live = session();
    await live.session.start();
    await until(() => server.count('hydrate') === 1 && status(live) === 'pending', 'first fetch');
    await settle();
    expect(server.count('hydrate')).toBe(1);
    server.release();
    await until(() => server.count('hydrate') === 2, 'second fetch');
    expect(status(live)).toBe('pending');
    server.release();
    await until(() => status(live) === 'synced', 'synced');
    server.holding.delete('hydrate');
    server.push([{ type: 'set', id: 'p', fields: { x: 5 } }]);
    await until(() => shown(live).items[0].x === 5, 'change');
    expect(server.calls.filter((call) => call.startsWith('hydrate'))).toEqual(['hydrate p.png', 'hydrate q.png']);
  });

  it('keeps a failed binding outstanding: never synced, fetched again on its own doubling delay', async () => {
    server.fail('hydrate', new Error('download failed'), 4);
    const live = session();
    await live.session.start();
    await until(() => status(live) === 'error', 'error');
    const delays: number[] = [];
    for (let n = 0; n < 3; n += 1) {
      delays.push(...clock.pending());
      clock.fire();
      await until(() => server.count('hydrate') === n + 2 && status(live) === 'error', `fetch ${n + 2}`);
      await settle();
    }
    expect(delays).toEqual([500, 1000, 2000]);
    expect(live.statuses).not.toContain('synced');
    clock.fire();
    await until(() => status(live) === 'synced', 'synced after the fetches');
    expect(server.calls.filter((call) => call.startsWith('hydrate'))).toEqual(['hydrate p.png', 'hydrate p.png', 'hydrate p.png', 'hydrate p.png', 'hydrate p.png', 'hydrate q.png']);
  });
});

describe('receiving checks', () => {
  const base = (): LiveRecord => ({ seq: 2, canonical: canvas([item('a')]), assets: [], drafts: [], version: 4 });
  const change = (seq: number, ops: unknown = [{ type: 'rename', name: `n${seq}` }]) => ({ seq, mutationId: `m${seq}`, ops, assets: [] });

  it.each<[string, unknown, string]>([
    ['another generation', { seq: 3, generation: 1, changes: [change(3)] }, 'Live generation changed'],
    ['a seq below the asked one', { seq: 1, generation: 0, changes: [] }, 'Live replay gap'],
    ['a newer seq without changes', { seq: 3, generation: 0, changes: [] }, 'Live replay gap'],
    ['a newer seq whose page skips the next change', { seq: 4, generation: 0, changes: [change(4)] }, 'Live replay gap'],
    ['a non-array list', { seq: 3, generation: 0, changes: {} }, 'Live replay gap'],
  ])('refuses %s', (_name, reply, message) => {
    expect(() => checkChangesReply(reply, 2, 0)).toThrow(message);
  });

  it('accepts a page that starts with already applied changes', () => {
    expect(checkChangesReply({ seq: 4, changes: [change(2), change(3)] }, 2, 0).seq).toBe(4);
  });

  it.each<[string, unknown, string]>([
    ['a change skipping a number', change(4), 'Live replay gap'],
    ['operations failing the check', change(3, [{ type: 'set', id: 'a' }]), 'Invalid live project'],
    ['a result that is no valid canvas', change(3, [{ type: 'rename', name: 5 }]), 'Invalid live project'],
    [
      'a result whose JSON text passes 8 MiB (it could never be stored)',
      change(3, Array.from({ length: 42 }, (_, n) => ({ type: 'add', item: item(`t${n}`, { content: 'x'.repeat(200_000) }) }))),
      'Invalid live project',
    ],
    ['an image without binding', change(3, [{ type: 'add', item: item('i', { type: 'image', assetId: 'x.png' }) }]), 'Missing live asset binding'],
  ])('refuses %s', (_name, value, message) => {
    expect(() => applyLiveChange(base(), value)).toThrow(message);
  });

  it('a refused change leaves the journal untouched', async () => {
    const live = session();
    await started(live);
    const before = await record();
    server.script.changes = [() => ({ seq: 1, generation: 0, changes: [change(1, [{ type: 'order' }])] })];
    server.push([{ type: 'rename', name: 'x' }]);
    await until(() => status(live) === 'offline', 'offline');
    expect(await record()).toEqual(before);
    expect(clock.pending()).toEqual([500]);
  });
});
