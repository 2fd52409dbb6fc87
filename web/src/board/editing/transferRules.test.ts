import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { MAX_CLOUD_MEDIA_BYTES } from './cloudLimit';
import { CASCADE_STEP_PX } from './itemEdit';
import { additionNotices, chosenPaths, collectedText, failuresNotice, fileRefusal, insertPointOn, MAX_DROPPED_FILE_BYTES, pasteSource } from './transferRules';

beforeEach(() => setLanguage('zh-CN'));

const OVER_CLOUD_LIMIT = '单个文件超过 50 MB，无法上传到云端。原文件仍保留在本机。';

describe('the notice of a batch that partly failed', () => {
  it.each<[string, unknown[], string | undefined, { message: string; detail?: string }]>([
    ['the Chinese texts of the imports stay as they are, in order', ['不支持这个文件格式：a.txt', new Error('无法读取 b.png'), '不支持这个文件格式：a.txt'], undefined, { message: '不支持这个文件格式：a.txt\n无法读取 b.png\n不支持这个文件格式：a.txt' }],
    ['a guard text becomes the fallback with the text as detail', [new Error('Workspace is changing')], undefined, { message: '部分文件未能导入，请重试。', detail: 'Workspace is changing' }],
    ['both kinds: the readable texts, then the fallback once with every internal text', [new Error('Workspace changed'), '文件过大', new Error('Workspace is changing')], '操作未完成，请重试。', { message: '文件过大\n操作未完成，请重试。', detail: 'Workspace changed\nWorkspace is changing' }],
    ['nothing readable at all: the fallback alone', [new Error('')], undefined, { message: '部分文件未能导入，请重试。' }],
  ])('%s', (_name, failures, fallback, expected) => {
    expect(failuresNotice(failures, fallback)).toEqual(expected);
  });

  it('is shown in the interface language: the fallback in English, a Chinese text of an import as it is', () => {
    setLanguage('en');
    expect(failuresNotice([new Error('Workspace is changing'), '无法读取 b.png'])).toEqual({
      message: '无法读取 b.png\nSome files could not be imported. Please try again.',
      detail: 'Workspace is changing',
    });
  });
});

describe('what an addition tells, as one toast', () => {
  it.each<[string, Parameters<typeof additionNotices>[0], ReturnType<typeof additionNotices>]>([
    ['an import of three', { added: 3, counting: 'always' }, { info: '已收集 3 个素材' }],
    ['an import of none', { added: 0, counting: 'always' }, {}],
    ['an import with a refused file: the failure, then what was collected', { added: 1, failures: ['不支持这个文件格式：a.txt'], counting: 'always' }, { error: { message: '不支持这个文件格式：a.txt\n已收集 1 个素材' } }],
    ['an import that collected nothing: the failure alone', { added: 0, failures: [OVER_CLOUD_LIMIT], counting: 'always' }, { error: { message: OVER_CLOUD_LIMIT } }],
    ['an import refused by the switch: the fallback with the guard text as detail', { added: 0, failures: [new Error('Workspace is changing')], counting: 'always' }, { error: { message: '部分文件未能导入，请重试。', detail: 'Workspace is changing' } }],
    ['a paste of files, two skipped', { added: 1, skipped: 2, counting: 'skipped' }, { info: '已收集 1 个素材，跳过 2 个无法导入的文件。' }],
    ['a paste of files, one over the cloud limit and one skipped', { added: 2, skipped: 1, failures: [OVER_CLOUD_LIMIT], counting: 'skipped' }, { error: { message: `${OVER_CLOUD_LIMIT}\n已收集 2 个素材，跳过 1 个无法导入的文件。` } }],
    ['a paste of a picture', { added: 1, counting: 'skipped' }, {}],
    ['a drop whose picture fell back to its link: no count', { added: 1, failures: ['图片未能下载，已保留链接。timeout'], counting: 'never' }, { error: { message: '图片未能下载，已保留链接。timeout' } }],
  ])('%s', (_name, outcome, expected) => {
    expect(additionNotices(outcome)).toEqual(expected);
  });

  it.each<[number, number, string]>([
    [1, 0, '已收集 1 个素材'],
    [1, 1, '已收集 1 个素材，跳过 1 个无法导入的文件。'],
    [2, 1, '已收集 2 个素材，跳过 1 个无法导入的文件。'],
    [1, 3, '已收集 1 个素材，跳过 3 个无法导入的文件。'],
  ])('%d collected, %d skipped', (added, skipped, text) => {
    expect(collectedText(added, skipped)).toBe(text);
  });
});

