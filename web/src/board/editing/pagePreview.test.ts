import { describe, expect, it } from 'vitest';
import type { CanvasItem } from '../../base/model/document';
import {
  applyPageMetadata,
  charsetFromContentType,
  decodePageBytes,
  keepFreshPreview,
  readPageMetadata,
  type PageMetadata,
} from './pagePreview';

const latin1 = (text: string) => Uint8Array.from(text, (ch) => ch.charCodeAt(0));
const utf8 = (text: string) => new TextEncoder().encode(text);
const concat = (...parts: (Uint8Array | number[])[]) => Uint8Array.from(parts.flatMap((part) => Array.from(part)));

// "中文" in GBK, and "囍", which GBK has and GB2312 lacks.
const GBK_ZHONGWEN = [0xd6, 0xd0, 0xce, 0xc4];
const GBK_XI = [0x87, 0xd6];

describe('decodePageBytes', () => {
  it('lets a byte-order mark decide whatever the page declares', () => {
    const page = utf8('<meta charset="gbk"><p>中文</p>');
    expect(decodePageBytes(concat([0xef, 0xbb, 0xbf], page), 'gbk')).toBe('<meta charset="gbk"><p>中文</p>');
    expect(decodePageBytes(concat([0xff, 0xfe], [0x2d, 0x4e, 0x87, 0x65]))).toBe('中文');
    expect(decodePageBytes(concat([0xfe, 0xff], [0x4e, 0x2d, 0x65, 0x87]))).toBe('中文');
  });

  it('reads the charset a page declares in its first bytes', () => {
    const declared = concat(latin1('<html><head><meta charset="gb2312"></head><body>'), GBK_ZHONGWEN, GBK_XI);
    expect(decodePageBytes(declared)).toBe('<html><head><meta charset="gb2312"></head><body>中文囍');
    const httpEquiv = concat(latin1('<META HTTP-EQUIV="Content-Type" CONTENT="text/html; charset=GBK">'), GBK_ZHONGWEN);
    expect(decodePageBytes(httpEquiv)).toMatch(/中文$/);
    // A content-type meta without a charset does not stop the search.
    const later = concat(latin1('<meta http-equiv="content-type" content="text/html"><meta charset="gbk">'), GBK_XI);
    expect(decodePageBytes(later)).toMatch(/囍$/);
  });

  it('only sniffs the first 2,048 bytes', () => {
    const late = concat(latin1(' '.repeat(2048) + '<meta charset="gbk">'), GBK_ZHONGWEN);
    expect(decodePageBytes(late)).toMatch(/\uFFFD/);
  });

  it('prefers the given charset, skips labels the decoder does not know, and falls back to UTF-8', () => {
    const page = concat(latin1('<meta charset="utf-8">'), GBK_ZHONGWEN);
    expect(decodePageBytes(page, 'gb2312')).toMatch(/中文$/);
    expect(decodePageBytes(concat(latin1('<meta charset="gbk">'), GBK_XI), 'no-such-charset')).toMatch(/囍$/);
    expect(decodePageBytes(utf8('<p>画布</p>'), 'bogus')).toBe('<p>画布</p>');
    expect(decodePageBytes(new Uint8Array([0x61, 0xff, 0x62]))).toBe('a\uFFFDb');
    expect(decodePageBytes(new Uint8Array([]).buffer)).toBe('');
  });
});

describe('charsetFromContentType', () => {
  it.each([
    ['text/html; charset=UTF-8', 'UTF-8'],
    ['text/html;charset="gb2312"', 'gb2312'],
    ["text/html;   CHARSET='Shift_JIS'", 'Shift_JIS'],
    ['text/html; charset=iso-8859-1; q=1', 'iso-8859-1'],
    ['text/html', null],
    ['text/html; charset=', null],
    ['charset=utf-8', null],
    [null, null],
  ])('%j gives %j', (value, expected) => {
    expect(charsetFromContentType(value)).toBe(expected);
  });
});

