// Canvases of the board test page: a fixture with one item of every kind, and the benchmark's
// mixed grid.
import type { Canvas, CanvasItem } from '../../../src/base/model/document';

const created = '2026-01-01T00:00:00.000Z';

function base(id: string, type: CanvasItem['type'], x: number, y: number, width: number, height: number, extra: Partial<CanvasItem> = {}): CanvasItem {
  return { id, type, title: extra.title ?? id, x, y, width, height, createdAt: created, ...extra };
}

export function fixtureCanvas(id = 'fixture'): Canvas {
  const items: CanvasItem[] = [
    base('note', 'text', 40, 40, 280, 220, {
      title: '购物清单',
      content: '☐ 牛奶\n☑ 面包\n○ 红色\n◉ 蓝色\n1. 第一\n2. 第二\n普通 <b>不是粗体</b>',
      textRuns: [
        { text: '☐ 牛奶\n☑ 面包\n○ 红色\n◉ 蓝色\n1. 第一\n2. 第二\n' },
        { text: '普通 ', highlight: 'yellow' },
        { text: '<b>不是粗体</b>', bold: true, italic: true },
      ],
      color: 'yellow',
    }),
    base('plain', 'text', 360, 40, 300, 80, { title: 'Plain text', content: 'Plain text, 28 px', textStyle: 'plain', fontSize: 28, textColor: '#23834f' }),
    base('dark', 'text', 360, 140, 260, 120, { title: '深色', content: 'Dark note with light text', fill: '#263238', color: 'blue' }),
    base('rect', 'shape', 700, 40, 160, 100, { shape: 'rectangle' }),
    base('ellipse', 'shape', 880, 40, 120, 100, { shape: 'ellipse', fill: '#ffe0e6', stroke: '#d0436b' }),
    base('triangle', 'shape', 700, 160, 120, 100, { shape: 'triangle' }),
    base('diamond', 'shape', 840, 160, 120, 100, { shape: 'diamond', fill: 'none', strokeWidth: 4 }),
    base('arrow', 'shape', 980, 160, 140, 100, { shape: 'arrow', strokeWidth: 3 }),
    base('path', 'shape', 700, 290, 260, 120, { shape: 'path', points: [0, 1, 0.2, 0.1, 0.45, 0.8, 0.7, 0, 1, 0.6], stroke: '#8a3ffc', strokeWidth: 4 }),
    base('image', 'image', 40, 300, 240, 180, { title: '山', assetId: 'img-ok.png', assetName: 'mountain.png' }),
    base('missing', 'image', 300, 300, 200, 150, { title: '缺失的图片', assetId: 'missing.png' }),
    base('video', 'video', 40, 520, 320, 200, { title: '短片', assetId: 'clip.webm' }),
    base('audio', 'audio', 380, 520, 280, 90, { title: '录音', assetId: 'sound.wav' }),
    base('link', 'link', 700, 440, 320, 300, {
      title: 'Example Domain',
      url: 'https://www.example.com/path',
      linkDescription: 'This domain is for use in illustrative examples in documents.',
      content: 'My note on it',
      assetId: 'img-ok.png',
    }),
    base('locked', 'text', 1060, 440, 200, 120, { title: '锁定', content: 'Locked note', locked: true }),
    base('g1', 'shape', 1060, 600, 80, 80, { shape: 'rectangle', groupId: 'grp', fill: '#e4f4eb', stroke: '#23834f' }),
    base('g2', 'shape', 1160, 600, 80, 80, { shape: 'ellipse', groupId: 'grp', fill: '#e4f4eb', stroke: '#23834f' }),
  ];
  return { id, name: '测试画布', createdAt: created, updatedAt: created, items, viewport: { x: 20, y: 20, zoom: 1 } };
}

const NOTE_COLORS = ['white', 'yellow', 'blue', 'green', 'pink'];
const SHAPES = ['rectangle', 'ellipse', 'triangle', 'diamond', 'arrow'] as const;

