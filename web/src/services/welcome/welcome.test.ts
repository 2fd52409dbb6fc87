import { afterEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import { LANGUAGES } from '../../base/i18n/languages';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { buildWelcomeCanvas, estimateTextHeight, WELCOME_LAYOUT, type WelcomeAssets } from './build';
import { buildEarlierWelcome } from './earlier';
import { importWelcomeImages } from './images';
import { newWelcomeCanvas, welcomeBuilder } from './index';
import { canvasSummary, isPristineWelcome } from './pristine';
import { WELCOME_IMAGES } from './texts';

describe('estimateTextHeight', () => {
  it.each([
    ['a short bold Latin line', 'Welcome to KelpDawn', 1120, 15, true, 31],
    ['a CJK title at size 44', '收集灵感，摆在一张画布上', 1120, 44, true, 72],
    ['Latin wrapping to three rows', 'a'.repeat(100), 320, 15, false, 73],
    ['empty lines count as rows', 'ab\n\ncd', 100, 10, false, 52],
    ['full-width forms are wide', '！'.repeat(25), 378, 15, false, 52],
    ['U+FB00 lies past the wide range', '\ufb00'.repeat(50), 378, 15, false, 31],
    ['U+FE30 lies in the wide range', '\ufe30'.repeat(50), 378, 15, false, 73],
    ['a character outside the basic plane counts once', '😀'.repeat(10), 82, 15, false, 31],
    ['the font size scales widths and rows', 'x'.repeat(30), 200, 30, false, 136],
    ['bold is wider and wraps sooner', 'x'.repeat(50), 378, 15, true, 52],
  ])('%s', (_name, text, width, size, bold, height) => {
    expect(estimateTextHeight(text, width, size, bold)).toBe(height);
  });
});

const ALL_ASSETS: WelcomeAssets = {
  drag: { id: 'a1', name: WELCOME_IMAGES.drag.file, mime: 'image/gif' },
  devices: { id: 'a2', name: WELCOME_IMAGES.devices.file, mime: 'image/webp' },
  together: { id: 'a3', name: WELCOME_IMAGES.together.file, mime: 'image/webp' },
};

describe('buildWelcomeCanvas', () => {
  it('stacks heading, three grouped cards with pictures and the tips', () => {
    const { items, viewport } = buildWelcomeCanvas('zh-CN', { assets: ALL_ASSETS });
    expect(items.map((item) => item.type)).toEqual([
      'text', 'text', 'text',
      'shape', 'image', 'text', 'text', 'text',
      'shape', 'image', 'text', 'text', 'text',
      'shape', 'image', 'text', 'text', 'text',
      'text',
    ]);
    const [label, title, subtitle] = items;
    expect([label.y, title.y, subtitle.y]).toEqual([0, 31, 105]);
    expect(label).toMatchObject({ content: '欢迎来到岚苇', textRuns: [{ text: '欢迎来到岚苇', bold: true }], textColor: '#2FAC6C', textStyle: 'plain', fontSize: 15 });
    expect(subtitle).toMatchObject({ height: 34, textOpacity: 0.62 });
    const cards = items.filter((item) => item.type === 'shape');
    expect(cards.map((card) => [card.x, card.y, card.width])).toEqual([[0, 175, 352], [384, 175, 352], [768, 175, 352]]);
    expect(new Set(cards.map((card) => card.height)).size).toBe(1);
    expect(cards[0]).toMatchObject({ shape: 'rectangle', fill: '#FFFFFF', stroke: '#DFE8E2', strokeWidth: 1, title: '拖进来，就收好' });
    // Every part of a card shares the card's group and lies inside it.
    for (let i = 0; i < 3; i++) {
      const [card, picture, number, headline, body] = items.slice(3 + i * 5, 8 + i * 5);
      expect(new Set([card, picture, number, headline, body].map((item) => item.groupId)).size).toBe(1);
      expect(picture).toMatchObject({ x: card.x + 20, y: 195, width: 312, height: 180, title: card.title });
      expect(number).toMatchObject({ x: card.x + 16, y: 393, width: 320, content: `0${i + 1}`, textColor: '#2FAC6C' });
      expect(headline.y).toBe(number.y + number.height);
      expect(body.y).toBe(headline.y + headline.height + 2);
      expect(body.y + body.height + 20).toBeLessThanOrEqual(card.y + card.height);
    }
    expect(new Set(cards.map((card) => card.groupId)).size).toBe(3);
    expect(items[4]).toMatchObject({ assetId: 'a1', assetName: 'welcome-drag-desktop.gif', mime: 'image/gif' });
    const tips = items[items.length - 1];
    expect(tips.y).toBe(cards[0].y + cards[0].height + 36);
    expect(tips.content).toBe('试试看   双击空白处写字  ·  拖动卡片调整位置  ·  滚轮缩放画布');
    expect(tips.textRuns).toEqual([{ text: '试试看', bold: true }, { text: '   双击空白处写字  ·  拖动卡片调整位置  ·  滚轮缩放画布' }]);
    // The fitted view shows the whole layout inside the default board.
    const right = WELCOME_LAYOUT.width * viewport.zoom + viewport.x;
    expect(viewport.x).toBeGreaterThan(0);
    expect(right).toBeLessThan(1210);
  });

  it('leaves cards without a picture when none was imported, and the tallest card sets the height', () => {
    const { items } = buildWelcomeCanvas('en', { assets: { devices: ALL_ASSETS.devices } });
    expect(items.filter((item) => item.type === 'image').map((item) => item.title)).toEqual(['Pick up on any device']);
    const cards = items.filter((item) => item.type === 'shape');
    const deepest = Math.max(...items.filter((item) => item.groupId && item.type !== 'shape').map((item) => item.y + item.height));
    expect(cards[0].y + cards[0].height).toBe(deepest + 20);
  });

  it('writes text titles cut to 60 characters', () => {
    const { items } = buildWelcomeCanvas('en');
    const body = items.find((item) => item.content?.startsWith('See an image'));
    expect(body?.title).toBe(body?.content?.slice(0, 60));
    expect(body?.title).toHaveLength(60);
  });
});

function welcome(language: (typeof LANGUAGES)[number], assets: WelcomeAssets = {}): Canvas {
  return newWelcomeCanvas(language, assets, { width: 1400, height: 900 });
}

function shifted(items: CanvasItem[], match: (item: CanvasItem) => boolean, dx: number): CanvasItem[] {
  return items.map((item) => (match(item) ? { ...item, x: item.x + dx } : item));
}

/** The canvas as a store that writes keys in its own order gives it back. */
function reordered(canvas: Canvas): Canvas {
  const reverse = (item: CanvasItem) => Object.fromEntries(Object.entries(item).reverse()) as unknown as CanvasItem;
  return JSON.parse(JSON.stringify({ ...canvas, items: canvas.items.map(reverse) }));
}

describe('isPristineWelcome', () => {
  it.each(LANGUAGES)('recognises a fresh %s welcome canvas with any set of pictures', (language) => {
    expect(isPristineWelcome(welcome(language))).toBe(true);
    expect(isPristineWelcome(welcome(language, ALL_ASSETS))).toBe(true);
    expect(isPristineWelcome(welcome(language, { together: { id: 'q', name: WELCOME_IMAGES.together.file, mime: 'image/webp' } }))).toBe(true);
  });

  it('recognises one that went through a store reordering its keys', () => {
    expect(isPristineWelcome(reordered(welcome('zh-TW', ALL_ASSETS)))).toBe(true);
  });

  it.each<[string, (canvas: Canvas) => Canvas]>([
    ['renamed', (c) => ({ ...c, name: '我的画布' })],
    ['one card moved', (c) => ({ ...c, items: shifted(c.items, (item) => item.groupId === c.items[3].groupId, 10) })],
    ['the label moved by one unit', (c) => ({ ...c, items: shifted(c.items, (item) => item === c.items[0], 1) })],
    ['a card resized', (c) => ({ ...c, items: c.items.map((item, i) => (i === 3 ? { ...item, height: item.height + 1 } : item)) })],
    ['a text edited', (c) => ({ ...c, items: c.items.map((item, i) => (i === 1 ? { ...item, content: `${item.content}!` } : item)) })],
    ['an item removed', (c) => ({ ...c, items: c.items.slice(1) })],
    ['an item added', (c) => ({ ...c, items: [...c.items, { ...c.items[0], id: 'extra', y: 900 }] })],
    ['cards ungrouped', (c) => ({ ...c, items: c.items.map(({ groupId: _g, ...item }) => item) })],
    ['a picture renamed so it no longer names its card', (c) => ({ ...c, items: c.items.map((item) => (item.type === 'image' ? { ...item, assetName: 'other.gif' } : item)) })],
  ])('treats a welcome canvas %s as a normal canvas', (_name, change) => {
    expect(isPristineWelcome(change(welcome('zh-CN', ALL_ASSETS)))).toBe(false);
  });

  it('tries every language whatever the interface shows, but needs the welcome items', () => {
    setLanguage('zh-CN');
    expect(isPristineWelcome(welcome('en'))).toBe(true);
    expect(isPristineWelcome({ name: 'Welcome to KelpDawn', items: [] })).toBe(false);
  });

  it('recognises the earlier welcome canvas, with or without its photographs, until it changes', () => {
    const fresh = (items: CanvasItem[]) => items.map((item) => ({ ...item, id: crypto.randomUUID(), createdAt: new Date().toISOString(), ...(item.assetId ? { assetId: crypto.randomUUID() } : {}) }));
    for (const language of LANGUAGES) {
      const name = welcome(language).name;
      expect(isPristineWelcome({ name, items: fresh(buildEarlierWelcome(language, [true, true, true])) })).toBe(true);
      expect(isPristineWelcome({ name, items: fresh(buildEarlierWelcome(language, [false, true, false])) })).toBe(true);
    }
    const items = fresh(buildEarlierWelcome('en', [true, false, true]));
    expect(isPristineWelcome({ name: 'Welcome to KelpDawn', items: shifted(items, (item) => item.type === 'link', 5) })).toBe(false);
    expect(isPristineWelcome({ name: 'KelpDawn notes', items })).toBe(false);
  });

  it('builds the controller\'s welcome canvas under the id it is given', () => {
    const canvas = welcomeBuilder(ALL_ASSETS, { width: 1400, height: 900 })('0b9f3c2e-7d41-4f0a-9c55-2f6f1d1b8a10', 'zh-TW');
    expect(canvas).toMatchObject({ id: '0b9f3c2e-7d41-4f0a-9c55-2f6f1d1b8a10', name: '歡迎來到岚苇' });
    expect(canvas.items.filter((item) => item.type === 'image')).toHaveLength(3);
    expect(isPristineWelcome(canvas)).toBe(true);
  });

  it('summarises canvases for lists and exports', () => {
    const canvas = welcome('en');
    expect(canvasSummary(canvas)).toEqual({ id: canvas.id, name: 'Welcome to KelpDawn', updatedAt: canvas.updatedAt, itemCount: 16, pristineWelcome: true });
    expect(canvasSummary({ ...canvas, items: [] }).pristineWelcome).toBe(false);
  });
});

describe('importWelcomeImages', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('imports what it can fetch and leaves the other cards without a picture', async () => {
    const requested: string[] = [];
    vi.stubGlobal('fetch', (url: URL, init: RequestInit) => {
      requested.push(url.href);
      if (url.pathname.endsWith('.gif')) return Promise.resolve(new Response(new Uint8Array([71, 73, 70]), { status: 200 }));
      if (url.pathname.endsWith('devices.webp')) return Promise.resolve(new Response('gone', { status: 404 }));
      // Never answers: the time-out must end it.
      return new Promise((_resolve, reject) => init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    });
    const imported: File[] = [];
    const assets = await importWelcomeImages(
      async (file) => {
        imported.push(file);
        return { id: 'stored-1', name: file.name, mime: file.type };
      },
      'https://page.test/app/index.html',
      50,
    );
    expect(assets).toEqual({ drag: { id: 'stored-1', name: 'welcome-drag-desktop.gif', mime: 'image/gif' } });
    expect(imported.map((file) => [file.name, file.type, file.size])).toEqual([['welcome-drag-desktop.gif', 'image/gif', 3]]);
    expect(requested.sort()).toEqual([
      'https://page.test/app/welcome/welcome-devices.webp',
      'https://page.test/app/welcome/welcome-drag-desktop.gif',
      'https://page.test/app/welcome/welcome-together.webp',
    ]);
  });

  it('never fails when the import refuses every picture', async () => {
    vi.stubGlobal('fetch', () => Promise.resolve(new Response('x', { status: 200 })));
    const assets = await importWelcomeImages(() => Promise.reject(new Error('disk full')), 'https://page.test/');
    expect(assets).toEqual({});
  });
});