describe('readPageMetadata', () => {
  const page = 'https://example.com/articles/one.html';

  it('prefers Open Graph, then Twitter cards, then the document', () => {
    const html = `<html><head><title> Doc   title </title>
      <meta name="twitter:title" content="Twitter title">
      <meta property="OG:TITLE" content="  ">
      <meta property="og:title" content="OG   title">
      <meta property="og:title" content="Second OG title">
      <meta name="description" content="Plain description">
      <meta name="twitter:description" content="Twitter
        description">
      <meta property="og:image" content="/img/a.png">
      </head><body></body></html>`;
    expect(readPageMetadata(html, page)).toEqual({
      title: 'OG title',
      description: 'Twitter description',
      image: 'https://example.com/img/a.png',
    });
    expect(readPageMetadata('<title>Only\n\ttitle</title>', page)).toEqual({ title: 'Only title', description: '' });
  });

  it('cuts title and description to 200 and 800 characters without splitting a character', () => {
    const emoji = '\u{1F600}';
    const html = `<meta property="og:title" content="${emoji.repeat(201)}"><meta name="description" content="${'d'.repeat(900)}">`;
    const metadata = readPageMetadata(html, page);
    expect(Array.from(metadata.title)).toHaveLength(200);
    expect(metadata.title).toBe(emoji.repeat(200));
    expect(metadata.description).toHaveLength(800);
  });

  it('resolves the preview picture against the base address and keeps only public web addresses', () => {
    const picture = (head: string) => readPageMetadata(`<head>${head}</head>`, page).image;
    expect(picture('<base href="/static/"><meta property="og:image" content="p.png">')).toBe('https://example.com/static/p.png');
    expect(picture('<link rel="image_src" href="//cdn.example.net/x.jpg">')).toBe('https://cdn.example.net/x.jpg');
    expect(picture('<meta name="twitter:image:src" content="http://a.com/t.png">')).toBe('http://a.com/t.png');
    expect(picture('<meta property="og:image" content="javascript:alert(1)">')).toBeUndefined();
    expect(picture('<meta property="og:image" content="https://user:pw@a.com/p.png">')).toBeUndefined();
    expect(picture('<meta property="og:image" content="data:image/png;base64,AAAA">')).toBeUndefined();
    expect(picture('<meta property="og:image" content="http://[bad">')).toBeUndefined();
    expect(readPageMetadata('<meta property="og:image" content="p.png">', 'not a url').image).toBeUndefined();
  });

  it('reads the page inertly: its scripts and handlers never run', () => {
    const probe = globalThis as { pageScriptRan?: boolean };
    readPageMetadata(
      '<script>globalThis.pageScriptRan = true</script><img src="x" onerror="globalThis.pageScriptRan = true"><title>T</title>',
      page,
    );
    expect(probe.pageScriptRan).toBeUndefined();
  });
});

function link(overrides: Partial<CanvasItem> = {}): CanvasItem {
  return {
    id: 'l1',
    type: 'link',
    title: 'example.com',
    x: 0,
    y: 0,
    width: 320,
    height: 300,
    url: 'https://example.com/',
    content: '',
    createdAt: '2024-01-01T00:00:00.000Z',
    ...overrides,
  };
}

describe('applyPageMetadata', () => {
  const metadata: PageMetadata = { title: 'Example Domain', description: 'About it', assetId: 'p.png' };

  it('fills the preview and replaces a title the user has not changed', () => {
    const fetched = link();
    expect(applyPageMetadata(fetched, fetched, metadata)).toEqual(
      link({
        title: 'Example Domain',
        linkTitle: 'Example Domain',
        linkDescription: 'About it',
        linkPreviewUrl: 'https://example.com/',
        assetId: 'p.png',
      }),
    );
    const empty = link({ title: '' });
    expect(applyPageMetadata(empty, empty, metadata).title).toBe('Example Domain');
    const previous = link({ title: 'Old page title', linkTitle: 'Old page title' });
    expect(applyPageMetadata(previous, previous, metadata).title).toBe('Example Domain');
  });

  it('keeps a title the user wrote, or changed while the page was fetched', () => {
    const named = link({ title: 'My reading' });
    expect(applyPageMetadata(named, named, metadata).title).toBe('My reading');
    const renamed = link({ title: '' });
    expect(applyPageMetadata(renamed, link(), metadata).title).toBe('');
    expect(applyPageMetadata(link(), link(), { ...metadata, title: '' }).title).toBe('example.com');
  });

  it('ignores a fetch for an address the link no longer has, and non-links', () => {
    const moved = link({ url: 'https://other.com/' });
    expect(applyPageMetadata(moved, link(), metadata)).toBe(moved);
    const note = { ...link(), type: 'text' as const };
    expect(applyPageMetadata(note, note, metadata)).toBe(note);
  });

  it('keeps the asset when the metadata brings none, and the item itself when nothing changes', () => {
    const current = link({
      title: 'Example Domain',
      linkTitle: 'Example Domain',
      linkDescription: 'About it',
      linkPreviewUrl: 'https://example.com/',
      assetId: 'p.png',
    });
    expect(applyPageMetadata(current, current, { title: 'Example Domain', description: 'About it' })).toBe(current);
    expect(applyPageMetadata(current, current, metadata)).toBe(current);
  });
});

describe('keepFreshPreview', () => {
  const opened = link({ title: 'example.com' });
  const current = link({
    title: 'Example Domain',
    linkTitle: 'Example Domain',
    linkDescription: 'About it',
    linkPreviewUrl: 'https://example.com/',
    assetId: 'p.png',
  });

  it('keeps preview data that arrived while the dialog was open', () => {
    const edited = link({ title: 'example.com', content: 'my note' });
    expect(keepFreshPreview(edited, opened, current)).toEqual({ ...current, content: 'my note' });
  });

  it('keeps the title the user typed', () => {
    const edited = link({ title: 'Mine' });
    expect(keepFreshPreview(edited, opened, current).title).toBe('Mine');
  });

  it('drops preview fields the current item no longer has', () => {
    const edited = link({ linkTitle: 'stale', assetId: 'old.png' });
    const next = keepFreshPreview(edited, edited, link());
    expect('linkTitle' in next || 'assetId' in next).toBe(false);
  });

  it('leaves the edit alone when any address differs', () => {
    const edited = link({ url: 'https://new.com/' });
    expect(keepFreshPreview(edited, opened, current)).toBe(edited);
    const same = link();
    expect(keepFreshPreview(same, same, link({ url: 'https://moved.com/' }))).toBe(same);
    expect(keepFreshPreview(same, same, same)).toBe(same);
  });
});
