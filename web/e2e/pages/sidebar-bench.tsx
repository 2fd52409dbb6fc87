// The canvas sidebar with many rows for the benchmark (bench/sidebar.mjs): mounting it, moving a
// row with the keyboard and dragging one with pointer events, each timed to the next painted frame.
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import type { CanvasRow } from '../../src/services/cloudController/types';
import { setLanguage } from '../../src/base/i18n';
import '../../src/base/preferences/theme.css';
import { CanvasSidebar } from '../../src/features/sidebar';

setLanguage('zh-CN');

const ACCOUNT = 'bench-account';
const noop = () => undefined;

function rows(n: number): CanvasRow[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `canvas-${String(i).padStart(5, '0')}`,
    title: `画布 ${i + 1} · Moodboard`,
    origin: 'account',
    kind: 'cloud',
    cached: true,
    itemCount: (i * 7) % 40,
    updatedAt: '',
    active: i === 0,
    live: false,
    paused: false,
    canHistory: false,
    slotOccupied: true,
  }));
}

function Sidebar({ list }: { list: CanvasRow[] }) {
  return (
    <div style={{ height: '100vh', display: 'flex' }}>
      <CanvasSidebar
        rows={list}
        accountId={ACCOUNT}
        busyText=""
        controllerBusy={false}
        online
        switching={false}
        hasSession
        signingOut={false}
        account={{ email: 'bench@example.com', name: 'Bench' }}
        loadedCanvasIds={new Set()}
        onNewCanvas={noop}
        onOpenRow={noop}
        onRenameRow={noop}
        onShareRow={noop}
        onDeleteRow={noop}
        onOpenShared={noop}
        onLeaveShared={noop}
        onImport={noop}
        onHelp={noop}
        onAccount={noop}
      />
    </div>
  );
}

const painted = () => new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

let root: Root | null = null;
let list: CanvasRow[] = [];
let committed = 0;

const rowButton = (id: string) => document.querySelector<HTMLElement>(`[data-canvas-key="${id}"] button`)!;
const rowItem = (id: string) => document.querySelector<HTMLElement>(`[data-canvas-key="${id}"]`)!;

const bench = {
  /** Mounts n rows; resolves milliseconds from render to the painted frame. */
  async mount(n: number): Promise<number> {
    root?.unmount();
    localStorage.clear();
    list = rows(n);
    await painted();
    const container = document.getElementById('root')!;
    const start = performance.now();
    root = createRoot(container);
    flushSync(() => root!.render(<Sidebar list={list} />));
    committed = performance.now() - start;
    await painted();
    return performance.now() - start;
  },
  /** Alt+ArrowDown on a row near the middle; resolves milliseconds to the painted frame. */
  async keyboardMove(): Promise<number> {
    const id = list[Math.floor(list.length / 2)].id;
    const button = rowButton(id);
    button.focus();
    const start = performance.now();
    button.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowDown', altKey: true, bubbles: true }));
    await painted();
    return performance.now() - start;
  },
  /** A pointer drag of the third row onto the first: per-move and drop times. */
  async drag(steps: number): Promise<{ moves: number; drop: number }> {
    document.querySelector('.sb-list')!.scrollTop = 0;
    await painted();
    const from = rowItem(list[2].id).getBoundingClientRect();
    const to = rowItem(list[0].id).getBoundingClientRect();
    const x = from.left + from.width / 2;
    const event = (type: string, y: number) => new PointerEvent(type, { pointerId: 1, button: 0, buttons: 1, clientX: x, clientY: y, bubbles: true, isPrimary: true });
    rowItem(list[2].id).dispatchEvent(event('pointerdown', from.top + from.height / 2));
    const startMoves = performance.now();
    for (let i = 1; i <= steps; i++) {
      const y = from.top + from.height / 2 + ((to.top + to.height * 0.25 - (from.top + from.height / 2)) * i) / steps;
      window.dispatchEvent(event('pointermove', y));
      await painted();
    }
    const moves = (performance.now() - startMoves) / steps;
    const startDrop = performance.now();
    window.dispatchEvent(event('pointerup', to.top + to.height * 0.25));
    await painted();
    return { moves, drop: performance.now() - startDrop };
  },
  committed: () => committed,
  order(): string[] {
    return [...document.querySelectorAll('[data-row-group="cloud"] [data-canvas-key]')].slice(0, 3).map((el) => el.getAttribute('data-canvas-key') ?? '');
  },
};

(window as unknown as { __bench: typeof bench }).__bench = bench;
