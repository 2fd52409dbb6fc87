import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { isValidItem, type CanvasItem } from '../../base/model/document';
import { hasDropContent, mediaItemsFor, pastePlacement, pasteText, placeContentEntries, readDropContent, type ContentEntry, type EntryImporter, type ImportedAsset } from './drop';

function transfer(data: Record<string, string>) {
  return { types: Object.keys(data), getData: (type: string) => data[type] ?? '' };
}

beforeEach(() => setLanguage('zh-CN'));

const PNG_DATA = 'data:image/png;base64,iVBORw0KGgo=';

describe('DropReader', () => {
  it('sees drop content by type in any case', () => {
    expect(hasDropContent({ types: ['Files'] })).toBe(true);
    expect(hasDropContent({ types: ['TEXT/URI-LIST'] })).toBe(true);
    expect(hasDropContent({ types: ['application/x-other'] })).toBe(false);
  });

  it('reads three images with their enclosing link, the page address and the base', () => {
    const html = [
      'Version:0.9',
      'SourceURL:https://page.example/articles/one',
      '<html><head><base href="/media/"></head><body>',
      '<a href="https://shop.example/item"><img src="a.png" alt="  First\n picture "></a>',
      `<img src="${PNG_DATA}" title="Inline">`,
      '<img src="https://cdn.example/c.jpg">',
      '<img src="javascript:alert(1)">',
      '<a href="https://ignored.example/">ignored once images exist</a>',
      '</body></html>',
    ].join('\n');
    expect(readDropContent(transfer({ 'text/html': html }))).toEqual([
      { kind: 'image', url: 'https://page.example/media/a.png', title: 'First picture', sourceUrl: 'https://shop.example/item' },
      { kind: 'image', url: PNG_DATA, title: 'Inline', sourceUrl: 'https://page.example/articles/one' },
      { kind: 'image', url: 'https://cdn.example/c.jpg', sourceUrl: 'https://page.example/articles/one' },
    ]);
  });

  it('reads links when the HTML holds no image', () => {
    const html = '<a href="https://a.example/x">Alpha</a> <a href="https://b.example/" title="Beta"></a> <a href="mailto:x@y.z">mail</a>';
    expect(readDropContent(transfer({ 'text/html': html, 'text/plain': 'ignored' }))).toEqual([
      { kind: 'link', url: 'https://a.example/x', title: 'Alpha' },
      { kind: 'link', url: 'https://b.example/', title: 'Beta' },
    ]);
  });

  it('reads a uri-list with titles from x-moz-url, skipping comments and repeats', () => {
    const data = transfer({
      'text/uri-list': '# comment\r\nhttps://a.example/\r\nhttps://b.example/pic.WEBP\r\nhttps://a.example/\r\n',
      'text/x-moz-url': 'https://a.example/\nTitle A\nhttps://b.example/pic.WEBP\nPicture B',
    });
    expect(readDropContent(data)).toEqual([
      { kind: 'link', url: 'https://a.example/', title: 'Title A' },
      { kind: 'image', url: 'https://b.example/pic.WEBP', title: 'Picture B' },
    ]);
  });

  it.each([
    ['three addresses', 'https://a.example/\nhttp://b.example/x\n\nhttps://c.example/y.gif', ['link', 'link', 'image']],
    ['one line is not an address', 'not an address\nhttps://a.example/', ['text']],
    ['javascript scheme', 'JavaScript:alert(1) and more', []],
    ['an address with a user name', 'https://user:pw@a.example/ more', []],
    ['blank', '   \n ', []],
    ['an SVG data URL', 'data:image/svg+xml;base64,PHN2Zz4=', []],
  ])('plain text: %s', (_name, text, kinds) => {
    expect(readDropContent(transfer({ 'text/plain': text })).map((entry) => entry.kind)).toEqual(kinds);
  });

  it('never takes an SVG data URL from HTML as an image', () => {
    const html = '<img src="data:image/svg+xml;base64,PHN2Zz4="><a href="https://a.example/">A</a>';
    expect(readDropContent(transfer({ 'text/html': html }))).toEqual([{ kind: 'link', url: 'https://a.example/', title: 'A' }]);
  });

  it('keeps at most 100 entries', () => {
    const text = Array.from({ length: 130 }, (_, i) => `https://a.example/${i}`).join('\n');
    expect(readDropContent(transfer({ 'text/plain': text }))).toHaveLength(100);
  });
});

function asset(name: string, mime: string, width?: number, height?: number): ImportedAsset {
  return { id: `id-${name}`, name, mime, size: 10, ...(width ? { width, height } : {}) };
}

