// The sync owner and live mode over the fake world: when the outbox watch runs, and which canvases
// count as live, as the user's actions move the window between workspaces.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n';
import type { CanvasListEntry } from '../cloudSync/client';
import { ACCOUNT, fixture, testCanvas, until, workspaceOf, World, type Fixture } from '../../testing/testWorld';

let open: Fixture | undefined;
beforeEach(() => setLanguage('zh-CN'));
afterEach(() => {
  open?.detach();
  open = undefined;
});

const ACCOUNT_SCOPE = `account:production:${ACCOUNT}`;

async function inAccount(world: World): Promise<Fixture> {
  open = fixture(world);
  const f = open;
  await until(() => f.controller.view().state.activity === null && f.controller.view().state.quota !== null, 'start-up');
  await f.controller.selectAccount();
  await until(() => f.controller.view().state.activity === null && !f.store.getState().switching, 'account');
  expect(f.store.getState().scopeKey).toBe(ACCOUNT_SCOPE);
  return f;
}

const watching = (f: Fixture) => f.controller['watch'].running;

describe('CanvasSync watch', () => {
  it.each<[string, (f: Fixture) => Promise<void> | void, boolean, boolean]>([
    ['the account workspace shown', () => undefined, true, false],
    ['a cancel', (f) => f.controller.cancel(), false, true],
    [
      'a cancel, then resuming',
      async (f) => {
        f.controller.cancel();
        await f.controller.resumeSync();
      },
      true,
      false,
    ],
    ['the local workspace shown', (f) => f.controller.viewLocal(), false, false],
  ])('after %s', async (_name, act, running, paused) => {
    const f = await inAccount(new World());
    await until(() => watching(f), 'watch');
    await act(f);
    await until(() => watching(f) === running && !f.store.getState().switching, 'watch state');
    expect(f.controller.view().state.syncPaused).toBe(paused);
  });
});

describe('LiveMode', () => {
  it.each<[string, CanvasListEntry | undefined, boolean, boolean]>([
    ['a canvas the list shows live', { canvasId: 'c', revision: 'r', live: true }, true, true],
    ['a canvas the list shows not live', { canvasId: 'c', revision: 'r', live: false }, true, false],
    ['an unlisted canvas without a live binding', undefined, true, false],
    ['a live canvas while the local workspace is shown', { canvasId: 'c', revision: 'r', live: true }, false, false],
  ])('%s counts as live: %s', async (_name, entry, accountShown, live) => {
    const world = new World();
    world.account = workspaceOf(testCanvas('Board', 1, 'c'));
    const f = await inAccount(world);
    if (!accountShown) await f.controller.viewLocal();
    f.controller['data'].takeList(entry === undefined ? [] : [entry], ACCOUNT);
    expect(f.controller.isLiveCanvas('c')).toBe(live);
  });

  it('keeps the loaded history only for the account it was loaded for', async () => {
    const f = await inAccount(new World());
    const live = f.controller['liveMode'];
    live['loaded'] = { id: 'c', scope: ACCOUNT, points: [{ seq: 1, createdAt: 0 }] };
    expect(live.history?.id).toBe('c');
    live['loaded'] = { id: 'c', scope: 'acct-2', points: [] };
    expect(live.history).toBeNull();
  });
});