describe('which dropped files are imported', () => {
  const big = '这个文件较大，请用顶部「导入素材」直接选择原文件。';
  it.each<[string, { name: string; size: number; type?: string }, boolean, string | null]>([
    ['a picture', { name: 'a.png', size: 10 }, true, null],
    ['media known by its type alone', { name: 'clip', size: 10, type: 'video/mp4' }, false, null],
    ['exactly the page\'s limit, outside the account', { name: 'a.mp4', size: MAX_DROPPED_FILE_BYTES }, false, null],
    ['one byte past it', { name: 'a.mp4', size: MAX_DROPPED_FILE_BYTES + 1 }, false, big],
    ['not media', { name: 'notes.txt', size: 10, type: 'text/plain' }, true, '不支持这个文件格式：notes.txt'],
    ['too large and not media: the size is told', { name: 'disk.iso', size: MAX_DROPPED_FILE_BYTES + 1 }, false, big],
    ['exactly the cloud\'s limit on an account canvas', { name: 'a.wav', size: MAX_CLOUD_MEDIA_BYTES }, true, null],
    ['one byte past the cloud\'s limit on an account canvas', { name: 'a.wav', size: MAX_CLOUD_MEDIA_BYTES + 1 }, true, OVER_CLOUD_LIMIT],
    ['the same outside the account', { name: 'a.wav', size: MAX_CLOUD_MEDIA_BYTES + 1 }, false, null],
  ])('%s', (_name, file, cloud, refusal) => {
    expect(fileRefusal(file, cloud)).toBe(refusal);
  });
});

describe('what a paste found', () => {
  const item = { id: 'a' } as CanvasItem;
  it.each<[string, unknown, ReturnType<typeof pasteSource>]>([
    ['nothing', null, { kind: 'none' }],
    ['own items', { kind: 'items', items: [item] }, { kind: 'items', items: [item] }],
    ['items that are no list', { kind: 'items', items: 'a' }, { kind: 'none' }],
    ['files', { kind: 'files', assets: [], skipped: 2 }, { kind: 'files', assets: [], skipped: 2 }],
    ['files without a count of skipped ones', { kind: 'files', assets: [] }, { kind: 'files', assets: [], skipped: 0 }],
    ['a kind of its own', { kind: 'text', text: 'x' }, { kind: 'none' }],
  ])('%s', (_name, reply, source) => {
    expect(pasteSource(reply)).toEqual(source);
  });

  it.each<[string | string[] | null, string[]]>([
    [null, []],
    ['/a.png', ['/a.png']],
    [['/a.png', '/b.mp4'], ['/a.png', '/b.mp4']],
  ])('the file dialog answered %j', (chosen, paths) => {
    expect(chosenPaths(chosen)).toEqual(paths);
  });
});

describe('where additions land', () => {
  const canvas = (items: Partial<CanvasItem>[] = []): Canvas => ({
    id: 'c', name: 'c', createdAt: '', updatedAt: '', viewport: { x: 100, y: 50, zoom: 2 },
    items: items.map((fields, n) => ({ id: `i${n}`, type: 'shape', title: '', width: 10, height: 10, createdAt: '', x: 0, y: 0, ...fields }) as CanvasItem),
  });
  const window = { width: 1430, height: 864 };
  it.each<[string, Canvas | undefined, { width: number; height: number } | undefined, { x: number; y: number }]>([
    ['the middle of the board in canvas units', canvas(), { width: 1000, height: 600 }, { x: (500 - 100) / 2 - 140, y: (300 - 50) / 2 - 100 }],
    ['without a board: the window less the sidebar and top bar', canvas(), undefined, { x: (600 - 100) / 2 - 140, y: (400 - 50) / 2 - 100 }],
    ['a board of no size counts as none', canvas(), { width: 0, height: 0 }, { x: (600 - 100) / 2 - 140, y: (400 - 50) / 2 - 100 }],
    ['moved off an item already there, by a step on screen', canvas([{ x: 60, y: 25 }]), { width: 1000, height: 600 }, { x: 60 + CASCADE_STEP_PX / 2, y: 25 + CASCADE_STEP_PX / 2 }],
    ['without a canvas', undefined, { width: 1000, height: 600 }, { x: 100, y: 100 }],
  ])('%s', (_name, on, board, point) => {
    expect(insertPointOn(on, board, window)).toEqual(point);
  });
});