describe('placing', () => {
  it.each([
    ['a 600 x 200 image', asset('wide.png', 'image/png', 600, 200), 360, 120],
    ['an image of unknown size', asset('pic.avif', 'image/avif'), 360, 240],
    ['a tall image', asset('tall.png', 'image/png', 100, 1000), 70, 700],
    ['a video', asset('clip.mp4', 'video/mp4'), 360, 254],
    ['an audio file', asset('song.mp3', 'audio/mpeg'), 360, 104],
  ])('%s', async (_name, file, width, height) => {
    const [item] = await mediaItemsFor([file], { x: 0, y: 0 });
    expect(item).toMatchObject({ width, height, assetId: file.id, assetName: file.name, title: file.name.replace(/\.\w+$/, '') });
    expect(isValidItem(item)).toBe(true);
  });

  it('refuses an asset of no media kind', async () => {
    await expect(mediaItemsFor([asset('notes.txt', 'text/plain')], { x: 0, y: 0 })).rejects.toThrow('不支持的文件：notes.txt');
  });

  const importer: EntryImporter = {
    importRemoteImage: async (url) => {
      if (url.includes('broken')) throw 'Remote image is unreachable';
      return asset('remote.png', 'image/png', 300, 300);
    },
    importBytes: async (bytes, name) => asset(name, 'image/png', bytes.length, bytes.length),
  };

  it('sixty addresses: fifty items in 17 rows of three and the limit message', async () => {
    const entries: ContentEntry[] = Array.from({ length: 60 }, (_, i) => ({ kind: 'link', url: `https://a.example/${i}` }));
    const { items, messages } = await placeContentEntries(entries, { x: 10, y: 20 }, importer);
    expect(items).toHaveLength(50);
    expect(items[49]).toMatchObject({ x: 10 + 390, y: 20 + 16 * 340 });
    expect(messages).toEqual(['一次最多收集 50 项，剩余内容请分批拖入。']);
  });

  it('a picture that cannot be downloaded becomes a link to its page with a message', async () => {
    const entries: ContentEntry[] = [
      { kind: 'image', url: 'https://cdn.example/broken.png', title: 'Photo', sourceUrl: 'https://page.example/' },
      { kind: 'image', url: 'data:image/png;base64,@@@', title: 'Bad' },
      { kind: 'image', url: 'https://cdn.example/good.png', sourceUrl: 'https://page.example/g' },
      { kind: 'image', url: PNG_DATA },
      { kind: 'text', text: 'hello' },
    ];
    const { items, messages } = await placeContentEntries(entries, { x: 0, y: 0 }, importer);
    expect(items.map((item) => item.type)).toEqual(['link', 'image', 'image', 'text']);
    expect(items[0]).toMatchObject({ url: 'https://page.example/', title: 'Photo' });
    expect(items[1]).toMatchObject({ url: 'https://page.example/g', width: 300, height: 300 });
    expect(items[2]).toMatchObject({ assetName: '网页图片.png' });
    expect(items[2].url).toBeUndefined();
    expect(messages).toEqual(['图片未能下载，已保留链接。Remote image is unreachable', '图片未能导入。不支持这类网页图片。']);
  });

  it('pastes text as a link or a note', () => {
    expect(pasteText('  ', { x: 0, y: 0 })).toBeNull();
    expect(pasteText('example.com/a', { x: 0, y: 0 })).toMatchObject({ type: 'link', url: 'https://example.com/a' });
    expect(pasteText('just words', { x: 0, y: 0 })).toMatchObject({ type: 'text', content: 'just words' });
  });

  it('pastes three grouped items as a new group with their layout at the point', () => {
    const base = { type: 'shape', shape: 'rectangle', title: 's', width: 10, height: 10, createdAt: '', groupId: 'g', locked: true } as const;
    const items: CanvasItem[] = [
      { ...base, id: 'a', x: 100, y: 50 },
      { ...base, id: 'b', x: 130, y: 40 },
      { ...base, id: 'c', x: 160, y: 90 },
    ];
    const pasted = pastePlacement(items, { x: 0, y: 0 });
    expect(pasted.map((item) => [item.x, item.y])).toEqual([[0, 10], [30, 0], [60, 50]]);
    expect(new Set(pasted.map((item) => item.groupId)).size).toBe(1);
    expect(pasted[0].groupId).not.toBe('g');
    expect(pasted.every((item) => item.locked === false && !['a', 'b', 'c'].includes(item.id))).toBe(true);
  });
});
