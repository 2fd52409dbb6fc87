import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import type { CanvasItem } from '../../base/model/document';
import { copiesOriginal, copyErrorText, selectionClipboardKind, selectionHtml, selectionPlainText } from './clipboard';

beforeEach(() => setLanguage('zh-CN'));

function item(type: CanvasItem['type'], extra: Partial<CanvasItem> = {}): CanvasItem {
  return { id: type, type, title: `${type} title`, x: 0, y: 0, width: 10, height: 10, createdAt: '', ...extra };
}

describe('copying a selection', () => {
  it.each([
    [['text', 'link'], 'text'],
    [['image', 'video'], 'files'],
    [['audio'], 'files'],
    [['image'], 'image'],
    [['text', 'image'], 'image'],
    [['video', 'shape'], 'image'],
  ] as const)('%j is copied as %s', (types, kind) => {
    expect(selectionClipboardKind(types.map((type) => item(type)))).toBe(kind);
  });

  it('writes plain text per item: the address, the content or the title', () => {
    const items = [item('link', { url: 'https://a.example/' }), item('text', { content: 'hello' }), item('shape')];
    expect(selectionPlainText(items)).toBe('https://a.example/\n\nhello\n\nshape title');
  });

  it('writes links as anchors only for web addresses', () => {
    expect(selectionHtml([item('link', { url: 'https://a.example/?a=1&b="2"' })])).toBe(
      '<p><a href="https://a.example/?a=1&amp;b=&quot;2&quot;">https://a.example/?a=1&amp;b=&quot;2&quot;</a></p>',
    );
    expect(selectionHtml([item('link', { url: 'javascript:alert(1)' })])).toBe('<p>javascript:alert(1)</p>');
  });

  it('groups list lines into blocks and escapes text', () => {
    const content = 'Intro <b>\nsecond\n1. one\n2. two\n☐ task\n◉ pick\nend';
    const runs = [{ text: 'Intro <b>\nsecond\n1. ' }, { text: 'one', bold: true }, { text: '\n2. two\n☐ task\n◉ pick\nend' }];
    expect(selectionHtml([item('text', { content, textRuns: runs })])).toBe(
      '<p>Intro &lt;b&gt;<br>second</p><ol><li><strong>one</strong></li><li>two</li></ol>' +
        '<ul style="list-style:none;padding-left:0"><li>☐ task</li><li>◉ pick</li></ul><p>end</p>',
    );
    expect(selectionHtml([item('text', { content: 'a\nb' })])).toBe('<p>a<br>b</p>');
  });

  it('copies a single non-AVIF image as its original', () => {
    expect(copiesOriginal([item('image', { assetId: 'x.png', assetName: 'x.png' })])).toBe(true);
    expect(copiesOriginal([item('image', { assetId: 'x.avif', assetName: 'x.avif', mime: 'image/avif' })])).toBe(false);
    expect(copiesOriginal([item('image')])).toBe(false);
  });

  it.each([
    ['Media file is missing', '这张图片的原图还没有下载到这台设备，请等同步完成后再试。'],
    ['Image is too large for the clipboard', '这张图片太大，无法复制到剪贴板。可以右键选择「下载」保存原图。'],
    ['Clipboard is busy', 'Clipboard is busy'],
    ['', '复制失败，请重试。'],
  ])('maps the native error %j', (error, text) => {
    expect(copyErrorText(error)).toBe(text);
  });
});
