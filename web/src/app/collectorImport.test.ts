import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../base/i18n/current';
import type { CanvasItem, Workspace } from '../base/model/document';
import type { ImportedAsset } from '../board/editing/drop';
import { collectorDropImport, type CollectorImportHost } from './collectorImport';

const PNG_DATA_URL = `data:image/png;base64,${btoa('\x89PNG fake picture bytes')}`;

function workspaceWith(canvasIds: string[]): Workspace {
  const at = '2026-01-01T00:00:00.000Z';
  return {
    schemaVersion: 3,
    activeProjectId: canvasIds[0],
    projects: canvasIds.map((id) => ({ id, name: id, createdAt: at, updatedAt: at, items: [], viewport: { x: 0, y: 0, zoom: 1 } })),
  } as Workspace;
}

/** A main window whose board takes added items; every call is recorded in order. */
function fakeHost(options: { ready?: boolean; scope?: string; failBytes?: string } = {}) {
  const log: string[] = [];
  const added: CanvasItem[][] = [];
  const state = { workspace: workspaceWith(['canvas-a', 'canvas-b']), scope: options.scope ?? 'account:production:me' };
  const asset = (name: string, mime: string): ImportedAsset => ({ id: `${name}-asset.${name.split('.').pop()}`, name, mime, size: 10, width: 40, height: 20 });
  const host: CollectorImportHost = {
    ready: () => options.ready ?? true,
    localScope: () => state.scope === 'local',
    scopeKey: () => state.scope,
    workspace: () => state.workspace,
    importFiles: async (paths) => {
      log.push(`files ${paths.join(',')}`);
      return paths.map((path) => asset(path.split('/').pop() as string, 'image/png'));
    },
    importBytes: async (bytes, name) => {
      log.push(`bytes ${name} ${bytes.length}`);
      if (name === options.failBytes) throw new Error('Disk is full');
      return asset(name, 'image/png');
    },
    importRemoteImage: async (url) => {
      log.push(`remote ${url}`);
      return asset('remote.png', 'image/png');
    },
    addItems: (canvasId, items) => {
      log.push(`add ${canvasId} ${items.length}`);
      if (!state.workspace.projects.some((canvas) => canvas.id === canvasId)) return false;
      added.push(items);
      return true;
    },
    flush: async () => {
      log.push('flush');
    },
    boardSize: () => ({ width: 1000, height: 800 }),
  };
  return { host, log, added, state };
}

describe('collector drop import', () => {
  beforeEach(() => setLanguage('zh-CN'));

  it('adds every entry of one drop to the active canvas in one step, in a grid, then saves', async () => {
    const { host, log, added } = fakeHost();
    const items = await collectorDropImport(host, {
      content: [
        { kind: 'text', text: 'a note' },
        { kind: 'link', url: 'https://example.test/page', title: 'Page' },
        { kind: 'file', name: 'photo.png', dataUrl: PNG_DATA_URL },
        { kind: 'image', url: 'https://example.test/picture.png', sourceUrl: 'https://example.test/gallery' },
      ],
    });
    expect(log).toEqual(['bytes photo.png 23', 'remote https://example.test/picture.png', 'add canvas-a 4', 'flush']);
    expect(added).toEqual([items]);
    expect(items.map((item) => item.type)).toEqual(['text', 'link', 'image', 'image']);
    // The middle of a 1000 × 800 board at zoom 1, less half an item, then 390 × 340 grid steps.
    expect(items.map((item) => [item.x, item.y])).toEqual([[360, 300], [750, 300], [1140, 300], [360, 640]]);
    expect(items[3].url).toBe('https://example.test/gallery');
  });

  it('imports dropped file paths in one command and adds their items in one step', async () => {
    const { host, log } = fakeHost();
    const items = await collectorDropImport(host, ['/home/me/one.png', '/home/me/two.jpg']);
    expect(log).toEqual(['files /home/me/one.png,/home/me/two.jpg', 'add canvas-a 2', 'flush']);
    expect(items.map((item) => item.assetName)).toEqual(['one.png', 'two.jpg']);
  });

  it.each([
    ['no canvas ready', { ready: false }, { content: [{ kind: 'text', text: 'x' }] }, '请等待画布准备就绪后再拖入素材。'],
    ['the local workspace shown', { scope: 'local' }, { content: [{ kind: 'text', text: 'x' }] }, '请先打开一张云画布，再拖入素材。'],
    ['an empty drop', {}, { content: [] }, '支持图片、视频、音频文件，以及网页链接和文字。'],
    ['a payload of another shape', {}, { files: ['a.png'] }, '支持图片、视频、音频文件，以及网页链接和文字。'],
    ['a path of no media kind', {}, ['/home/me/one.png', '/home/me/notes.txt'], '支持图片、视频、音频文件，以及网页链接和文字。'],
    [
      'a file of no media kind after a good one',
      {},
      { content: [{ kind: 'file', name: 'ok.png', dataUrl: PNG_DATA_URL }, { kind: 'file', name: 'notes.txt', dataUrl: 'data:text/plain;base64,aGk=' }] },
      '支持图片、视频、音频文件，以及网页链接和文字。',
    ],
  ])('refuses %s before importing anything', async (_name, options, payload, message) => {
    const { host, log } = fakeHost(options);
    await expect(collectorDropImport(host, payload)).rejects.toThrow(message);
    expect(log).toEqual([]);
  });

  it('keeps what was placed before a failing entry, then reports the failure', async () => {
    const { host, log, added } = fakeHost({ failBytes: 'broken.png' });
    const drop = collectorDropImport(host, {
      content: [
        { kind: 'file', name: 'first.png', dataUrl: PNG_DATA_URL },
        { kind: 'file', name: 'broken.png', dataUrl: PNG_DATA_URL },
        { kind: 'file', name: 'never.png', dataUrl: PNG_DATA_URL },
      ],
    });
    await expect(drop).rejects.toThrow('Disk is full');
    expect(log).toEqual(['bytes first.png 23', 'bytes broken.png 23', 'add canvas-a 1', 'flush']);
    expect(added[0].map((item) => item.assetName)).toEqual(['first.png']);
  });

  it('a file whose data is not a base64 data URL fails with its name', async () => {
    const { host, log } = fakeHost();
    await expect(collectorDropImport(host, { content: [{ kind: 'file', name: 'photo.png', dataUrl: 'https://example.test/photo.png' }] })).rejects.toThrow(
      '文件读取失败：photo.png',
    );
    expect(log).toEqual([]);
  });

  it.each([
    ['the canvas is deleted', (state: ReturnType<typeof fakeHost>['state']) => (state.workspace = { ...state.workspace, projects: state.workspace.projects.slice(1) })],
    ['the account changes', (state: ReturnType<typeof fakeHost>['state']) => (state.scope = 'account:production:other')],
  ])('adds nothing when %s during the import', async (_name, change) => {
    const fake = fakeHost();
    const importBytes = fake.host.importBytes;
    fake.host.importBytes = async (bytes, name) => {
      change(fake.state);
      return importBytes(bytes, name);
    };
    await expect(collectorDropImport(fake.host, { content: [{ kind: 'file', name: 'photo.png', dataUrl: PNG_DATA_URL }] })).rejects.toThrow('画布已切换，请重新拖入素材。');
    expect(fake.added).toEqual([]);
    expect(fake.log).not.toContain('flush');
  });
});
