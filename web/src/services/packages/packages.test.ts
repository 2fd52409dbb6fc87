import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell, type FakeHandler, type FakeShell } from '../../testing/fakeShell';
import type { OpenDialogOptions, SaveDialogOptions, ShellDialogs } from '../../base/bridge/flag';
import { NativeBridge } from '../../base/bridge/nativeBridge';
import { setLanguage } from '../../base/i18n/current';
import { errorNotice } from '../../base/i18n/errorNotice';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { downloadMedia, exportCanvasFlow, importCanvasFlow, type ImportCanvasHooks, type Toasts } from './flows';
import { exportMediaFile, exportOriginals, exportPackage, importPackage, type PackageDeps } from './packages';

beforeEach(() => setLanguage('zh-CN'));

type Answer = string | string[] | null | Error;

/** Dialogs answered from queues; every dialog shown is recorded. */
function scriptedDialogs(answers: Answer[]) {
  const shown: { kind: 'open' | 'save'; options: OpenDialogOptions | SaveDialogOptions | undefined }[] = [];
  const next = async () => {
    const answer = answers.shift();
    if (answer === undefined) throw new Error('no answer scripted');
    if (answer instanceof Error) throw answer.message;
    return answer;
  };
  const dialogs: ShellDialogs = {
    open: async (options) => {
      shown.push({ kind: 'open', options });
      return next();
    },
    save: async (options) => {
      shown.push({ kind: 'save', options });
      return (await next()) as string | null;
    },
    message: async () => undefined,
    confirm: async () => false,
    ask: async () => false,
  };
  return { dialogs, shown };
}

function setup(handlers: Record<string, FakeHandler>, answers: Answer[]) {
  const shell: FakeShell = fakeShell(handlers);
  const bridge = new NativeBridge(shell);
  const { dialogs, shown } = scriptedDialogs(answers);
  const deps: PackageDeps = { bridge, dialogs };
  return { shell, bridge, deps, shown };
}

function toasts() {
  const shown: { message: string; error: boolean; detail?: string }[] = [];
  const sink: Toasts = {
    notify: (message, error = false, detail) => shown.push({ message, error, ...(detail ? { detail } : {}) }),
    notifyError: (error, fallback) => {
      const notice = errorNotice(error, fallback);
      shown.push({ message: notice.message, error: true, ...(notice.detail ? { detail: notice.detail } : {}) });
    },
  };
  return { sink, shown };
}

const canvas: Canvas = {
  id: 'c1', name: 'a/b:c', createdAt: '2026-01-01T00:00:00Z', updatedAt: '2026-01-01T00:00:00Z', items: [], viewport: { x: 0, y: 0, zoom: 1 },
};
const media = (id: string, type: CanvasItem['type'], over: Partial<CanvasItem> = {}): CanvasItem => ({
  id, type, title: `${id} title`, x: 0, y: 0, width: 10, height: 10, createdAt: '', assetId: `${id}.png`, ...over,
});

