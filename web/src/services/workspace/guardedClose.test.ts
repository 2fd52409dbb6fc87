import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import type { Workspace } from '../../base/model/document';
import { GuardedClose } from './guardedClose';
import { defaultWorkspace, loadResult, MemoryStorage, storeFixture } from '../../testing/workspaceTestSupport';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  setLanguage('zh-CN');
});

const settle = () => vi.advanceTimersByTimeAsync(0);

function renamed(name: string) {
  return (workspace: Workspace): Workspace => ({
    ...workspace,
    projects: workspace.projects.map((canvas, index) => (index === 0 ? { ...canvas, name } : canvas)),
  });
}

const WARNING = '最近的修改暂时无法写入本地数据库，已暂存到应急日志，下次启动时会自动恢复。';
const ERROR = '最近的修改无法保存，也无法暂存到应急日志，因此暂不能关闭。请释放磁盘空间后重试，或先用「导出画布包」把重要画布另存到其他位置。';

interface Row {
  name: string;
  saves: 'work' | 'fail';
  storage: 'works' | 'full';
  answer?: boolean;
  canClose?: boolean;
  secondRequest?: boolean;
  dialogs: string[];
  acted: boolean;
  saved: boolean;
}

const ROWS: Row[] = [
  { name: 'saves, then acts', saves: 'work', storage: 'works', dialogs: [], acted: true, saved: true },
  { name: 'saves with a full storage too', saves: 'work', storage: 'full', dialogs: [], acted: true, saved: true },
  { name: 'failing save: asks once, "仍然关闭" acts', saves: 'fail', storage: 'works', answer: true, dialogs: [`ask:${WARNING}`], acted: true, saved: false },
  { name: 'failing save: "返回" stops', saves: 'fail', storage: 'works', answer: false, dialogs: [`ask:${WARNING}`], acted: false, saved: false },
  { name: 'failing save and storage: error, no action', saves: 'fail', storage: 'full', dialogs: [`message:${ERROR}`], acted: false, saved: false },
  { name: 'canClose refusing: nothing', saves: 'work', storage: 'works', canClose: false, dialogs: [], acted: false, saved: false },
  { name: 'a second request while one runs is ignored', saves: 'work', storage: 'works', secondRequest: true, dialogs: [], acted: true, saved: true },
];

describe.each([
  ['quit', 'desktop-quit-request'],
  ['close', 'desktop-close-request'],
] as const)('the guarded %s', (action, event) => {
  it.each(ROWS)('$name', async (row) => {
    const storage = new MemoryStorage();
    const { shell, bridge, store } = storeFixture(
      {
        load_workspace: () => loadResult(defaultWorkspace()),
        save_workspace: row.saves === 'work' ? () => null : () => { throw 'database is locked'; },
      },
      storage,
    );
    await settle();
    store.change(renamed('unsaved'));
    storage.failWrites = row.storage === 'full';
    if (row.answer !== undefined) shell.askAnswers.push(row.answer);
    if (row.canClose === false) store.addCloseVeto(() => false);
    const stop = new GuardedClose(store, bridge, shell).listen();
    await settle();

    shell.deliver(event);
    if (row.secondRequest) shell.deliver(event);
    await settle();

    expect(shell.dialogs.map((dialog) => `${dialog.kind}:${dialog.text}`)).toEqual(row.dialogs);
    const acted = action === 'quit' ? shell.callsOf('desktop_exit').length : shell.windowActions.filter((a) => a === 'hide').length;
    expect(acted).toBe(row.acted ? 1 : 0);
    expect(shell.callsOf('save_workspace').length > 0).toBe(row.canClose !== false);
    expect(store.hasUnsavedChanges).toBe(!row.saved);
    if (row.acted && !row.saved) {
      // Closing with consent leaves the edit in the emergency copy for the next start.
      expect(JSON.parse(storage.getItem('orvel-emergency-v1') ?? 'null').projects[0].name).toBe('unsaved');
    }
    stop();
  });
});

