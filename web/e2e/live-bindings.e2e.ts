// Live bindings through the test host's real outbox commands: a linked canvas whose record holds a
// pending change is marked live with that change's id, and the bindings read back list its text.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Canvas, Workspace } from '../src/base/model/document';
import { bindingText } from '../src/services/live/protocol';
import { keepFailureScreenshots, launchBrowser, type BrowserWindow, type TestBrowser } from './harness/browser';
import { testPagesDir } from './harness/paths';
import { startTestHost, type TestHost } from './harness/testHost';

type Outcome<T> = { ok: T } | { error: string };
interface OutboxRecord {
  canvasId: string;
  localVersion: number;
  pending: { mutationId: string } | null;
}
interface PageBindings {
  enterAccountWorkspace(): Promise<Outcome<{ accountId: string; generation: number; mode: string }>>;
  save(workspace: Workspace): Promise<Outcome<null>>;
  load(): Promise<Outcome<{ workspace: Workspace | null }>>;
  enable(canvasId: string): Promise<Outcome<unknown>>;
  record(canvasId: string): Promise<Outcome<OutboxRecord | null>>;
  mark(workspace: Workspace, canvasId: string, text: string, record: OutboxRecord | null): Promise<Outcome<null>>;
  read(): Promise<Outcome<Record<string, string>>>;
}

const ACCOUNT = 'account_6f1c2a44-3b5e-4d2a-9c8f-0e1d2c3b4a59';
const NOW = 1_900_000_000;
const CANVAS = '6a0f3c52-8d1e-4b7a-9c2f-1e3d5b7a9c0e';
const OTHER = '0b1c2d3e-4f50-4a6b-8c7d-8e9fa0b1c2d3';

let browser: TestBrowser;
let host: TestHost;

keepFailureScreenshots();

beforeAll(async () => {
  [browser, host] = await Promise.all([
    launchBrowser(),
    startTestHost({
      pages: testPagesDir,
      args: [
        '--now', String(NOW),
        '--cloud', 'http://127.0.0.1:9',
        '--stored-session', JSON.stringify({ accountId: ACCOUNT, sessionId: '4e7d3b2a-1c0f-4e9d-8b7a-6c5d4e3f2a1b', expiresAt: NOW + 3600 }),
        '--credential', 'AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8',
      ],
    }),
  ]);
});

afterAll(async () => {
  await browser?.close();
  await host?.stop();
});

const at = '2026-01-01T00:00:00.000Z';
function canvas(id: string, title: string): Canvas {
  return {
    id,
    name: 'Board',
    createdAt: at,
    updatedAt: at,
    viewport: { x: 0, y: 0, zoom: 1 },
    items: [{ id: 'i1', type: 'shape', shape: 'rectangle', title, x: 0, y: 0, width: 10, height: 10, createdAt: at }],
  };
}
function workspace(...projects: Canvas[]): Workspace {
  return { schemaVersion: 2, activeProjectId: projects[0].id, projects } as Workspace;
}

/** Runs one call of the page's binding functions. */
function call<K extends keyof PageBindings>(w: BrowserWindow, name: K, ...args: Parameters<PageBindings[K]>): ReturnType<PageBindings[K]> {
  return w.page.evaluate(
    ([n, a]) => {
      const page = (window as unknown as { liveBindings: Record<string, (...x: unknown[]) => unknown> }).liveBindings;
      return page[n](...a);
    },
    [name, args] as const,
  ) as ReturnType<PageBindings[K]>;
}

function ok<T>(outcome: Outcome<T>): T {
  if ('error' in outcome) throw new Error(`the call failed: ${outcome.error}\n${host.log()}`);
  return outcome.ok;
}

describe('live bindings through the native outbox', () => {
  it('marks a canvas with a pending change live with its id, then lists its binding text', async () => {
    const w = await browser.open(host, 'main', '/live-bindings.html');
    await w.page.waitForFunction(() => document.getElementById('status')?.textContent === 'ready');

    expect(ok(await call(w, 'enterAccountWorkspace'))).toEqual({ accountId: ACCOUNT, generation: 2, mode: 'cloud' });
    expect(ok(await call(w, 'read'))).toEqual({});

    // A linked canvas beside one that is not; linking queues its first change, and a later change
    // of its content travels behind that one.
    expect(ok(await call(w, 'save', workspace(canvas(CANVAS, 'first'), canvas(OTHER, 'other'))))).toBeNull();
    ok(await call(w, 'enable', CANVAS));
    const linked = ok(await call(w, 'record', CANVAS));
    const changed = workspace(canvas(CANVAS, 'second 画布'), canvas(OTHER, 'other'));
    expect(ok(await call(w, 'save', changed))).toBeNull();
    const record = ok(await call(w, 'record', CANVAS));
    expect(record?.pending?.mutationId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(record).toMatchObject({ canvasId: CANVAS, localVersion: 2, pending: { mutationId: linked?.pending?.mutationId } });

    // The native refusal of another or a missing pending change reaches the caller unchanged, and nothing moves.
    const text = bindingText('r:7', 1, true);
    expect(text).toBe('on:1:r:7');
    const other: OutboxRecord = { canvasId: CANVAS, localVersion: 2, pending: { mutationId: OTHER } };
    for (const stale of [other, null]) {
      expect(await call(w, 'mark', changed, CANVAS, text, stale)).toEqual({ error: 'The response does not match the pending mutation' });
    }
    expect(ok(await call(w, 'record', CANVAS))).toEqual(record);
    expect(ok(await call(w, 'read'))).toEqual({});

    // Marked with the pending change's id: the record is gone, the workspace stored and the text listed.
    const live = workspace(canvas(CANVAS, 'live'), canvas(OTHER, 'other'));
    expect(ok(await call(w, 'mark', live, CANVAS, text, record))).toBeNull();
    expect(ok(await call(w, 'record', CANVAS))).toBeNull();
    expect(ok(await call(w, 'load')).workspace?.projects.map((p) => p.items[0].title)).toEqual(['live', 'other']);
    expect(ok(await call(w, 'read'))).toEqual({ [CANVAS]: text });

    // Marked again with another text and no pending change: the one entry takes the new text.
    const paused = bindingText('r:7', 1, false);
    expect(ok(await call(w, 'mark', live, CANVAS, paused, null))).toBeNull();
    expect(ok(await call(w, 'read'))).toEqual({ [CANVAS]: 'off:1:r:7' });

    // What reached the native side: the arguments of each call, with the account workspace's generation.
    const marks = (await host.calls()).filter((c) => c.name === 'cloud_mark_live').map((c) => c.args);
    const expectedMutation = record?.pending?.mutationId;
    expect(marks).toEqual([
      { workspace: changed, canvasId: CANVAS, revision: text, expectedMutation: OTHER, expectedGeneration: 2 },
      { workspace: changed, canvasId: CANVAS, revision: text, expectedMutation: null, expectedGeneration: 2 },
      { workspace: live, canvasId: CANVAS, revision: text, expectedMutation, expectedGeneration: 2 },
      { workspace: live, canvasId: CANVAS, revision: paused, expectedMutation: null, expectedGeneration: 2 },
    ]);
    // Chromium logs the replies of the two refused calls; nothing else went wrong on the page.
    const refused = expect.stringMatching(/status of 400 .*\/ipc\/cloud_mark_live\)$/);
    expect(w.errors).toEqual([refused, refused]);
  });
});