describe('exporting a package', () => {
  it('offers the safe name with the package filter and writes the chosen path with the extension', async () => {
    const { shell, deps, shown } = setup({ export_project: () => null }, ['/tmp/out/poster']);
    expect(await exportPackage(canvas, deps)).toBe(true);
    const options = shown[0].options as SaveDialogOptions;
    expect(options.defaultPath).toBe('a_b_c.kdawn');
    expect(options.filters).toEqual([{ name: '岚苇画布', extensions: ['kdawn'] }]);
    expect(options.extension).toBe('kdawn');
    expect(options.replace?.message).toBe('「{name}」已存在，要替换它吗？');
    const [call] = shell.callsOf('export_project');
    expect(call.args).toMatchObject({ project: canvas, path: '/tmp/out/poster.kdawn', expectedGeneration: 0 });
  });

  it('writes nothing when the dialog is cancelled, and starts nothing while the workspace switches', async () => {
    const cancelled = setup({ export_project: () => null }, [null]);
    expect(await exportPackage(canvas, cancelled.deps)).toBe(false);
    expect(cancelled.shell.callsOf('export_project')).toEqual([]);

    const switching = setup({ export_project: () => null }, ['/tmp/x.kdawn']);
    switching.bridge.guard.switching = true;
    await expect(exportPackage(canvas, switching.deps)).rejects.toThrow('Workspace is changing');
    expect(switching.shown).toEqual([]);
  });

  it('the title menu flow: busy label, flush first, one toast, label cleared; a cancel shows nothing', async () => {
    for (const [answer, expected] of [
      ['/tmp/a.kdawn', [{ message: '画布已导出', error: false }]],
      [null, []],
    ] as const) {
      const { deps } = setup({ export_project: () => null }, [answer]);
      const { sink, shown } = toasts();
      const steps: string[] = [];
      await exportCanvasFlow(
        { ...sink, setBusy: (text) => steps.push(`busy:${text}`), flush: async () => void steps.push('flush'), canvas: () => canvas, closeMenu: () => steps.push('close') },
        deps,
      );
      expect(steps).toEqual(['close', 'busy:正在打包画布…', 'flush', 'busy:']);
      expect(shown).toEqual(expected);
    }
  });

  it('shows a native failure translated as an error toast', async () => {
    setLanguage('en');
    const { deps } = setup({ export_project: () => { throw '素材 a.png 丢失，无法完整导出画布'; } }, ['/tmp/a.kdawn']);
    const { sink, shown } = toasts();
    await exportCanvasFlow({ ...sink, setBusy: () => undefined, flush: async () => undefined, canvas: () => canvas }, deps);
    expect(shown).toHaveLength(1);
    expect(shown[0].error).toBe(true);
    expect(shown[0].message).toMatch(/a\.png/);
    expect(shown[0].message).not.toMatch(/[\u3400-\u9fff]/);
  });
});

