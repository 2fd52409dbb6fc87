import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { collectedText, failuresNotice } from './transferRules';

beforeEach(() => setLanguage('zh-CN'));

describe('the notice of a batch that partly failed', () => {
  it.each<[string, unknown[], string | undefined, { message: string; detail?: string }]>([
    ['the Chinese texts of the imports stay as they are, each once', ['不支持这个文件格式：a.txt', new Error('不支持这个文件格式：a.txt'), '无法读取 b.png'], undefined, { message: '不支持这个文件格式：a.txt\n无法读取 b.png' }],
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

describe('the toast after media were collected', () => {
  it.each<[number, number, string]>([
    [1, 0, '已收集 1 个素材'],
    [3, 0, '已收集 3 个素材'],
    [1, 1, '已收集 1 个素材，跳过 1 个无法导入的文件。'],
    [2, 5, '已收集 2 个素材，跳过 5 个无法导入的文件。'],
  ])('%d added, %d skipped', (added, skipped, text) => {
    expect(collectedText(added, skipped)).toBe(text);
  });
});
