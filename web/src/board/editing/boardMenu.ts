// The board's context menu: on the empty board, what can be added there; on an item, what can be
// done with it and the items selected with it (or its group when it is not selected). The entries,
// their labels and when they can be chosen come from the action table.
import type { CanvasItem, Point } from '../../base/model/document';
import { expandGroups } from './arrange';
import { actionTarget, boardAction, BOARD_MENU, ITEM_MENU, onSurface, type BoardCommands } from './boardActions';
import type { MenuEntry } from './ContextMenu';

/** Where the menu opened: the client point, the canvas point and the item under it. */
export interface MenuState {
  x: number;
  y: number;
  point: Point;
  item?: CanvasItem;
}

export function boardMenuEntries(menu: MenuState, all: readonly CanvasItem[], selection: readonly string[], commands: BoardCommands): MenuEntry[] {
  const ids = !menu.item ? [] : selection.includes(menu.item.id) ? selection : expandGroups(all, [menu.item.id]);
  const target = actionTarget(all, ids, { item: menu.item, point: menu.point });
  const entries: MenuEntry[] = [];
  for (const id of menu.item ? ITEM_MENU : BOARD_MENU) {
    const action = boardAction(id);
    const shown = onSurface(action.menu, target);
    if (!shown) continue;
    entries.push({ label: shown.label, disabled: !shown.enabled || undefined, danger: action.menu?.danger, run: () => action.run(commands, target) });
  }
  return entries;
}
