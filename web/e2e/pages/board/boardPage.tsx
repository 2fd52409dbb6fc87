// The board test page: BoardView on a fixture canvas (or the benchmark grid), with callbacks that
// apply their changes as the main view does and record them for the browser tests.
import { StrictMode, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { flushSync } from 'react-dom';
import { BoardContext, BoardView, type BoardSurface } from '../../../src/board/surface/BoardView';
import { renderSelectionPng } from '../../../src/board/editing/renderSelectionPng';
import { RichTextEditor } from '../../../src/board/text/RichTextEditor';
import type { TextValue } from '../../../src/board/text/runs';
import { prepareLanguage, setLanguage } from '../../../src/base/i18n';
import type { Canvas, CanvasItem, Viewport } from '../../../src/base/model/document';
import { isLanguage } from '../../../src/base/i18n/languages';
import { benchCanvas, fixtureCanvas, gridCanvas } from './fixtures';
import { pictureUrl, soundUrl, videoUrl } from './media';

type Entry = [string, ...unknown[]];

interface BoardPageApi {
  log: Entry[];
  canvas(): Canvas;
  setCanvas(canvas: Canvas): void;
  setItems(items: CanvasItem[]): void;
  selection(): string[];
  setSelection(ids: string[]): void;
  setProps(props: Partial<BoardSurface>): void;
  /** Renders items to PNG with pictures made in the page; resolves to the image's size. */
  renderPng(items: CanvasItem[], pictures: Record<string, [number, number]>): Promise<{ width: number; height: number } | string>;
  editorValue?: TextValue;
  ready: boolean;
}

declare global {
  interface Window {
    __board: BoardPageApi;
    __kdSetLanguage?: (language: string) => void;
    /** Changes the language as the page's settings do: the page prepares for it first. */
    __kdSwitchLanguage?: (language: string) => Promise<void>;
    __bench?: {
      setup(n: number): Promise<void>;
      pan(dx: number, dy: number): void;
      zoom(z: number): void;
      selectAll(): void;
      info(): { items: number; elements: number; zoom: number };
    };
  }
}

const params = new URLSearchParams(location.search);
const language = params.get('lang');
setLanguage(language !== null && isLanguage(language) ? language : 'zh-CN');
window.__kdSetLanguage = (next) => {
  if (isLanguage(next)) setLanguage(next);
};
window.__kdSwitchLanguage = async (next) => {
  if (!isLanguage(next)) return;
  await prepareLanguage(next);
  setLanguage(next);
};
// ?inset=N leaves N pixels of page around the board.
if (params.get('inset')) document.getElementById('root')!.style.padding = `${Number(params.get('inset'))}px`;

const api: BoardPageApi = {
  log: [],
  canvas: () => fixtureCanvas(),
  setCanvas: () => undefined,
  setItems: () => undefined,
  selection: () => [],
  setSelection: () => undefined,
  setProps: () => undefined,
  async renderPng(items, pictures) {
    const read = async (id: string): Promise<Blob> => {
      const size = pictures[id];
      if (!size) throw new Error(`no asset ${id}`);
      const canvas = new OffscreenCanvas(size[0], size[1]);
      canvas.getContext('2d')!.fillRect(0, 0, 1, 1);
      return canvas.convertToBlob({ type: 'image/png' });
    };
    try {
      const blob = await renderSelectionPng(items, read);
      const bitmap = await createImageBitmap(blob);
      return { width: bitmap.width, height: bitmap.height };
    } catch (error) {
      return error instanceof Error ? error.message : String(error);
    }
  },
  ready: false,
};
window.__board = api;

function Page({ initial, urls }: { initial: Canvas; urls: Map<string, string> }) {
  const [canvas, setCanvas] = useState(initial);
  const [selected, setSelected] = useState<string[]>([]);
  const [extra, setExtra] = useState<Partial<BoardSurface>>({});
  api.canvas = () => canvas;
  api.selection = () => selected;
  api.setCanvas = (next) => flushSync(() => setCanvas(next));
  api.setItems = (items) => flushSync(() => setCanvas((c) => ({ ...c, items })));
  api.setSelection = (ids) => flushSync(() => setSelected(ids));
  api.setProps = (props) => flushSync(() => setExtra((p) => ({ ...p, ...props })));
  const surface: BoardSurface = {
    project: canvas,
    selectedIds: selected,
    mediaScope: 'local',
    assetUrl: (id) => urls.get(id) ?? '',
    tool: 'select',
    onSelectionChange: (ids) => {
      api.log.push(['select', ids]);
      setSelected(ids);
    },
    onItemsChange: (items, commit = true) => {
      api.log.push(['items', commit, items]);
      setCanvas((c) => ({ ...c, items }));
    },
    onViewportChange: (viewport: Viewport) => {
      api.log.push(['viewport', viewport]);
      setCanvas((c) => ({ ...c, viewport }));
    },
    onAddText: (point) => api.log.push(['addText', point]),
    onEditItem: (item) => api.log.push(['edit', item.id]),
    onContext: (client, point, item) => api.log.push(['context', client, point, item?.id ?? null]),
    onOpenLink: (item) => api.log.push(['openLink', item.id]),
    onImportFiles: (files, point) => api.log.push(['files', files.map((f) => f.name), point]),
    onDropContent: (entries, point) => api.log.push(['drop', entries, point]),
    readDropEntries: (data) => {
      const text = data.getData('text/plain');
      return text ? [{ kind: 'text', text }] : [];
    },
    onGestureConflict: () => api.log.push(['conflict']),
    onTextCommit: (before, after) => {
      api.log.push(['text', before.id, after.content]);
      setCanvas((c) => ({ ...c, items: c.items.map((i) => (i.id === after.id ? after : i)) }));
    },
    ...extra,
  };
  return (
    <BoardContext.Provider key={canvas.id} value={surface}>
      <BoardView />
    </BoardContext.Provider>
  );
}

interface Flag {
  convertFileSrc?(path: string): string;
}

async function fixtureUrls(): Promise<Map<string, string>> {
  const urls = new Map<string, string>();
  // With a folder of the host (?assets=), pictures come through the flag's file URLs.
  const flag = (window as unknown as { __KELPDAWN__?: Flag }).__KELPDAWN__;
  const assets = params.get('assets');
  const fileUrl = (name: string) => (flag?.convertFileSrc && assets ? flag.convertFileSrc(`${assets}/${name}`) : '');
  urls.set('img-ok.png', fileUrl('ok.png') || (await pictureUrl(140, '山')));
  urls.set('missing.png', fileUrl('missing.png') || `${location.origin}/missing-file.png`);
  urls.set('sound.wav', soundUrl());
  if (params.get('video') !== 'none') urls.set('clip.webm', await videoUrl());
  return urls;
}

async function benchUrls(): Promise<Map<string, string>> {
  const urls = new Map<string, string>();
  for (let i = 0; i < 50; i++) urls.set(`asset-${i}.png`, await pictureUrl((i * 37) % 360, String(i), 200, 160));
  return urls;
}

const root = createRoot(document.getElementById('root')!);

if (params.get('mode') === 'bench') {
  let urls: Map<string, string> | null = null;
  window.__bench = {
    async setup(n) {
      urls ??= await benchUrls();
      // ?scene=grid: the shared grid of the side-by-side benchmark, centred at zoom 1.
      const canvas =
        params.get('scene') === 'grid' ? gridCanvas(n, { width: window.innerWidth, height: window.innerHeight }) : benchCanvas(n);
      flushSync(() => root.render(<Page initial={canvas} urls={urls!} />));
      await new Promise((resolve) => requestAnimationFrame(() => resolve(null)));
    },
    pan(dx, dy) {
      const c = api.canvas();
      api.setCanvas({ ...c, viewport: { ...c.viewport, x: c.viewport.x + dx, y: c.viewport.y + dy } });
    },
    zoom(z) {
      const c = api.canvas();
      const board = document.querySelector('.board-canvas')!.getBoundingClientRect();
      const cx = board.width / 2;
      const cy = board.height / 2;
      const v = c.viewport;
      const px = (cx - v.x) / v.zoom;
      const py = (cy - v.y) / v.zoom;
      api.setCanvas({ ...c, viewport: { x: cx - px * z, y: cy - py * z, zoom: z } });
    },
    selectAll() {
      api.setSelection(api.canvas().items.map((item) => item.id));
    },
    info() {
      return {
        items: document.querySelectorAll('.board-world > .board-item').length,
        elements: document.querySelectorAll('*').length,
        zoom: api.canvas().viewport.zoom,
      };
    },
  };
} else if (params.get('mode') === 'editor') {
  const initial: TextValue = { content: '', textRuns: [] };
  api.editorValue = initial;
  root.render(
    <RichTextEditor
      value={initial}
      fontSize={16}
      autoFocus
      onChange={(value) => {
        api.editorValue = value;
        api.log.push(['change', value]);
      }}
    />,
  );
  api.ready = true;
} else {
  const urls = await fixtureUrls();
  root.render(
    params.get('strict') === '0' ? (
      <Page initial={fixtureCanvas()} urls={urls} />
    ) : (
      <StrictMode>
        <Page initial={fixtureCanvas()} urls={urls} />
      </StrictMode>
    ),
  );
  // render() only schedules the first draw, and the board draws its items once it has been laid
  // out: the page is ready when they are there, so a test's first click lands on them.
  await new Promise<void>((resolve) => {
    const drawn = () => document.querySelector('[data-testid^="board-item-"]') !== null;
    if (drawn()) return resolve();
    const watch = new MutationObserver(() => {
      if (!drawn()) return;
      watch.disconnect();
      resolve();
    });
    watch.observe(document.body, { childList: true, subtree: true });
  });
  api.ready = true;
}
