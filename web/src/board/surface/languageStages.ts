// How a board's items follow a change of the interface language. Each item carries its own
// language: its lang attribute (which sets its fonts) and its own texts. A board showing few
// items moves them all in the commit that changes the page's language.
//
// A board showing many moves them in groups. A change of a lang attribute has the engine style
// again everything under it, and lay out and paint again whatever shows, which with thousands of
// items drawn takes far longer than a frame. So while the page prepares for the language (its
// fonts load meanwhile), the board draws its items, a band of the board at a time (a few bands a
// frame), kept hidden. The commit that changes the page's language also hides the items under
// those drawings: hidden, their contents are neither laid out nor painted (board.css), so the one
// styling of the page that the change of language costs serves both, and only the page's own
// chrome is laid out and painted again. Each later frame moves one group of items — a band of the
// board, from the top down — to the language and takes that band's drawing away, so a frame lays
// out and paints one band.
import { useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore, type RefObject } from 'react';
import { flushSync } from 'react-dom';
import type { Language } from '../../base/i18n/languages';
import { addLanguagePreparer } from '../../base/i18n/prepare';
import { addLanguageTexts } from '../../base/fonts/languageFonts';
import type { CanvasItem, Viewport } from '../../base/model/document';
import type { Size } from '../../base/model/geometry';
import { drawStandIns, readStandInLook, type Picture } from './standIn';

/** Mounted items from which a board moves its items to a new language group by group. */
export const STAGED_ITEMS = 200;
/** Items a group holds at most: a frame lays out and paints about this many again. */
export const GROUP_ITEMS = 300;
/**
 * Drawings prepared for a switch that does not come within this time (another language was picked
 * meanwhile, or the switch was given up) are dropped.
 */
export const HOLD_LIMIT_MS = 2000;
/** Drawing for a switch goes on in a frame while it has taken less than this. */
const PREPARE_SLICE_MS = 12;

/**
 * The language of each item of a board, read by each item for itself: a group moving to the
 * language draws those items again, not the whole board.
 */
export class ItemLanguages {
  private target: Language;
  private from: Language;
  private waiting: Set<string> | null = null;
  private readonly listeners = new Map<string, Set<() => void>>();

  constructor(language: Language) {
    this.target = language;
    this.from = language;
  }

  /** The language the item shows. */
  of(itemId: string): Language {
    return this.waiting !== null && this.waiting.has(itemId) ? this.from : this.target;
  }

  /** The language the items show, or move to while some wait. */
  get language(): Language {
    return this.target;
  }

  /** While items wait for a language, that language (the items not moved yet are hidden). */
  get movingTo(): Language | null {
    return this.waiting === null ? null : this.target;
  }

  /** Whether any of the items still waits. */
  waits(itemIds: readonly string[]): boolean {
    const waiting = this.waiting;
    return waiting !== null && itemIds.some((id) => waiting.has(id));
  }

  subscribe(itemId: string, listener: () => void): () => void {
    let set = this.listeners.get(itemId);
    if (!set) this.listeners.set(itemId, (set = new Set()));
    set.add(listener);
    return () => {
      set.delete(listener);
      if (set.size === 0) this.listeners.delete(itemId);
    };
  }

  /** Every item shows the language now. */
  setAll(language: Language): void {
    this.target = language;
    this.from = language;
    this.waiting = null;
    this.notify(this.listeners.keys());
  }

  /** The items wait, in the language they show now, while the board moves to `language`. */
  hold(itemIds: readonly string[], language: Language): void {
    if (this.waiting === null) this.from = this.target;
    this.target = language;
    this.waiting = new Set(itemIds);
    this.notify(this.listeners.keys());
  }

  /** The items move to the language the board moves to. */
  move(itemIds: readonly string[]): void {
    const waiting = this.waiting;
    if (waiting === null) return;
    for (const id of itemIds) waiting.delete(id);
    if (waiting.size === 0) {
      this.waiting = null;
      this.from = this.target;
    }
    this.notify(itemIds);
  }

  private notify(itemIds: Iterable<string>): void {
    for (const id of [...itemIds]) for (const listener of [...(this.listeners.get(id) ?? [])]) listener();
  }
}

/** The language an item shows, redrawn when it changes. */
export function useItemLanguage(languages: ItemLanguages, itemId: string): Language {
  return useSyncExternalStore(
    (listener) => languages.subscribe(itemId, listener),
    () => languages.of(itemId),
  );
}

/** What an item shows in a language: its texts, for the fonts a switch loads first. */
function itemTexts(item: CanvasItem): string[] {
  return [item.title, item.content ?? '', item.linkDescription ?? '', item.assetName ?? ''];
}

/** One group of a switch: its items and the drawing of them shown while they wait. */
interface Group {
  ids: readonly string[];
  canvas: HTMLCanvasElement | null;
}

