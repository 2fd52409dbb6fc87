import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../base/i18n/current';
import type { Language } from '../base/i18n/languages';
import { Banners, joinSentences, type BannersProps } from './Banners';

afterEach(() => {
  cleanup();
  setLanguage('zh-CN');
});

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

function banners(props: Partial<BannersProps> = {}) {
  const log: string[] = [];
  const all: BannersProps = {
    view: { recovered: false, saveError: '', dismissRecovery: () => log.push('dismiss') },
    controller: { state: { activity: null, online: true } as BannersProps['controller']['state'] },
    immersive: false,
    contentFitted: false,
    onCloseFitted: () => log.push('close-fitted'),
    settling: false,
    busyText: '',
    unuploadedCanvasId: undefined,
    update: { check: { state: { status: 'idle' }, dismissed: false, dismiss: () => undefined, check: () => undefined } as unknown as BannersProps['update']['check'], onUpdate: () => undefined },
    onUpload: (id) => log.push(`upload ${id}`),
    notify: (message) => log.push(message),
    ...props,
  };
  render(<Banners {...all} />);
  return log;
}

describe('the banners', () => {
  // The save loop reports "Error: " and the failure's text.
  it.each<[Language, string, string, string | null]>([
    ['zh-CN', 'Error: 无法保存：画布数据未通过校验。', '保存失败，请保持窗口打开并重试。无法保存：画布数据未通过校验。', null],
    ['en', 'Error: Background storage failed: disk full', 'Saving failed. Keep the window open and try again. Background storage failed: disk full', null],
    ['en', 'Error: Workspace changed', 'Saving failed. Keep the window open and try again.', 'Error: Workspace changed'],
  ])('a failed save (%s, %s)', (language, saveError, text, detail) => {
    setLanguage(language);
    banners({ view: { recovered: false, saveError, dismissRecovery: () => undefined } });
    const alert = screen.getByRole('alert');
    expect(alert.querySelector('span')?.textContent).toBe(text);
    expect(alert.querySelector('code')?.textContent ?? null).toBe(detail);
  });

  it('offers the upload of a canvas not yet in the cloud, and closes the shortened-content note', () => {
    const log = banners({ unuploadedCanvasId: 'c1', contentFitted: true });
    fireEvent.click(screen.getByRole('button', { name: '重试上传' }));
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect(log).toEqual(['upload c1', 'close-fitted']);
  });
});
