import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { createCanvas, createNote, type Workspace } from '../../base/model/document';
import { SAVE_LIMITS } from '../../base/model/textLimits';
import { CLOUD_SAVED_EVENT, emergencyKey } from './store';
import { defaultWorkspace, loadResult, MemoryStorage, storeFixture } from '../../testing/workspaceTestSupport';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  setLanguage('zh-CN');
});

function deferred<T = unknown>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

function renamed(name: string) {
  return (workspace: Workspace): Workspace => ({
    ...workspace,
    projects: workspace.projects.map((canvas, index) => (index === 0 ? { ...canvas, name } : canvas)),
  });
}

function savedNames(calls: { args: unknown }[]): string[] {
  return calls.map((call) => ((call.args as { workspace: Workspace }).workspace.projects[0].name));
}

/** A workspace with one named canvas, stored before the page loads. */
function storedWorkspace(name = 'stored'): Workspace {
  const workspace = defaultWorkspace();
  workspace.projects[0].name = name;
  return workspace;
}

describe('initial load', () => {
  it('saves the default workspace at first start with the generation it read', async () => {
    const { shell, store } = storeFixture();
    await settle();
    const [save] = shell.callsOf('save_workspace');
    expect(save.args).toMatchObject({ expectedGeneration: 0 });
    expect((save.args as { workspace: Workspace }).workspace.projects[0].name).toBe('我的第一个画布');
    expect(store.getState()).toMatchObject({ status: 'saved', scopeKey: 'local', recovered: false });
  });

  it('restores an emergency copy of its scope, saves it and removes it', async () => {
    const storage = new MemoryStorage();
    storage.setItem('orvel-emergency-v1', JSON.stringify(storedWorkspace('from the copy')));
    const { shell, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) }, storage);
    await settle();
    expect(store.getState().workspace?.projects[0].name).toBe('from the copy');
    expect(store.getState().recovered).toBe(true);
    expect(savedNames(shell.callsOf('save_workspace'))).toEqual(['from the copy']);
    expect(storage.getItem('orvel-emergency-v1')).toBeNull();
    store.dismissRecovery();
    expect(store.getState().recovered).toBe(false);
  });

  it.each([
    ['not JSON', '{"schemaVersion":2,'],
    ['not a workspace', JSON.stringify({ schemaVersion: 2, activeProjectId: 'x', projects: [] })],
    ['a JSON text of another kind', '"text"'],
  ])('ignores an emergency copy that is %s', async (_name, text) => {
    const storage = new MemoryStorage();
    storage.setItem('orvel-emergency-v1', text);
    const { shell, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) }, storage);
    await settle();
    expect(store.getState()).toMatchObject({ recovered: false, loadError: '' });
    expect(store.getState().workspace?.projects[0].name).toBe('stored');
    expect(shell.callsOf('save_workspace')).toHaveLength(0);
  });

  it.each([
    ['a stored workspace failing the check', loadResult({ schemaVersion: 2, activeProjectId: 'x', projects: [] })],
    ['a reply that is not a load result', 'nonsense'],
  ])('stops at %s without writing over it', async (_name, reply) => {
    const { shell, store } = storeFixture({ load_workspace: () => reply });
    await settle();
    expect(store.getState()).toMatchObject({ workspace: null, loadError: '画布数据格式不正确，已停止加载以保护原始数据。' });
    store.change(renamed('edit'));
    await vi.advanceTimersByTimeAsync(6_000);
    expect(shell.callsOf('save_workspace')).toHaveLength(0);
  });

  it.each([
    ['the account workspace', { accountId: 'a1', generation: 3, mode: 'cloud' }, 'account:production:a1'],
    ['the local workspace while signed in', { accountId: 'a1', generation: 3, mode: 'local' }, 'local'],
    ['an account workspace without an account', { accountId: null, generation: 3, mode: 'cloud' }, 'local'],
  ])('loads under the scope of %s the native side had selected before the page loaded', async (_name, status, scope) => {
    const storage = new MemoryStorage();
    storage.setItem(emergencyKey(scope), JSON.stringify(storedWorkspace('copy of this scope')));
    const { shell, store, events } = storeFixture(
      { cloud_auth_metadata: () => status, load_workspace: () => loadResult(storedWorkspace()) },
      storage,
    );
    const announced = vi.fn();
    events.addEventListener(CLOUD_SAVED_EVENT, announced);
    await settle();
    expect(store.getState()).toMatchObject({ scopeKey: scope, loadError: '', recovered: true });
    expect(store.getState().workspace?.projects[0].name).toBe('copy of this scope');
    expect(shell.callsOf('load_workspace')[0].args).toEqual({ expectedGeneration: 3 });
    expect(savedNames(shell.callsOf('save_workspace'))).toEqual(['copy of this scope']);
    expect(announced).toHaveBeenCalledTimes(scope === 'local' ? 0 : 1);
  });

  it('takes the media folder of the load reply and fails when the scope moved while loading', async () => {
    const load = deferred();
    const { bridge, store } = storeFixture({ load_workspace: () => load.promise });
    await settle();
    bridge.guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
    load.resolve(loadResult(storedWorkspace()));
    await settle();
    expect(store.getState()).toMatchObject({ workspace: null, loadError: 'Workspace scope changed while loading.' });
    expect(bridge.guard.assetsDir).toBe('/data/assets');
  });
});