/** What drawings were made for; they show the items only while the board still shows that. */
interface DrawnFor {
  viewport: Viewport;
  items: readonly CanvasItem[];
  visible: readonly CanvasItem[];
}

function sameView(a: DrawnFor, b: DrawnFor): boolean {
  return a.viewport === b.viewport && a.items === b.items && a.visible === b.visible;
}

/** Drawings made for a switch that has not come yet: shown with the items' hold when it comes. */
interface Prepared {
  language: Language;
  drawnFor: DrawnFor;
  groups: Group[];
  timer: ReturnType<typeof setTimeout>;
}

/** Items hidden for a switch: the language they wait for, and their groups in the order they move. */
interface Held {
  language: Language;
  drawnFor: DrawnFor;
  groups: Group[];
  timer: ReturnType<typeof setTimeout> | null;
  /** The next frame that moves a group, once the switch has come. */
  frame: number | null;
}

export interface ItemsLanguageOptions {
  /** The interface language. */
  language: Language;
  boardRef: RefObject<HTMLElement | null>;
  /** Where the drawings of waiting items go (under the world layer). */
  holderRef: RefObject<HTMLElement | null>;
  /** The mounted items, in canvas order. */
  visible: readonly CanvasItem[];
  items: readonly CanvasItem[];
  viewport: Viewport;
  size: Size;
  /** The view moves, or items near it are not mounted yet: no items are held then. */
  unsettled: boolean;
  editing: string | null;
  picture: Picture;
}