describe('importing a package', () => {
  const imported: Canvas = { ...canvas, id: 'new-id', name: 'Imported' };

  function importHooks(over: Partial<ImportCanvasHooks> = {}) {
    const { sink, shown } = toasts();
    const added: Canvas[] = [];
    const steps: string[] = [];
    const hooks: ImportCanvasHooks = {
      ...sink,
      blockedReason: () => null,
      setBusy: (text, options) => steps.push(`busy:${text}${options?.settling ? ':settling' : ''}`),
      addLocalCanvas: async (make) => {
        const made = await make();
        if (made) added.push(made);
        return made !== null;
      },
      uploadActive: async () => void steps.push('upload'),
      clearSelection: () => steps.push('clear'),
      ...over,
    };
    return { hooks, shown, added, steps };
  }

  it('adds the imported canvas, uploads it and says so', async () => {
    const { shell, deps, shown: dialogs } = setup({ import_project: () => imported }, ['/tmp/in.orvel']);
    const { hooks, shown, added, steps } = importHooks();
    expect(await importCanvasFlow(hooks, deps)).toBe(true);
    expect((dialogs[0].options as OpenDialogOptions).filters).toEqual([{ name: '岚苇画布', extensions: ['kdawn', 'orvel'] }]);
    expect(shell.callsOf('import_project')[0].args).toMatchObject({ path: '/tmp/in.orvel' });
    expect(added).toEqual([imported]);
    expect(steps).toEqual(['busy:正在导入画布…:settling', 'upload', 'clear', 'busy:']);
    expect(shown).toEqual([{ message: '画布已导入', error: false }]);
  });

  it.each<[string, Answer, FakeHandler, number]>([
    ['a cancelled dialog shows nothing', null, () => imported, 0],
    ['a failed import adds nothing and shows one error', '/tmp/bad.kdawn', () => { throw '画布文件不是有效的岚苇压缩包：bad'; }, 1],
    ['an unreadable reply adds nothing', '/tmp/odd.kdawn', () => ({ id: 7 }), 1],
  ])('%s', async (_name, answer, handler, errors) => {
    const { deps } = setup({ import_project: handler }, [answer]);
    const { hooks, shown, added, steps } = importHooks();
    expect(await importCanvasFlow(hooks, deps)).toBe(false);
    expect(added).toEqual([]);
    expect(steps).not.toContain('upload');
    expect(shown.filter((toast) => toast.error)).toHaveLength(errors);
    expect(shown).toHaveLength(errors);
    expect(steps[steps.length - 1]).toBe('busy:');
  });

  it('shows the blocked reason and opens no dialog while no cloud canvas can be made', async () => {
    const { deps, shown: dialogs } = setup({ import_project: () => imported }, ['/tmp/a.kdawn']);
    const { hooks, shown, steps } = importHooks({ blockedReason: () => '当前离线，联网后可以新建云画布。' });
    expect(await importCanvasFlow(hooks, deps)).toBe(false);
    expect(dialogs).toEqual([]);
    expect(steps).toEqual([]);
    expect(shown).toEqual([{ message: '当前离线，联网后可以新建云画布。', error: true }]);
  });

  it('returns null for a cancelled dialog', async () => {
    const { deps } = setup({}, [null]);
    expect(await importPackage(deps)).toBeNull();
  });

  describe('into the account, whose cloud takes no file over 50,000,000 bytes', () => {
    const OVER = '单个文件超过 50 MB，无法上传到云端。原文件仍保留在本机。';
    const account = () => ({ accountId: 'account_3f1d7c8e-1b2a-4c3d-8e4f-5a6b7c8d9e0f', generation: 4, mode: 'cloud' });
    const note: CanvasItem = { id: 'note', type: 'text', title: 'Note', x: 0, y: 0, width: 10, height: 10, createdAt: '' };
    const packaged: Canvas = {
      ...imported,
      items: [
        note,
        media('fits', 'audio', { assetId: 'fits.wav' }),
        media('big', 'audio', { assetId: 'big.wav' }),
        media('fits-again', 'audio', { assetId: 'fits.wav' }),
        media('huge', 'video', { assetId: 'huge.mp4', groupId: 'g' }),
        media('small', 'image', { assetId: 'small.png', groupId: 'g' }),
      ],
    };
    // Sizes as the account's media folder measures them; a file it will not even read (above
    // 512 MiB) is refused by name.
    const sizes: Record<string, number | string> = { 'fits.wav': 50_000_000, 'big.wav': 50_000_001, 'huge.mp4': 'Cloud asset exceeds the beta limit', 'small.png': 1_200 };
    const measured: FakeHandler = (args) => {
      const size = sizes[(args as { assetId: string }).assetId];
      if (typeof size === 'string') throw size;
      return { bytes: size, partBytes: 8_388_608, partCount: 1, parts: [] };
    };

    it('leaves out the items of files over the limit, adds the rest and says both in one toast', async () => {
      const { shell, deps } = setup({ cloud_auth_metadata: account, import_project: () => packaged, cloud_asset_info: measured }, ['/tmp/in.kdawn']);
      const { hooks, shown, added, steps } = importHooks();
      expect(await importCanvasFlow(hooks, deps)).toBe(true);
      expect(added.map((canvas) => canvas.items.map((item) => item.id))).toEqual([['note', 'fits', 'fits-again', 'small']]);
      // Each file measured once, in the account's media folder.
      expect(shell.callsOf('cloud_asset_info').map((call) => call.args)).toEqual(
        ['fits.wav', 'big.wav', 'huge.mp4', 'small.png'].map((assetId) => ({ assetId, source: 'cloud', expectedGeneration: 4 })),
      );
      expect(steps).toEqual(['busy:正在导入画布…:settling', 'upload', 'clear', 'busy:']);
      expect(shown).toEqual([{ message: `${OVER}\n画布已导入`, error: true }]);
    });

    it('adds a package whose files all fit as it came, with the usual toast', async () => {
      const fitting: Canvas = { ...packaged, items: packaged.items.filter((item) => item.assetId !== 'big.wav' && item.assetId !== 'huge.mp4') };
      const { deps } = setup({ cloud_auth_metadata: account, import_project: () => fitting, cloud_asset_info: measured }, ['/tmp/in.kdawn']);
      const { hooks, shown, added } = importHooks();
      expect(await importCanvasFlow(hooks, deps)).toBe(true);
      expect(added).toEqual([fitting]);
      expect(shown).toEqual([{ message: '画布已导入', error: false }]);
    });

    it('a file that cannot be measured fails the import; an upload failing after a refusal keeps both in its toast', async () => {
      const unreadable = setup({ cloud_auth_metadata: account, import_project: () => packaged, cloud_asset_info: () => { throw 'Cloud transfer file operation failed'; } }, ['/tmp/in.kdawn']);
      const first = importHooks();
      expect(await importCanvasFlow(first.hooks, unreadable.deps)).toBe(false);
      expect(first.added).toEqual([]);
      expect(first.shown).toEqual([{ message: '操作未完成，请重试。', error: true, detail: 'Cloud transfer file operation failed' }]);

      const refusedThenFailed = setup({ cloud_auth_metadata: account, import_project: () => packaged, cloud_asset_info: measured }, ['/tmp/in.kdawn']);
      const second = importHooks({ uploadActive: async () => { throw new Error('云端保存未完成，待上传内容已保留。请重试。'); } });
      expect(await importCanvasFlow(second.hooks, refusedThenFailed.deps)).toBe(false);
      expect(second.added).toHaveLength(1);
      expect(second.shown).toEqual([{ message: `${OVER}\n云端保存未完成，待上传内容已保留。请重试。`, error: true }]);
    });

    it('measures nothing outside the account', async () => {
      const { shell, deps } = setup({ import_project: () => packaged, cloud_asset_info: measured }, ['/tmp/in.kdawn']);
      const { hooks, added } = importHooks();
      expect(await importCanvasFlow(hooks, deps)).toBe(true);
      expect(added).toEqual([packaged]);
      expect(shell.callsOf('cloud_asset_info')).toEqual([]);
    });
  });
});