// At start-up the main view moves the store to the account's workspace; a request that comes
// meanwhile must not be lost.
describe.each([
  ['quit', 'desktop-quit-request'],
  ['close', 'desktop-close-request'],
] as const)('the guarded %s during a transition', (action, event) => {
  const acted = (shell: ReturnType<typeof storeFixture>['shell']) =>
    action === 'quit' ? shell.callsOf('desktop_exit').length : shell.windowActions.filter((a) => a === 'hide').length;

  it.each([
    ['comes while the transition runs', false],
    ['saves an edit while a transition starts', true],
  ])('%s: waits for it, then saves the workspace it shows and acts', async (_name, editFirst) => {
    let releaseSave: (() => void) | undefined;
    let blockSaves = editFirst;
    const { shell, bridge, store } = storeFixture({
      load_workspace: () => loadResult(defaultWorkspace()),
      save_workspace: () =>
        blockSaves
          ? new Promise((resolve) => {
              releaseSave = () => resolve(null);
            })
          : null,
    });
    await settle();
    const stop = new GuardedClose(store, bridge, shell).listen();
    await settle();
    if (editFirst) {
      store.change(renamed('local edit'));
      shell.deliver(event);
      await settle();
    }
    let loaded!: () => void;
    const transition = store.transitionScope(async () => {
      await new Promise<void>((resolve) => {
        loaded = resolve;
      });
      bridge.guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
      return loadResult(null);
    });
    if (!editFirst) shell.deliver(event);
    await settle();
    blockSaves = false;
    releaseSave?.();
    await settle();
    expect(acted(shell)).toBe(0);

    loaded();
    await transition;
    await settle();
    expect(acted(shell)).toBe(1);
    const saved = shell.callsOf('save_workspace').map((call) => JSON.stringify(call));
    expect(saved.some((text) => text.includes('local edit'))).toBe(editFirst);
    // The account's new default canvas was saved before the action.
    expect(store.getState()).toMatchObject({ scopeKey: 'account:production:a1', status: 'saved' });
    expect(store.hasUnsavedChanges).toBe(false);
    stop();
  });
});

describe('the guarded close', () => {
  it('shows its dialogs in the interface language with the warning and error kinds', async () => {
    setLanguage('en');
    const storage = new MemoryStorage();
    const { shell, bridge, store } = storeFixture({ load_workspace: () => loadResult(defaultWorkspace()), save_workspace: () => { throw 'x'; } }, storage);
    await settle();
    store.change(renamed('unsaved'));
    const close = new GuardedClose(store, bridge, shell);
    await close.quit();
    storage.failWrites = true;
    await close.quit();
    expect(shell.dialogs.map((dialog) => dialog.options)).toEqual([
      { title: 'Save failed', kind: 'warning', okLabel: 'Close anyway', cancelLabel: 'Back' },
      { title: 'Save failed', kind: 'error' },
    ]);
    expect(shell.dialogs[0].text).toMatch(/^Your latest changes could not be written/);
  });

  it('stops without acting when a transition moved the workspace while it waited', async () => {
    let release!: () => void;
    const { shell, bridge, store } = storeFixture({
      load_workspace: () => loadResult(defaultWorkspace()),
      save_workspace: () => new Promise((resolve) => { release = () => resolve(null); }),
    });
    await settle();
    store.change(renamed('unsaved'));
    const closing = new GuardedClose(store, bridge, shell).quit();
    await settle();
    bridge.guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
    release();
    await closing;
    expect(shell.callsOf('desktop_exit')).toHaveLength(0);
  });

  it('quits on a request that comes while the shell has not yet answered the hide', async () => {
    const { shell, bridge, store } = storeFixture({ load_workspace: () => loadResult(defaultWorkspace()) });
    await settle();
    shell.window!.hide = () => new Promise(() => {});
    const close = new GuardedClose(store, bridge, shell);
    void close.close();
    await settle();
    void close.quit();
    await settle();
    expect(shell.callsOf('desktop_exit')).toHaveLength(1);
  });

  it('quits at once when the workspace never loaded and nothing is unsaved', async () => {
    const { shell, bridge, store } = storeFixture({ load_workspace: () => { throw 'no database'; } });
    await settle();
    expect(store.getState().loadError).toBe('no database');
    void new GuardedClose(store, bridge, shell).quit();
    await settle();
    expect(shell.callsOf('desktop_exit')).toHaveLength(1);
  });

  it('cancels an unload that canClose refuses and otherwise keeps the unsaved edit', async () => {
    const storage = new MemoryStorage();
    const { events, store } = storeFixture({ load_workspace: () => loadResult(defaultWorkspace()) }, storage);
    await settle();
    const refuse = store.addCloseVeto(() => false);
    const refused = new Event('beforeunload', { cancelable: true });
    events.dispatchEvent(refused);
    expect(refused.defaultPrevented).toBe(true);
    refuse();
    store.change(renamed('unsaved'));
    const allowed = new Event('beforeunload', { cancelable: true });
    events.dispatchEvent(allowed);
    expect(allowed.defaultPrevented).toBe(false);
    expect(JSON.parse(storage.getItem('orvel-emergency-v1') ?? 'null').projects[0].name).toBe('unsaved');
  });
});