/** n items on a fixed grid: notes with runs, shapes, pen paths, images of 50 assets, links. */
export function benchCanvas(n: number): Canvas {
  const items: CanvasItem[] = [];
  const columns = Math.ceil(Math.sqrt(n * 1.5));
  for (let i = 0; i < n; i++) {
    const x = (i % columns) * 260;
    const y = Math.floor(i / columns) * 220;
    const id = `b${i}`;
    switch (i % 5) {
      case 0:
        items.push(
          base(id, 'text', x, y, 220, 180, {
            title: `笔记 ${i}`,
            content: `第 ${i} 条笔记\n☐ 待办事项\n☑ 完成的事项\n1. 编号`,
            textRuns: [
              { text: `第 ${i} 条笔记\n`, bold: true },
              { text: '☐ 待办事项\n☑ 完成的事项\n', italic: true },
              { text: '1. 编号', highlight: 'yellow' },
            ],
            color: NOTE_COLORS[i % NOTE_COLORS.length],
          }),
        );
        break;
      case 1:
        items.push(base(id, 'shape', x, y, 200, 160, { shape: SHAPES[(i / 5) % SHAPES.length | 0] }));
        break;
      case 2:
        items.push(base(id, 'shape', x, y, 200, 160, { shape: 'path', points: [0, 0.8, 0.25, 0.1, 0.5, 0.9, 0.75, 0.2, 1, 0.6], stroke: '#8a3ffc', strokeWidth: 3 }));
        break;
      case 3:
        items.push(base(id, 'image', x, y, 200, 160, { title: `图片 ${i}`, assetId: `asset-${i % 50}.png` }));
        break;
      default:
        items.push(
          base(id, 'link', x, y, 220, 180, {
            title: `链接 ${i}`,
            url: `https://example.com/${i}`,
            linkDescription: 'A link card on the benchmark board.',
          }),
        );
    }
  }
  return { id: `bench-${n}`, name: 'Bench', createdAt: created, updatedAt: created, items, viewport: { x: 0, y: 0, zoom: 1 } };
}

// The shared grid of the side-by-side board benchmark: cells of 180 × 130 with items of 140 × 90;
// by index modulo 6 a labelled rectangle, a labelled ellipse, a note, a labelled rectangle, a
// labelled ellipse and a pen stroke of 40 points. A label is a plain text over its shape.
export const GRID_CELL = { width: 180, height: 130 };
const GRID_ITEM = { width: 140, height: 90 };

export function gridColumns(n: number): number {
  return Math.ceil(Math.sqrt(n * 1.5));
}

export function gridCanvas(n: number, board: { width: number; height: number }): Canvas {
  const items: CanvasItem[] = [];
  const columns = gridColumns(n);
  const { width: w, height: h } = GRID_ITEM;
  for (let i = 0; i < n; i++) {
    const x = (i % columns) * GRID_CELL.width;
    const y = Math.floor(i / columns) * GRID_CELL.height;
    const kind = i % 6;
    if (kind === 2) {
      items.push(base(`g${i}`, 'text', x, y, w, h, { content: `Note ${i}: pan me`, title: `Note ${i}` }));
    } else if (kind === 5) {
      const points: number[] = [];
      for (let j = 0; j < 40; j++) {
        const t = j / 39;
        points.push(t, 0.5 + Math.sin(t * 9 + i) * 0.35);
      }
      items.push(base(`g${i}`, 'shape', x, y, w, h, { shape: 'path', points, stroke: '#1d1d1d', strokeWidth: 2 }));
    } else {
      items.push(base(`g${i}`, 'shape', x, y, w, h, { shape: kind === 1 || kind === 4 ? 'ellipse' : 'rectangle' }));
      items.push(
        base(`g${i}-label`, 'text', x + 20, y + 32, w - 40, 26, { content: `Item ${i}`, textStyle: 'plain', fontSize: 18 }),
      );
    }
  }
  const rows = Math.ceil(n / columns);
  const centre = { x: (columns * GRID_CELL.width) / 2, y: (rows * GRID_CELL.height) / 2 };
  const viewport = { x: board.width / 2 - centre.x, y: board.height / 2 - centre.y, zoom: 1 };
  return { id: `grid-${n}`, name: 'Grid', createdAt: created, updatedAt: created, items, viewport };
}