describe('exporting media', () => {
  it('offers the media file name with a filter of its extension and waits for a download in flight', async () => {
    const { shell, bridge, deps, shown } = setup({ export_asset: () => null }, ['/tmp/photo.png']);
    let finish!: () => void;
    bridge.trackDownload('p.png', new Promise<void>((resolve) => (finish = resolve)));
    const item = media('p', 'image', { title: ' photo.final.JPG ' });
    const written = exportMediaFile(item, deps);
    await Promise.resolve();
    await Promise.resolve();
    expect(shown).toEqual([]);
    finish();
    expect(await written).toBe(true);
    expect(shown[0].options).toEqual({ defaultPath: 'photo.final.png', filters: [{ name: 'PNG', extensions: ['png'] }] });
    expect(shell.callsOf('export_asset')[0].args).toMatchObject({ id: 'p.png', path: '/tmp/photo.png' });
  });

  it.each<[string, CanvasItem, string]>([
    ['an image', media('p', 'image'), '这张图片的原图还没有下载到这台设备，请等同步完成后再试。'],
    ['a video', media('v', 'video', { assetId: 'v.mp4' }), '这个文件还没有下载到这台设备，请等同步完成后再试。'],
  ])('says that %s is not on this device yet', async (_name, item, message) => {
    const { deps } = setup({ export_asset: () => { throw 'Media file is missing'; } }, ['/tmp/x']);
    const { sink, shown } = toasts();
    await downloadMedia([item], sink, deps);
    expect(shown).toEqual([{ message, error: true }]);
  });

  it('one item: the toast names an image or another original; no asset or a cancel shows nothing', async () => {
    for (const [item, answers, expected] of [
      [media('p', 'image'), ['/tmp/p.png'], [{ message: '已保存原图', error: false }]],
      [media('a', 'audio', { assetId: 'a.mp3' }), ['/tmp/a.mp3'], [{ message: '已保存原文件', error: false }]],
      [media('p', 'image'), [null], []],
      [media('p', 'image', { assetId: undefined }), [], []],
    ] as const) {
      const { deps } = setup({ export_asset: () => null }, [...answers]);
      const { sink, shown } = toasts();
      await downloadMedia([item], sink, deps);
      expect(shown).toEqual(expected);
    }
  });

  it('three originals, one not on this device: one error toast with the saved count and the missing name', async () => {
    const items = [media('a', 'image'), media('b', 'video', { assetId: 'b.mp4', assetName: 'clip.mp4' }), media('c', 'image')];
    const { shell, deps, shown: dialogs } = setup(
      {
        export_originals: () => [
          { name: 'a title.png', saved: 'a title.png' },
          { name: 'clip.mp4', error: 'missing' },
          { name: 'c title.png', saved: 'c title.png' },
        ],
      },
      ['/tmp/folder'],
    );
    const { sink, shown } = toasts();
    await downloadMedia(items, sink, deps);
    expect(dialogs[0].options).toEqual({ directory: true, multiple: false });
    expect(shell.callsOf('export_originals')[0].args).toMatchObject({
      folder: '/tmp/folder',
      entries: [['a.png', 'a title.png'], ['b.mp4', 'clip.mp4'], ['c.png', 'c title.png']],
    });
    expect(shown).toEqual([{ message: '已保存 2 个原文件。 1 个还没有下载到这台设备，没有保存：clip.mp4', error: true }]);
  });

  it('lists failures apart from missing files, joined by 、', async () => {
    const { deps } = setup(
      { export_originals: () => [{ name: 'x', error: 'no free name' }, { name: 'y', error: 'Permission denied' }] },
      ['/tmp/folder'],
    );
    const result = await exportOriginals([media('x', 'image'), media('y', 'image')], deps);
    expect(result).toEqual({ saved: 0, missing: [], failed: ['x', 'y'] });
    const { sink, shown } = toasts();
    const again = setup({ export_originals: () => [{ name: 'x', saved: 'x.png' }, { name: 'y', error: 'e' }, { name: 'z', error: 'e' }] }, ['/f']);
    await downloadMedia([media('x', 'image'), media('y', 'image'), media('z', 'image')], sink, again.deps);
    expect(shown).toEqual([{ message: '已保存 1 个原文件。 2 个没能保存：y、z', error: true }]);
  });

  it('a cancelled folder dialog shows nothing; all saved is not an error; a thrown failure uses the download fallback', async () => {
    const cancelled = setup({ export_originals: vi.fn() }, [null]);
    const first = toasts();
    await downloadMedia([media('a', 'image'), media('b', 'image')], first.sink, cancelled.deps);
    expect(first.shown).toEqual([]);
    expect(cancelled.shell.callsOf('export_originals')).toEqual([]);

    const saved = setup({ export_originals: () => [{ name: 'a', saved: 'a.png' }, { name: 'b', saved: 'b.png' }] }, ['/f']);
    const second = toasts();
    await downloadMedia([media('a', 'image'), media('b', 'image')], second.sink, saved.deps);
    expect(second.shown).toEqual([{ message: '已保存 2 个原文件。', error: false }]);

    const broken = setup({ export_originals: () => { throw 'Folder not found'; } }, ['/gone']);
    const third = toasts();
    await downloadMedia([media('a', 'image'), media('b', 'image')], third.sink, broken.deps);
    expect(third.shown).toEqual([{ message: '下载失败，请重试。', error: true, detail: 'Folder not found' }]);
  });
});
