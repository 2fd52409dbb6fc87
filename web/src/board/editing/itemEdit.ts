// The item dialog's rules: new notes and links, the default insert point, saving a draft, whether
// closing must ask, and committing an edit to the canvas.
import { newNote, plainTextTitle } from '../../base/defaults/newItems';
import { translate } from '../../base/i18n/translate';
import { ITEM_DEFAULTS, newId, normalizeLinkUrl, nowIso, type Canvas, type CanvasItem, type Point, type Viewport } from '../../base/model/document';
import { normalizeRuns } from '../text/runs';
import type { EditingPort } from './editingPort';

export const EXAMPLE_ADDRESS = 'https://example.com';

/** Canvas point at the centre of the board (less half a note), or (100, 100) without a canvas. */
export function defaultInsertPoint(viewport: Viewport | undefined, board: { width: number; height: number }): Point {
  if (!viewport) return { ...ITEM_DEFAULTS.point };
  return {
    x: (board.width / 2 - viewport.x) / viewport.zoom - 140,
    y: (board.height / 2 - viewport.y) / viewport.zoom - 100,
  };
}

/** The on-screen step between new items placed at the same insert point, in pixels. */
export const CASCADE_STEP_PX = 24;

/**
 * The insert point moved down and to the right, one step at a time, while an item of the canvas
 * already has its top-left corner there: things pasted or imported one after another stay visible
 * instead of landing exactly on top of each other.
 */
export function freeInsertPoint(point: Point, items: readonly CanvasItem[], zoom = 1): Point {
  const step = CASCADE_STEP_PX / (zoom > 0 ? zoom : 1);
  const taken = (at: Point) => items.some((item) => Math.abs(item.x - at.x) < step / 2 && Math.abs(item.y - at.y) < step / 2);
  let at = point;
  for (let moves = 0; moves < 100 && taken(at); moves += 1) at = { x: at.x + step, y: at.y + step };
  return at;
}

export function newNoteAt(point: Point): CanvasItem {
  return newNote('', point);
}

export function newLinkAt(point: Point): CanvasItem {
  const { textColor: _text, fill: _fill, color: _color, ...note } = newNote('', point);
  return { ...note, type: 'link', title: '', url: '', width: ITEM_DEFAULTS.linkSize.width, height: ITEM_DEFAULTS.linkSize.height };
}

function hostOf(address: string): string {
  try {
    return new URL(address).hostname;
  } catch {
    return '';
  }
}

export type DraftResult = { item: CanvasItem } | { error: string };

/** The draft as the dialog saves it, or the message that keeps the dialog open. */
export function saveDraft(draft: CanvasItem, item: CanvasItem): DraftResult {
  let result: CanvasItem = { ...draft };
  if (draft.type === 'link') {
    const address = normalizeLinkUrl(draft.url ?? '');
    if (!address) return { error: translate('请输入有效的网页地址，例如 ') + EXAMPLE_ADDRESS };
    result.url = address;
    if (address !== item.url) {
      for (const field of ['assetId', 'linkTitle', 'linkDescription', 'linkPreviewUrl'] as const) delete result[field];
    }
  }
  if (draft.type === 'text' && draft.textStyle === 'plain') {
    result.title = plainTextTitle(draft.content ?? '');
  } else {
    const title = draft.title.trim();
    result.title = title !== '' ? title : draft.type === 'link' ? hostOf(result.url ?? '') : translate('文字笔记');
  }
  if (JSON.stringify(result) === JSON.stringify(item)) result = item;
  return { item: result };
}

function comparable(item: CanvasItem): string {
  if (item.type !== 'text' || !item.textRuns) return JSON.stringify(item);
  return JSON.stringify({ ...item, textRuns: normalizeRuns(item.textRuns) });
}

/** Whether closing (other than by "取消") must ask about unsaved changes. */
export function draftChanged(draft: CanvasItem, original: CanvasItem): boolean {
  return comparable(draft) !== comparable(original);
}

export interface SaveEditHost {
  canvas(canvasId: string): Canvas | undefined;
  /** How the edit reaches the canvas: merged onto the present item, one undo step. */
  editing: Pick<EditingPort, 'live' | 'merge' | 'commit'>;
  register(item: CanvasItem): void;
  select(ids: string[]): void;
  notify(message: string, kind: 'error' | 'info'): void;
}

export interface SaveEditState {
  /** The remembered (original, present version) pair of a refused live save. */
  remembered?: { original: CanvasItem; present: CanvasItem | null };
}

/** 'refused': the canvas did not take the edit (the store refused it for the canvas's size, and said so). */
export type SaveOutcome = 'none' | 'saved' | 'kept-open' | 'refused';

/**
 * Commits an edit of one item (the dialog's, or a text edit made on the board) to the canvas. On a
 * live canvas an edit that meets a change of the same field, or an item deleted meanwhile, is
 * refused once with a notice ('kept-open'); saving it again applies it.
 */
export function saveItemEdit(
  host: SaveEditHost,
  state: SaveEditState,
  original: CanvasItem,
  edited: CanvasItem,
  canvasId: string,
  isNew: boolean,
): SaveOutcome {
  const canvas = host.canvas(canvasId);
  if (!canvas) return 'none';
  const { editing } = host;
  host.register(edited);
  if (isNew) {
    if (!editing.commit(canvasId, [...canvas.items, edited])) return 'refused';
    host.select([edited.id]);
    state.remembered = undefined;
    return 'saved';
  }
  const present = canvas.items.find((item) => item.id === edited.id) ?? null;
  const merged = present ? editing.merge(original, edited, present) : null;
  if (editing.live && (!merged || merged.conflict)) {
    const repeated = state.remembered?.original === original && state.remembered.present === present;
    if (!repeated) {
      state.remembered = { original, present };
      host.notify(
        present
          ? translate('这张卡片已在另一端更改。再次保存将采用你编辑的字段。')
          : translate('这张卡片已在另一端删除。再次保存可将草稿保留为新卡片。'),
        'error',
      );
      return 'kept-open';
    }
    if (!merged && !editing.commit(canvasId, [...canvas.items, { ...edited, id: newId(), createdAt: nowIso() }])) return 'refused';
  }
  state.remembered = undefined;
  // A deleted item is re-created above only on a live canvas, and only when saved twice.
  if (present && merged && !editing.commit(canvasId, canvas.items.map((it) => (it.id === present.id ? merged.item : it)))) return 'refused';
  return 'saved';
}

// The lower-cased search text of each item, kept while the item object lives: items are never
// changed in place, so a keystroke over a large canvas lower-cases only the items that changed.
const searchTexts = new WeakMap<CanvasItem, string>();

function searchTextOf(item: CanvasItem): string {
  let text = searchTexts.get(item);
  if (text === undefined) {
    text = [item.title, item.content, item.linkDescription, item.url].map((part) => part ?? '').join(' ').toLowerCase();
    searchTexts.set(item, text);
  }
  return text;
}

/** The item search: titles, contents, link descriptions and addresses containing the text. */
export function searchItems(items: readonly CanvasItem[], text: string): CanvasItem[] {
  const needle = text.trim().toLowerCase();
  if (needle === '') return [];
  return items.filter((item) => searchTextOf(item).includes(needle));
}

export function itemKindLabel(item: CanvasItem): string {
  switch (item.type) {
    case 'image': return translate('图片');
    case 'video': return translate('视频');
    case 'audio': return translate('音频');
    case 'link': return translate('网页');
    case 'shape': return translate('图形');
    default: return translate('文字');
  }
}