describe('edits and saves', () => {
  it('coalesces ten edits within 300 ms into one save 500 ms after the last, one emergency write at 200 ms', async () => {
    const { shell, storage, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    const writesAt: number[] = [];
    const setItem = storage.setItem.bind(storage);
    storage.setItem = (key, value) => {
      writesAt.push(Date.now());
      setItem(key, value);
    };
    const start = Date.now();
    for (let index = 0; index < 10; index += 1) {
      store.change(renamed(`edit ${index}`));
      if (index < 9) await vi.advanceTimersByTimeAsync(300 / 9);
    }
    const lastEdit = Date.now();
    expect(writesAt.map((at) => at - start)).toEqual([200]);
    await vi.advanceTimersByTimeAsync(499);
    expect(shell.callsOf('save_workspace')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(Date.now() - lastEdit).toBe(500);
    expect(savedNames(shell.callsOf('save_workspace'))).toEqual(['edit 9']);
    expect(store.getState().status).toBe('saved');
    expect(storage.getItem('orvel-emergency-v1')).toBeNull();
  });

  it('saves an edit made during a save only after that save settled, saving in between', async () => {
    const saves: ReturnType<typeof deferred>[] = [];
    const { shell, store } = storeFixture({
      load_workspace: () => loadResult(storedWorkspace()),
      save_workspace: () => {
        const save = deferred();
        saves.push(save);
        return save.promise;
      },
    });
    await settle();
    store.change(renamed('first'));
    await vi.advanceTimersByTimeAsync(500);
    expect(saves).toHaveLength(1);
    store.change(renamed('second'));
    await vi.advanceTimersByTimeAsync(1_000);
    expect(saves).toHaveLength(1);
    expect(store.getState().status).toBe('saving');
    saves[0].resolve(null);
    await settle();
    expect(store.getState().status).toBe('saving');
    expect(saves).toHaveLength(2);
    saves[1].resolve(null);
    await settle();
    expect(savedNames(shell.callsOf('save_workspace'))).toEqual(['first', 'second']);
    expect(store.getState().status).toBe('saved');
  });

  it('re-sends a failing save every 5 seconds, keeps the copy, and a reload restores it', async () => {
    const storage = new MemoryStorage();
    const failing = () => {
      throw 'disk I/O error';
    };
    const first = storeFixture({ load_workspace: () => loadResult(storedWorkspace()), save_workspace: failing }, storage);
    await settle();
    first.store.change(renamed('unsaved'));
    await vi.advanceTimersByTimeAsync(500);
    expect(first.store.getState()).toMatchObject({ status: 'error', saveError: 'Error: disk I/O error' });
    const sent = first.shell.callsOf('save_workspace').length;
    await vi.advanceTimersByTimeAsync(15_000);
    expect(first.shell.callsOf('save_workspace').length).toBe(sent + 3);
    expect(JSON.parse(storage.getItem('orvel-emergency-v1') ?? 'null').projects[0].name).toBe('unsaved');
    first.detach();

    const reload = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) }, storage);
    await settle();
    expect(reload.store.getState()).toMatchObject({ recovered: true, status: 'saved' });
    expect(savedNames(reload.shell.callsOf('save_workspace'))).toEqual(['unsaved']);
    expect(storage.getItem('orvel-emergency-v1')).toBeNull();
  });

  it('keeps no timer at rest once everything is saved, and retries again after the next failing save', async () => {
    let failing = false;
    const { shell, store } = storeFixture({
      load_workspace: () => loadResult(storedWorkspace()),
      save_workspace: () => {
        if (failing) throw 'disk I/O error';
        return null;
      },
    });
    await settle();
    store.change(renamed('saved'));
    await vi.advanceTimersByTimeAsync(500);
    await settle();
    expect(store.getState().status).toBe('saved');
    expect(vi.getTimerCount()).toBe(0);
    failing = true;
    store.change(renamed('unsaved'));
    await vi.advanceTimersByTimeAsync(500);
    expect(store.getState().status).toBe('error');
    const sent = shell.callsOf('save_workspace').length;
    failing = false;
    await vi.advanceTimersByTimeAsync(5_000);
    await settle();
    expect(shell.callsOf('save_workspace').length).toBe(sent + 1);
    expect(store.getState().status).toBe('saved');
    await vi.advanceTimersByTimeAsync(5_000);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('refuses to save a document that fails the check after normalising, without a native call', async () => {
    setLanguage('zh-CN');
    const { shell, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    store.change((workspace) => ({ ...workspace, activeProjectId: 'missing' }));
    await vi.advanceTimersByTimeAsync(500);
    expect(store.getState()).toMatchObject({ status: 'error', saveError: 'Error: 无法保存：画布数据未通过校验。' });
    expect(shell.callsOf('save_workspace')).toHaveLength(0);
  });

  it('shortens over-long content before storing it and says so', async () => {
    const { shell, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    const fitted = vi.fn();
    store.onContentFitted(fitted);
    store.change(renamed('短'));
    expect(fitted).not.toHaveBeenCalled();
    store.change(renamed('名'.repeat(SAVE_LIMITS.projectName)));
    expect(fitted).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(500);
    const [saved] = savedNames(shell.callsOf('save_workspace'));
    expect(new TextEncoder().encode(saved).length).toBeLessThanOrEqual(SAVE_LIMITS.projectName);
  });

  it('announces saves of the account workspace', async () => {
    const { bridge, events, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    const announced = vi.fn();
    events.addEventListener(CLOUD_SAVED_EVENT, announced);
    store.change(renamed('local edit'));
    await vi.advanceTimersByTimeAsync(500);
    expect(announced).not.toHaveBeenCalled();
    await store.transitionScope(async () => {
      bridge.guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
      return loadResult(storedWorkspace('account'));
    });
    store.change(renamed('account edit'));
    await vi.advanceTimersByTimeAsync(500);
    expect(announced).toHaveBeenCalledTimes(1);
  });

  it('fails a save whose scope moved before it ran, storing nothing for the wrong workspace', async () => {
    const { bridge, shell, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    store.change(renamed('edit'));
    bridge.guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
    await expect(store.flush()).rejects.toThrow('Workspace scope changed before saving.');
    expect(shell.callsOf('save_workspace')).toHaveLength(0);
  });

  it('writes the emergency copy on pointer and key releases', async () => {
    const { events, storage, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    store.change(renamed('edit'));
    events.dispatchEvent(new Event('pointerup'));
    expect(storage.writes).toEqual(['orvel-emergency-v1']);
    events.dispatchEvent(new Event('keyup'));
    expect(storage.writes).toHaveLength(2);
  });

  it('removes the copy of a scope whose write fails, so no older copy comes back', async () => {
    const storage = new MemoryStorage();
    const { store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()), save_workspace: () => new Promise(() => {}) }, storage);
    await settle();
    store.change(renamed('older'));
    expect(store.writeEmergencyCopy()).toBe(true);
    storage.failWrites = true;
    store.change(renamed('newer'));
    expect(store.writeEmergencyCopy()).toBe(false);
    expect(storage.getItem('orvel-emergency-v1')).toBeNull();
  });

  it('refuses flush before the workspace is ready when edits are pending, and names scopes by key', async () => {
    const { store } = storeFixture({ load_workspace: () => new Promise(() => {}) });
    await expect(store.flush()).resolves.toBeUndefined();
    expect(emergencyKey('local')).toBe('orvel-emergency-v1');
    expect(emergencyKey('account:production:a1')).toBe('orvel-emergency-v1:account:production:a1');
  });
});

describe('the size limit of account canvases', () => {
  const LIMIT = 8_388_608;
  /** Notes of at most 2,000,000 characters (saved texts are cut at 2 MiB) whose canvas text has exactly `bytes`. */
  function filledTo(canvas: ReturnType<typeof createCanvas>, bytes: number) {
    const notes = Array.from({ length: Math.ceil(bytes / 2_000_000) }, (_, n) => createNote('Big', '', { x: 0, y: n * 200 }));
    const empty = { ...canvas, items: [...canvas.items, ...notes] };
    let pad = bytes - new TextEncoder().encode(JSON.stringify(empty)).length;
    const filled = notes.map((note) => {
      const take = Math.min(pad, 2_000_000);
      pad -= take;
      return { ...note, content: 'a'.repeat(take) };
    });
    return { ...canvas, items: [...canvas.items, ...filled] };
  }
  const withCanvas = (canvas: ReturnType<typeof createCanvas>) => (workspace: Workspace): Workspace => ({
    ...workspace,
    projects: workspace.projects.map((held) => (held.id === canvas.id ? canvas : held)),
  });

  async function accountStore(scope: 'account' | 'local' = 'account') {
    const first = createCanvas('Live');
    const second = createCanvas('Other');
    const fixture = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    await fixture.store.transitionScope(async () => {
      if (scope === 'account') fixture.bridge.guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
      return loadResult({ schemaVersion: 2, activeProjectId: first.id, projects: [first, second] });
    });
    const refused: string[] = [];
    fixture.store.onEditRefused((reason) => refused.push(reason));
    return { ...fixture, first, second, refused };
  }

  it.each<[string, boolean, number, 'local' | 'remote']>([
    ['a local edit to exactly the limit', true, LIMIT, 'local'],
    ['a local edit one byte past it', false, LIMIT + 1, 'local'],
    ['a remote canvas one byte past it', false, LIMIT + 1, 'remote'],
    ['a remote canvas at the limit', true, LIMIT, 'remote'],
  ])('%s: taken %s', async (_name, taken, bytes, origin) => {
    const { store, first, refused } = await accountStore();
    const edited = filledTo(first, bytes);
    store.change(withCanvas(edited), origin);
    const held = store.current?.projects.find((canvas) => canvas.id === first.id);
    expect(held).toBe(taken ? edited : first);
    expect(refused).toEqual(taken || origin === 'remote' ? [] : ['画布太大']);
  });

  it('refuses the paste that takes a canvas past the limit (the fifth of 2,000,000 characters) and keeps saving the other canvases', async () => {
    const { shell, store, first, second, refused } = await accountStore();
    const paste = (canvasId: string) => (workspace: Workspace): Workspace => ({
      ...workspace,
      projects: workspace.projects.map((canvas) =>
        canvas.id === canvasId ? { ...canvas, items: [...canvas.items, createNote('Pasted', 'x'.repeat(2_000_000), { x: 0, y: canvas.items.length * 200 })] } : canvas,
      ),
    });
    for (let n = 0; n < 5; n += 1) store.change(paste(first.id));
    expect(refused).toEqual(['画布太大']);
    expect(store.current?.projects.find((canvas) => canvas.id === first.id)?.items).toHaveLength(4);
    store.change(withCanvas({ ...second, items: [createNote('Kept', 'a rectangle', { x: 0, y: 0 })] }));
    await vi.advanceTimersByTimeAsync(500);
    expect(store.getState()).toMatchObject({ status: 'saved', saveError: '' });
    const saved = (shell.callsOf('save_workspace').at(-1)?.args as { workspace: Workspace }).workspace;
    expect(saved.projects.map((canvas) => [canvas.name, canvas.items.length])).toEqual([['Live', 4], ['Other', 1]]);
  });

  it('lets a canvas kept past the limit shrink, and the local workspace has no such limit', async () => {
    const { store, first, refused } = await accountStore();
    const over = filledTo(first, LIMIT + 10);
    store.change(withCanvas(over), 'remote');
    expect(store.current?.projects[0]).toBe(first);
    // As if loaded so: a shrinking edit passes, one that grows it does not.
    store.current = { ...(store.current as Workspace), projects: [over, ...(store.current as Workspace).projects.slice(1)] };
    const shrunk = { ...over, items: over.items.map((item, index) => (index === 0 ? { ...item, content: (item.content ?? '').slice(5) } : item)) };
    store.change(withCanvas(shrunk));
    expect(store.current.projects[0]).toBe(shrunk);
    store.change(withCanvas({ ...shrunk, name: 'Live, renamed longer' }));
    expect(store.current.projects[0]).toBe(shrunk);
    expect(refused).toEqual(['画布太大']);

    const local = await accountStore('local');
    const big = filledTo(local.first, LIMIT + 1);
    local.store.change(withCanvas(big));
    expect(local.store.current?.projects[0]).toBe(big);
    expect(local.refused).toEqual([]);
  });

  it('a shortened edit and a refused one reach every listener until each unsubscribes', async () => {
    const { store, first, refused } = await accountStore();
    const fitted: string[] = [];
    const seen: string[] = [];
    const stopA = store.onContentFitted(() => fitted.push('a'));
    store.onContentFitted(() => fitted.push('b'));
    const stopSeen = store.onEditRefused((reason) => seen.push(reason));
    store.change(renamed('名'.repeat(SAVE_LIMITS.projectName + 1)));
    expect(fitted).toEqual(['a', 'b']);
    store.change(withCanvas(filledTo(first, LIMIT + 1)));
    expect([refused, seen]).toEqual([['画布太大'], ['画布太大']]);
    stopA();
    stopSeen();
    store.change(renamed('名'.repeat(SAVE_LIMITS.projectName + 2)));
    store.change(withCanvas(filledTo(first, LIMIT + 2)));
    expect(fitted).toEqual(['a', 'b', 'b']);
    expect([refused, seen]).toEqual([['画布太大', '画布太大'], ['画布太大']]);
  });
});

describe('live journal writes', () => {
  it('replays a failed journal write before the next save and refuses remote edits until then', async () => {
    const { shell, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    const journal: string[] = [];
    let failNext = true;
    store.onLocalChange((_before, after) => {
      const name = after.projects[0].name;
      if (failNext) {
        failNext = false;
        return Promise.reject(new Error('journal full'));
      }
      journal.push(name);
      return Promise.resolve();
    });
    store.change(renamed('first'));
    await settle();
    expect(store.getState()).toMatchObject({ status: 'error', saveError: 'journal full' });
    store.change(renamed('remote'), 'remote');
    expect(store.current?.projects[0].name).toBe('first');
    const order: string[] = [];
    shell.handlers.save_workspace = () => {
      order.push(`save after ${journal.join(',')}`);
      return null;
    };
    await vi.advanceTimersByTimeAsync(500);
    expect(order).toEqual(['save after first']);
    store.change(renamed('remote'), 'remote');
    expect(store.current?.projects[0].name).toBe('remote');
  });

  it('fails the save while the journal cannot take the replay', async () => {
    const { shell, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    const stopJournal = store.onLocalChange(() => Promise.reject(new Error('journal full')));
    store.change(renamed('edit'));
    await settle();
    stopJournal();
    store.onLocalChange(() => undefined);
    await expect(store.flush()).rejects.toThrow('Live edit journal is unavailable');
    expect(shell.callsOf('save_workspace')).toHaveLength(0);
  });
});

describe('what others register with the store', () => {
  it('two close vetoes: each refuses on its own, and each removal takes back only its own', async () => {
    const { store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    let mediaWork = false;
    let installing = false;
    const removeMedia = store.addCloseVeto(() => !mediaWork);
    const removeInstall = store.addCloseVeto(() => !installing);
    expect(store.canClose()).toBe(true);
    mediaWork = true;
    expect(store.canClose()).toBe(false);
    mediaWork = false;
    installing = true;
    expect(store.canClose()).toBe(false);
    removeMedia();
    expect(store.canClose()).toBe(false);
    removeInstall();
    expect(store.canClose()).toBe(true);
  });

  it('two local-change listeners are both told, and the save waits for the journal writes of both', async () => {
    const { shell, store } = storeFixture({ load_workspace: () => loadResult(storedWorkspace()) });
    await settle();
    const first = deferred();
    const told: string[] = [];
    store.onLocalChange((_before, after) => {
      told.push(`journal ${after.projects[0].name}`);
      return first.promise;
    });
    const stopSecond = store.onLocalChange((_before, after) => {
      told.push(`other ${after.projects[0].name}`);
    });
    store.change(renamed('one'));
    expect(told).toEqual(['journal one', 'other one']);
    await vi.advanceTimersByTimeAsync(500);
    expect(savedNames(shell.callsOf('save_workspace'))).toEqual([]);
    first.resolve(undefined);
    await settle();
    expect(savedNames(shell.callsOf('save_workspace'))).toEqual(['one']);
    stopSecond();
    store.change(renamed('two'));
    expect(told).toEqual(['journal one', 'other one', 'journal two']);
  });

});

describe('transitions', () => {
  async function loaded(handlers = {}) {
    const fixture = storeFixture({ load_workspace: () => loadResult(storedWorkspace('local')), ...handlers });
    await settle();
    return fixture;
  }

  it('keeps the old document editable when the loader fails before switching', async () => {
    const { store } = await loaded();
    await expect(store.transitionScope(() => Promise.reject(new Error('Sign in first')))).rejects.toThrow('Sign in first');
    expect(store.getState()).toMatchObject({ switching: false, loadError: '', generation: 0 });
    store.change(renamed('still editable'));
    expect(store.current?.projects[0].name).toBe('still editable');
  });

  it('leaves no document and a load error when it fails after the switch', async () => {
    const { bridge, store } = await loaded();
    const failing = store.transitionScope(async () => {
      bridge.guard.applyWorkspaceSwitch({ generation: 1, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
      return loadResult({ schemaVersion: 9 });
    });
    await expect(failing).rejects.toThrow('画布数据格式不正确，已停止加载以保护原始数据。');
    expect(store.getState()).toMatchObject({ workspace: null, loadError: '画布数据格式不正确，已停止加载以保护原始数据。' });
  });

  it('keeps the new workspace, without the extra canvas, when making that canvas fails', async () => {
    const { bridge, shell, store } = await loaded();
    const stored = storedWorkspace('in the account');
    const failing = store.transitionScope(
      async () => {
        bridge.guard.applyWorkspaceSwitch({ generation: 1, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
        return loadResult(stored);
      },
      null,
      () => Promise.reject(new Error('画布文件格式或版本不受支持')),
    );
    await expect(failing).rejects.toThrow('画布文件格式或版本不受支持');
    expect(store.getState()).toMatchObject({ scopeKey: 'account:production:a1', generation: 1, loadError: '', switching: false });
    expect(store.current?.projects.map((canvas) => canvas.name)).toEqual(['in the account']);
    expect(shell.callsOf('save_workspace')).toHaveLength(0);
    store.change(renamed('still editable'));
    expect(store.current?.projects[0].name).toBe('still editable');
  });

  it('creates and saves the default canvas of an account workspace without a document', async () => {
    const { bridge, shell, store } = await loaded();
    const reply = await store.transitionScope(async () => {
      bridge.guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
      return { ...loadResult(null), mode: 'cloud' };
    });
    expect(reply.mode).toBe('cloud');
    expect(store.getState()).toMatchObject({ scopeKey: 'account:production:a1', generation: 1, status: 'saved' });
    expect(savedNames(shell.callsOf('save_workspace'))).toEqual(['我的第一个画布']);
  });

  it('replaces a pristine default canvas with the extra canvas and honours a preferred canvas', async () => {
    const { bridge, store } = await loaded();
    const extra = createCanvas('copied');
    await store.transitionScope(
      async () => {
        bridge.guard.applyWorkspaceSwitch({ generation: 0, mode: 'cloud', accountId: 'a1', assetsDir: '/a1' });
        return loadResult(defaultWorkspace());
      },
      null,
      () => extra,
    );
    expect(store.current?.projects.map((canvas) => canvas.name)).toEqual(['copied']);
    expect(store.current?.activeProjectId).toBe(extra.id);

    const two = storedWorkspace('one');
    const second = createCanvas('two');
    second.items.push(createNote('note'));
    two.projects.push(second);
    await store.transitionScope(async () => loadResult(two), second.id);
    expect(store.current?.activeProjectId).toBe(second.id);
    await store.transitionScope(async () => loadResult(two), 'not there');
    expect(store.current?.activeProjectId).toBe(two.projects[0].id);
  });

  it('ignores edits from a view rendered before the transition', async () => {
    const { store } = await loaded();
    const oldView = store.changeFor(store.getState().generation);
    await store.transitionScope(async () => loadResult(storedWorkspace('after')));
    oldView(renamed('from the old view'));
    expect(store.current?.projects[0].name).toBe('after');
    store.changeFor(store.getState().generation)(renamed('from the new view'));
    expect(store.current?.projects[0].name).toBe('from the new view');
  });

  it('refuses a second transition and edits while one runs', async () => {
    const { store } = await loaded();
    const loader = deferred<ReturnType<typeof loadResult>>();
    const first = store.transitionScope(() => loader.promise);
    await expect(store.transitionScope(async () => loadResult(null))).rejects.toThrow('A workspace change is already in progress.');
    expect(store.getState().switching).toBe(true);
    await settle();
    store.change(renamed('during'));
    loader.resolve(loadResult(storedWorkspace('next')));
    await first;
    expect(store.current?.projects[0].name).toBe('next');
    expect(store.getState().switching).toBe(false);
  });

  it('refuses before the first load completed', async () => {
    const { store } = storeFixture({ load_workspace: () => new Promise(() => {}) });
    await expect(store.transitionScope(async () => loadResult(null))).rejects.toThrow('The workspace is not ready to change accounts.');
  });
});
