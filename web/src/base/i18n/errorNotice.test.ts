import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from './current';
import { displayableText, errorNotice, UserFacingError } from './errorNotice';

describe('how a failure is presented', () => {
  beforeEach(() => setLanguage('zh-CN'));

  it.each<[string, unknown, string | undefined, { message: string; detail?: string }]>([
    ['a Chinese message as it stands', new Error('画布已切换，请重新拖入素材。'), undefined, { message: '画布已切换，请重新拖入素材。' }],
    ['a native text that is a string', '文件名称无效', undefined, { message: '文件名称无效' }],
    ['an English text of the tables', new Error('Close'), undefined, { message: 'Close' }],
    ['an English native template', new Error('Background storage failed: disk full'), undefined, { message: 'Background storage failed: disk full' }],
    ['an internal English text: fallback with detail', new Error('Workspace changed'), undefined, { message: '操作未完成，请重试。', detail: 'Workspace changed' }],
    ['the error-type prefix removed', 'TypeError: boom', undefined, { message: '操作未完成，请重试。', detail: 'boom' }],
    ['a DOMException prefix removed', new Error('DOMException: The operation was aborted.'), undefined, { message: '操作未完成，请重试。', detail: 'The operation was aborted.' }],
    ['trimmed', new Error('  出错了  '), undefined, { message: '出错了' }],
    ['the given fallback, translated', new Error('x'), '保存失败，请保持窗口打开并重试。', { message: '保存失败，请保持窗口打开并重试。', detail: 'x' }],
    ['an empty text: the fallback without detail', new Error(''), undefined, { message: '操作未完成，请重试。' }],
    ['a user-facing error in English, as it stands', new UserFacingError('Something you can read'), undefined, { message: 'Something you can read' }],
    ['an object with a message', { message: '网络不可用' }, undefined, { message: '网络不可用' }],
  ])('%s', (_name, error, fallback, expected) => {
    expect(errorNotice(error, fallback)).toEqual(expected);
  });

  it('cuts the detail to 400 characters', () => {
    const notice = errorNotice(new Error('e'.repeat(1_000)));
    expect(notice.detail).toHaveLength(400);
  });

  it('translates the fallback for the interface language', () => {
    setLanguage('en');
    expect(errorNotice(new Error('Workspace changed')).message).toBe('The operation did not finish. Please try again.');
  });

  it.each<[string, unknown, string]>([
    ['a readable message', new Error('文件名称无效'), '文件名称无效'],
    ['an internal text', new Error('Workspace changed'), ''],
    ['a user-facing error', new UserFacingError('Readable'), 'Readable'],
    ['a bare "Error: " before a readable message', 'Error: 无法保存：画布数据未通过校验。', '无法保存：画布数据未通过校验。'],
    ['a bare "Error: " before an English template', 'Error: Background storage failed: disk full', 'Background storage failed: disk full'],
  ])('displayable text of %s', (_name, error, expected) => {
    expect(displayableText(error)).toBe(expected);
  });
});
