import { describe, expect, it } from 'vitest';
import { joinSentences } from './Banners';

describe('joinSentences', () => {
  it.each([
    ['保存失败，请保持窗口打开并重试。', '磁盘已满。', '保存失败，请保持窗口打开并重试。磁盘已满。'],
    ['儲存失敗，請保持視窗開啟並重試。', 'x', '儲存失敗，請保持視窗開啟並重試。x'],
    ['Saving failed. Keep the window open and try again.', 'The disk is full.', 'Saving failed. Keep the window open and try again. The disk is full.'],
    ['保存失败，请保持窗口打开并重试。', '', '保存失败，请保持窗口打开并重试。'],
  ])('%s + %s', (first, second, joined) => {
    expect(joinSentences(first, second)).toBe(joined);
  });
});
