// The board's context menu: on the empty board, what can be added there; on an item, what can be
// done with it and the items selected with it (or its group when it is not selected).
import { translate } from '../../base/i18n/translate';
import type { CanvasItem, Point } from '../../base/model/document';
import { alignmentUnits, expandGroups, groupItems, toggleLock, type LayerMode } from './arrange';
import type { MenuEntry } from './ContextMenu';
import { newDrawnItem } from './drawing';

/** Where the menu opened: the client point, the canvas point and the item under it. */
export interface MenuState {
  x: number;
  y: number;
  point: Point;
  item?: CanvasItem;
}

/** What the menu's entries run. */
export interface MenuActions {
  newNote(point: Point): void;
  newLink(point: Point): void;
  addItems(items: CanvasItem[]): void;
  paste(): void;
  edit(item: CanvasItem): void;
  refreshPreview(item: CanvasItem): void;
  copy(): void;
  download(items: CanvasItem[]): void;
  duplicate(): void;
  run(operation: (items: CanvasItem[], ids: string[]) => CanvasItem[]): void;
  openAlign(): void;
  layer(mode: LayerMode): void;
  remove(): void;
}

export function boardMenuEntries(menu: MenuState, all: readonly CanvasItem[], selection: readonly string[], actions: MenuActions): MenuEntry[] {
  if (!menu.item) {
    return [
      { label: translate('添加文字'), run: () => actions.newNote(menu.point) },
      { label: translate('添加矩形'), run: () => actions.addItems([newDrawnItem('rectangle', { ...menu.point, width: 180, height: 120 })]) },
      { label: translate('添加箭头'), run: () => actions.addItems([newDrawnItem('arrow', { ...menu.point, width: 180, height: 24 })]) },
      { label: translate('添加网页'), run: () => actions.newLink(menu.point) },
      { label: translate('粘贴'), run: () => actions.paste() },
    ];
  }
  const target = menu.item;
  const ids = selection.includes(target.id) ? selection : expandGroups(all, [target.id]);
  const items = all.filter((item) => ids.includes(item.id));
  const anyLocked = items.some((item) => item.locked);
  const unitCount = alignmentUnits(all, ids).length;
  const entries: MenuEntry[] = [{ label: translate('编辑'), disabled: items.length !== 1 || anyLocked, run: () => actions.edit(items[0]) }];
  if (target.type === 'link') entries.push({ label: translate('刷新网页预览'), run: () => actions.refreshPreview(target) });
  entries.push({ label: translate('复制'), run: () => actions.copy() });
  if (items.every((item) => (item.type === 'image' || item.type === 'video' || item.type === 'audio') && item.assetId)) {
    entries.push({ label: translate('下载'), run: () => actions.download(items) });
  }
  entries.push(
    { label: translate('创建副本'), run: () => actions.duplicate() },
    { label: translate('编组'), disabled: unitCount < 2 || anyLocked, run: () => actions.run((every, chosen) => groupItems(every, chosen, false)) },
    { label: translate('取消编组'), disabled: !items.some((item) => item.groupId) || anyLocked, run: () => actions.run((every, chosen) => groupItems(every, chosen, true)) },
    { label: translate('对齐…'), disabled: unitCount < 2 || anyLocked, run: () => actions.openAlign() },
    { label: items.every((item) => item.locked) ? translate('解锁') : translate('锁定'), run: () => actions.run(toggleLock) },
    { label: translate('置于顶层'), run: () => actions.layer('front') },
    { label: translate('上移一层'), run: () => actions.layer('forward') },
    { label: translate('下移一层'), run: () => actions.layer('backward') },
    { label: translate('置于底层'), run: () => actions.layer('back') },
    { label: translate('删除'), danger: true, disabled: anyLocked, run: () => actions.remove() },
  );
  return entries;
}
