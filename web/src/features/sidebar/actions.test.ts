import { beforeAll, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { createCanvas, type Canvas, type Workspace } from '../../base/model/document';
import {
  createNamedCanvas,
  creationBlockedReason,
  deleteCloudRow,
  deleteProject,
  openRow,
  openWelcomeCanvas,
  prepareRename,
  renameCanvas,
  withoutCanvas,
  type ActionController,
  type ActionHost,
  type CreationState,
} from './actions';

interface Log {
  events: string[];
  toasts: { message: string; error: boolean; detail?: string }[];
  busy: { text: string; options?: object }[];
}

function canvas(id: string, name = id): Canvas {
  return { ...createCanvas(name), id };
}

function makeHost(workspace: Workspace | null, controller: Partial<ActionController> = {}, overrides: Partial<ActionHost> = {}) {
  const log: Log = { events: [], toasts: [], busy: [] };
  let current = workspace;
  let busyText = '';
  const host: ActionHost = {
    controller: {
      openCanvas: async () => true,
      addLocalCanvas: async (make) => {
        const made = await make(current!);
        if (!made || !current) return false;
        current = { ...current, projects: [...current.projects, made], activeProjectId: made.id };
        log.events.push(`add:${made.name}`);
        return true;
      },
      upload: async (id) => {
        log.events.push(`upload:${id === current?.activeProjectId ? 'active' : id}`);
      },
      deleteCloudCanvas: async (id) => {
        log.events.push(`deleteCloud:${id}`);
        return true;
      },
      isLiveCanvas: () => false,
      ...controller,
    },
    controllerBusy: () => false,
    accountId: () => 'acct-1',
    switching: () => false,
    busyText: () => busyText,
    setBusy: (text, options) => {
      busyText = text;
      log.busy.push(options ? { text, options } : { text });
    },
    workspace: () => current,
    change: (edit) => {
      if (current) current = edit(current);
      log.events.push('change');
    },
    flush: async () => {
      log.events.push('flush');
    },
    checkpoint: async () => {
      log.events.push('checkpoint');
    },
    notify: (message, error = false, detail) => {
      log.toasts.push(detail === undefined ? { message, error } : { message, error, detail });
    },
    clearSelection: () => log.events.push('clearSelection'),
    clearSearch: () => log.events.push('clearSearch'),
    openSettings: (page) => log.events.push(`settings:${page}`),
    ...overrides,
  };
  return { host, log, current: () => current, setBusyText: (text: string) => (busyText = text) };
}

beforeAll(() => setLanguage('zh-CN'));

const doc = (...canvases: Canvas[]): Workspace => ({ schemaVersion: 2, activeProjectId: canvases[0].id, projects: canvases });

describe('creationBlockedReason', () => {
  const ready: CreationState = { signedIn: true, available: true, online: true, quota: { liveCanvasLimit: 3, liveCanvasCount: 2 }, idle: true };
  it.each<[string, Partial<CreationState>, string | null]>([
    ['all is ready', {}, null],
    ['no limit at all', { quota: { liveCanvasLimit: null } }, null],
    ['offline', { online: false }, '当前离线，联网后才能新建或导入画布。'],
    ['offline wins over a full allowance', { online: false, quota: { liveCanvasLimit: 2, liveCanvasCount: 2 } }, '当前离线，联网后才能新建或导入画布。'],
    ['the allowance is used up', { quota: { liveCanvasLimit: 2, liveCanvasCount: 2 } }, '云画布名额已用完，请先删除不需要的云画布。'],
    ['the quota is unknown', { quota: null }, '云画布名额已满或暂时无法连接，请刷新后重试。'],
    ['the controller is busy', { idle: false }, '正在同步云画布，稍后即可新建。'],
    ['the controller is busy before the quota is known', { idle: false, quota: null }, '正在同步云画布，稍后即可新建。'],
    ['the controller is busy with the allowance used up', { idle: false, quota: { liveCanvasLimit: 2, liveCanvasCount: 2 } }, '云画布名额已用完，请先删除不需要的云画布。'],
    ['signed out', { signedIn: false }, '云画布名额已满或暂时无法连接，请刷新后重试。'],
  ])('%s', (_name, change, reason) => {
    expect(creationBlockedReason({ ...ready, ...change })).toBe(reason);
  });
});

describe('new canvas', () => {
  it('adds the named canvas, clears the selection, uploads it and closes', async () => {
    const { host, log, current } = makeHost(doc(canvas('a')));
    await expect(createNamedCanvas(host, '  Moodboard  ')).resolves.toBe(true);
    expect(current()!.projects.map((c) => c.name)).toEqual(['a', 'Moodboard']);
    expect(log.events).toEqual(['add:Moodboard', 'clearSelection', 'upload:active']);
    expect(log.busy).toEqual([{ text: '正在保存', options: { settling: true, canvasOperation: true } }, { text: '' }]);
    expect(log.toasts).toEqual([]);
  });

  it('does nothing for a blank name or while busy', async () => {
    const { host, log, setBusyText } = makeHost(doc(canvas('a')));
    await expect(createNamedCanvas(host, '   ')).resolves.toBe(false);
    setBusyText('正在导入素材…');
    await expect(createNamedCanvas(host, 'x')).resolves.toBe(false);
    expect(log.events).toEqual([]);
  });

  it('keeps the dialog open when the controller declines', async () => {
    const { host, log } = makeHost(doc(canvas('a')), { addLocalCanvas: async () => false });
    await expect(createNamedCanvas(host, 'x')).resolves.toBe(false);
    expect(log.events).toEqual([]);
    expect(log.toasts).toEqual([]);
  });

  it.each([
    ['after the canvas was added', true, '云端保存未完成，待上传内容已保留。请重试。'],
    ['before the canvas was added', false, '保存未完成，请重试。'],
  ])('reports a failure %s and opens the canvas settings', async (_name, addFirst, message) => {
    const failure = Object.assign(new Error('Cloud synchronization transport failed'), { status: 503 });
    const { host, log } = makeHost(doc(canvas('a')), {
      addLocalCanvas: async (make) => {
        if (!addFirst) throw failure;
        await make(doc(canvas('a')));
        return true;
      },
      upload: async () => {
        throw failure;
      },
    });
    await expect(createNamedCanvas(host, 'x')).resolves.toBe(false);
    expect(log.toasts).toHaveLength(1);
    expect(log.toasts[0]).toMatchObject({ message, error: true });
    expect(log.toasts[0].detail).toContain('Cloud synchronization transport failed');
    expect(log.events).toContain('settings:canvases');
    expect(log.busy.at(-1)).toEqual({ text: '' });
  });
});

describe('welcome canvas', () => {
  it('shows the blocked reason instead of building', async () => {
    let built = false;
    const { host, log } = makeHost(doc(canvas('a')));
    await openWelcomeCanvas(host, '当前离线，联网后才能新建或导入画布。', async () => {
      built = true;
      return canvas('w');
    });
    expect(built).toBe(false);
    expect(log.toasts).toEqual([{ message: '当前离线，联网后才能新建或导入画布。', error: true }]);
  });

  it('adds and uploads the built canvas; a failure names the welcome canvas', async () => {
    const { host, log } = makeHost(doc(canvas('a')));
    await expect(openWelcomeCanvas(host, null, async () => canvas('w', '欢迎来到岚苇'))).resolves.toBe(true);
    expect(log.events).toEqual(['add:欢迎来到岚苇', 'clearSelection', 'upload:active']);
    expect(log.busy[0]).toEqual({ text: '正在准备欢迎画布…', options: { settling: true, canvasOperation: true } });

    const failing = makeHost(doc(canvas('a')), { upload: async () => Promise.reject(new Error('offline')) });
    await expect(openWelcomeCanvas(failing.host, null, async () => canvas('w'))).resolves.toBe(false);
    expect(failing.log.toasts[0]).toMatchObject({ message: '欢迎画布没有准备好，请检查网络后重试。', error: true });
  });

  it('imports the pictures only once the account workspace is selected, then uploads', async () => {
    // Pictures imported while the other workspace is still selected would be stored with its media,
    // and the upload, which reads the account's media, would never find them.
    const order: string[] = [];
    const { host } = makeHost(doc(canvas('a')), {
      addLocalCanvas: async (make) => {
        order.push('select account');
        const made = await make(doc(canvas('a')));
        order.push(`add:${made?.id}`);
        return made !== null && made !== undefined;
      },
      upload: async (id) => {
        order.push(`upload:${id}`);
      },
    });
    const built = openWelcomeCanvas(host, null, async () => {
      order.push('import pictures');
      await Promise.resolve();
      return canvas('w', '欢迎来到岚苇');
    });
    await expect(built).resolves.toBe(true);
    expect(order).toEqual(['select account', 'import pictures', 'add:w', 'upload:w']);
  });

  it('adds nothing when making the canvas fails, and names the welcome canvas', async () => {
    const failing = makeHost(doc(canvas('a')));
    const build = async (): Promise<Canvas> => Promise.reject(new Error('Workspace changed'));
    await expect(openWelcomeCanvas(failing.host, null, build)).resolves.toBe(false);
    expect(failing.log.events).toEqual([]);
    expect(failing.log.toasts[0]).toMatchObject({ message: '欢迎画布没有准备好，请检查网络后重试。', error: true, detail: expect.stringContaining('Workspace changed') });
  });
});

describe('renaming', () => {
  it('gives the trimmed name and a new update time; spaces only change nothing', () => {
    const a = { ...canvas('a'), updatedAt: '2020-01-01T00:00:00.000Z' };
    const { host, current, log } = makeHost(doc(a, canvas('b')));
    expect(renameCanvas(host, 'a', '   ')).toBe(false);
    expect(log.events).toEqual([]);
    expect(renameCanvas(host, 'a', '  New name ')).toBe(true);
    const renamed = current()!.projects[0];
    expect(renamed.name).toBe('New name');
    expect(renamed.updatedAt).not.toBe('2020-01-01T00:00:00.000Z');
    expect(current()!.projects[1].name).toBe('b');
  });

  it('from a row: refused while busy, opens a canvas not yet loaded first', async () => {
    const busy = makeHost(doc(canvas('a')), {}, { controllerBusy: () => true });
    await expect(prepareRename(busy.host, 'a')).resolves.toBe(false);

    const loaded = makeHost(doc(canvas('a')));
    await expect(prepareRename(loaded.host, 'a')).resolves.toBe(true);
    expect(loaded.log.events).toEqual([]);

    let state = doc(canvas('a'));
    const remote = makeHost(null, {
      openCanvas: async (id) => {
        state = { ...state, projects: [...state.projects, canvas(id)] };
        return true;
      },
    }, { workspace: () => state });
    await expect(prepareRename(remote.host, 'b')).resolves.toBe(true);
    expect(remote.log.events).toEqual(['clearSelection', 'clearSearch']);

    const missing = makeHost(doc(canvas('a')), { openCanvas: async () => true });
    await expect(prepareRename(missing.host, 'gone')).resolves.toBe(false);
    expect(missing.log.toasts).toEqual([{ message: '操作未完成，本机内容已保留。请检查网络后重试。', error: true }]);
  });
});

describe('opening a row', () => {
  it('clears selection and search on success, shows a toast on failure unless a switch runs', async () => {
    const ok = makeHost(doc(canvas('a')));
    await openRow(ok.host, 'a');
    expect(ok.log.events).toEqual(['clearSelection', 'clearSearch']);

    const failed = makeHost(doc(canvas('a')), { openCanvas: async () => Promise.reject(new Error('x')) });
    await openRow(failed.host, 'a');
    expect(failed.log.toasts).toEqual([{ message: '操作未完成，本机内容已保留。请检查网络后重试。', error: true }]);

    const switching = makeHost(doc(canvas('a')), { openCanvas: async () => false }, { switching: () => true });
    await openRow(switching.host, 'a');
    expect(switching.log.toasts).toEqual([]);
  });
});

describe('deleting from the title menu', () => {
  it('flushes, checkpoints, removes, flushes again and reports', async () => {
    const { host, log, current } = makeHost(doc(canvas('a'), canvas('b'), canvas('c')));
    await expect(deleteProject(host, 'a')).resolves.toBe(true);
    expect(log.events).toEqual(['flush', 'checkpoint', 'change', 'flush', 'clearSelection']);
    expect(current()!.projects.map((c) => c.id)).toEqual(['b', 'c']);
    expect(current()!.activeProjectId).toBe('b');
    expect(log.busy).toEqual([{ text: '正在删除画布…', options: {} }, { text: '' }]);
    expect(log.toasts).toEqual([{ message: '画布已删除', error: false }]);
  });

  it('leaves a new empty default canvas when the only canvas goes', () => {
    const only = canvas('a');
    const next = withoutCanvas(doc(only), 'a');
    expect(next.projects).toHaveLength(1);
    expect(next.projects[0].id).not.toBe('a');
    expect(next.projects[0].items).toEqual([]);
    expect(next.activeProjectId).toBe(next.projects[0].id);
  });

  it('keeps the active canvas when another goes, and returns the same document for an unknown id', () => {
    const workspace = { ...doc(canvas('a'), canvas('b')), activeProjectId: 'b' };
    expect(withoutCanvas(workspace, 'a').activeProjectId).toBe('b');
    expect(withoutCanvas(workspace, 'zzz')).toBe(workspace);
  });

  it('refuses a live canvas and reports a failed save', async () => {
    const live = makeHost(doc(canvas('a')), { isLiveCanvas: () => true });
    await expect(deleteProject(live.host, 'a')).resolves.toBe(false);
    expect(live.log.toasts).toEqual([{ message: '请在设置的画布管理中处理这张云画布。', error: true }]);
    expect(live.log.events).toEqual([]);

    const failing = makeHost(doc(canvas('a'), canvas('b')), {}, { checkpoint: async () => Promise.reject(new Error('database is locked')) });
    await expect(deleteProject(failing.host, 'a')).resolves.toBe(false);
    expect(failing.current()!.projects).toHaveLength(2);
    expect(failing.log.toasts[0]).toMatchObject({ message: '操作未完成，请重试。', error: true, detail: 'database is locked' });
  });
});

describe('deleting a cloud row', () => {
  it('deletes, clears the selection and confirms', async () => {
    const { host, log } = makeHost(doc(canvas('a')));
    await expect(deleteCloudRow(host, 'a', 'acct-1', true)).resolves.toBe(true);
    expect(log.events).toEqual(['deleteCloud:a', 'clearSelection']);
    expect(log.busy[0]).toEqual({ text: '正在删除画布…', options: { canvasOperation: true } });
    expect(log.toasts).toEqual([{ message: '云画布已删除。', error: false }]);
  });

  it.each<[string, Partial<ActionHost>, boolean, boolean]>([
    ['another account signed in since', { accountId: () => 'acct-2' }, true, false],
    ['a switch runs', { switching: () => true }, true, false],
    ['the row is gone: the dialog just closes', {}, false, true],
  ])('does nothing when %s', async (_name, overrides, exists, closes) => {
    const { host, log } = makeHost(doc(canvas('a')), {}, overrides);
    await expect(deleteCloudRow(host, 'a', 'acct-1', exists)).resolves.toBe(closes);
    expect(log.events).toEqual([]);
    expect(log.toasts).toEqual([]);
  });

  it('keeps the dialog and shows a toast when the controller fails', async () => {
    const { host, log } = makeHost(doc(canvas('a')), { deleteCloudCanvas: async () => false });
    await expect(deleteCloudRow(host, 'a', 'acct-1', true)).resolves.toBe(false);
    expect(log.toasts).toEqual([{ message: '操作未完成，本机内容已保留。请检查网络后重试。', error: true }]);
  });
});