/** The language of each item of a board, following the interface language (see above). */
export function useItemsLanguage(options: ItemsLanguageOptions): ItemLanguages {
  const { language, visible, items, viewport, unsettled, editing } = options;
  const [languages] = useState(() => new ItemLanguages(language));
  const now = useRef(options);
  now.current = options;
  const held = useRef<Held | null>(null);
  const prepared = useRef<Prepared | null>(null);

  /** Whether the board's items would move to a language group by group now. */
  const inGroups = (o: ItemsLanguageOptions) =>
    o.visible.length >= STAGED_ITEMS && !o.unsettled && o.editing === null && o.boardRef.current !== null && o.holderRef.current !== null;

  /** Drawings prepared for a switch go. */
  const dropPrepared = () => {
    const p = prepared.current;
    prepared.current = null;
    if (!p) return;
    clearTimeout(p.timer);
    for (const group of p.groups) group.canvas?.remove();
  };

  /** Ends a hold without moving any item: its drawings, timer and frame go. */
  const dropHold = () => {
    const h = held.current;
    held.current = null;
    if (!h) return;
    if (h.timer !== null) clearTimeout(h.timer);
    if (h.frame !== null) cancelAnimationFrame(h.frame);
    for (const group of h.groups) group.canvas?.remove();
  };

  /** Ends a hold: every item shows the interface language now. */
  const release = () => {
    dropHold();
    const to = now.current.language;
    if (languages.movingTo !== null || languages.language !== to) languages.setAll(to);
    delete now.current.boardRef.current?.dataset.itemsLanguage;
  };

  /** Hides the mounted items under drawings of them, waiting for `to`. */
  const hold = (to: Language, groups: Group[], drawnFor: DrawnFor) => {
    const board = now.current.boardRef.current!;
    board.dataset.itemsLanguage = to;
    languages.hold(
      groups.flatMap((group) => group.ids),
      to,
    );
    for (const group of groups) if (group.canvas) group.canvas.hidden = false;
    held.current = { language: to, drawnFor, groups, timer: null, frame: null };
  };

  /** Moves the next group to the language at the next frame, until none waits. */
  const moveOn = () => {
    const h = held.current;
    if (!h || h.frame !== null) return;
    h.frame = requestAnimationFrame(() => {
      h.frame = null;
      if (held.current !== h) return;
      const next = h.groups.find((group) => languages.waits(group.ids));
      if (!next) {
        release();
        return;
      }
      // The group's items and the removal of its drawing reach the page in one frame.
      flushSync(() => languages.move(next.ids));
      next.canvas?.remove();
      next.canvas = null;
      if (languages.movingTo === null) release();
      else moveOn();
    });
  };

  // The fonts a switch loads first include the items' texts.
  useEffect(() => addLanguageTexts(() => now.current.visible.flatMap(itemTexts)), []);

  // Preparing for a language: the drawings, one band a frame, then the items hidden under them.
  useEffect(
    () =>
      addLanguagePreparer(async (next) => {
        release();
        dropPrepared();
        const start = now.current;
        if (next === start.language || !inGroups(start)) return;
        const drawnFor = forOf(start);
        const groups: Group[] = [];
        const still = () => sameView(drawnFor, forOf(now.current)) && inGroups(now.current) && next !== now.current.language;
        let since = performance.now();
        for (const ids of groupIds(start.visible, start.viewport)) {
          if (performance.now() - since > PREPARE_SLICE_MS) {
            await nextFrame();
            since = performance.now();
          }
          if (!still()) {
            for (const group of groups) group.canvas?.remove();
            return;
          }
          groups.push(drawGroup(now.current, ids));
        }
        if (!still()) {
          for (const group of groups) group.canvas?.remove();
          return;
        }
        // Kept hidden for the commit that changes the language; dropped if it does not come.
        dropPrepared();
        const p: Prepared = {
          language: next,
          drawnFor,
          groups,
          timer: setTimeout(() => {
            if (prepared.current === p) dropPrepared();
          }, HOLD_LIMIT_MS),
        };
        prepared.current = p;
      }),
    // The preparer reads the board through `now`; its helpers only touch refs and the store.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  // A new interface language: the items are hidden under the drawings prepared for it (or drawn
  // now, for a large view that was not prepared) in this commit and move in groups from the next
  // frame; a small view moves all its items now.
  useLayoutEffect(() => {
    const h = held.current;
    if (h && h.language === language) {
      moveOn();
      return;
    }
    // Items held for another language keep showing the one they show until moved.
    dropHold();
    const p = prepared.current;
    prepared.current = null;
    if (p) clearTimeout(p.timer);
    const o = now.current;
    const usable = p !== null && p.language === language && sameView(p.drawnFor, forOf(o));
    if (p && !usable) for (const group of p.groups) group.canvas?.remove();
    if (languages.movingTo === null && languages.language === language) return;
    if (!inGroups(o)) {
      if (usable) for (const group of p.groups) group.canvas?.remove();
      languages.setAll(language);
      delete o.boardRef.current?.dataset.itemsLanguage;
      return;
    }
    if (usable) hold(language, p.groups, p.drawnFor);
    else hold(language, groupIds(o.visible, o.viewport).map((ids) => drawGroup(o, ids)), forOf(o));
    moveOn();
    // Only a change of the interface language starts or ends a switch.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [language]);

  // A change of what the board shows while items are held shows them at once: the drawings show
  // the view they were made for.
  useLayoutEffect(() => {
    const h = held.current;
    if (!h) return;
    if (!sameView(h.drawnFor, forOf(now.current)) || unsettled || editing !== null) release();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [viewport, items, visible, unsettled, editing]);

  useEffect(
    () => () => {
      dropHold();
      dropPrepared();
    },
    [],
  );

  return languages;
}

function forOf(o: ItemsLanguageOptions): DrawnFor {
  return { viewport: o.viewport, items: o.items, visible: o.visible };
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

/**
 * The mounted items in groups of at most GROUP_ITEMS, by the height at which the board shows their
 * top edge (the board's top first), each in canvas order.
 */
export function groupIds(visible: readonly CanvasItem[], viewport: Viewport): string[][] {
  if (visible.length === 0) return [];
  const order = visible.map((item, index) => ({ item, index, top: item.y * viewport.zoom + viewport.y }));
  order.sort((a, b) => a.top - b.top || a.index - b.index);
  const count = Math.ceil(order.length / GROUP_ITEMS);
  const per = Math.ceil(order.length / count);
  const result: string[][] = [];
  for (let start = 0; start < order.length; start += per) {
    result.push(
      order
        .slice(start, start + per)
        .sort((a, b) => a.index - b.index)
        .map(({ item }) => item.id),
    );
  }
  return result;
}

/**
 * Draws a group's items on a canvas of its own (hidden) over the band of the board they take,
 * or none when they are all off the board.
 */
function drawGroup(o: ItemsLanguageOptions, ids: readonly string[]): Group {
  const board = o.boardRef.current;
  const holder = o.holderRef.current;
  if (!board || !holder) return { ids, canvas: null };
  const chosen = new Set(ids);
  const members = o.visible.filter((item) => chosen.has(item.id));
  const { viewport: v, size } = o;
  const z = v.zoom;
  let top = Infinity;
  let bottom = -Infinity;
  for (const item of members) {
    const left = item.x * z + v.x;
    const right = left + item.width * z;
    if (right < 0 || left > size.width) continue;
    top = Math.min(top, item.y * z + v.y);
    bottom = Math.max(bottom, (item.y + item.height) * z + v.y);
  }
  top = Math.max(0, Math.floor(top));
  bottom = Math.min(size.height, Math.ceil(bottom));
  if (!(bottom > top)) return { ids, canvas: null };
  const scale = window.devicePixelRatio || 1;
  const canvas = document.createElement('canvas');
  canvas.className = 'board-language-stage';
  canvas.hidden = true;
  canvas.width = Math.ceil(size.width * scale);
  canvas.height = Math.ceil((bottom - top) * scale);
  canvas.style.top = `${top}px`;
  canvas.style.width = `${size.width}px`;
  canvas.style.height = `${bottom - top}px`;
  const context = canvas.getContext('2d');
  if (context) drawStandIns(context, members, { x: v.x, y: v.y - top, zoom: z }, scale, readStandInLook(board), o.picture);
  holder.appendChild(canvas);
  return { ids, canvas };
}
