// The board's actions in one table: what each does, the keys that run it, and its label and enable
// rule on each surface that offers it (the keyboard, the context menu, the selection toolbar). The
// keyboard, the menu and the toolbar all read this table; none wires a command of its own.
import { translate } from '../../base/i18n/translate';
import type { CanvasItem, Point } from '../../base/model/document';
import { matchesShortcut, type ShortcutKeyEvent } from '../../base/preferences/shortcuts';
import { alignmentUnits, groupItems, toggleLock, type LayerMode } from './arrange';
import { newDrawnItem, type Tool } from './drawing';

/** What an action acts on: the chosen items of the canvas (with what the rules ask of them). */
export interface ActionTarget {
  /** Every item of the canvas. */
  all: readonly CanvasItem[];
  /** The chosen items, in item order. */
  items: readonly CanvasItem[];
  /** Alignment units of the chosen items (a group counts once). */
  units: number;
  /** Some chosen item is locked. */
  locked: boolean;
  /** Every chosen item is locked (false when none is chosen). */
  allLocked: boolean;
  /** Some chosen item belongs to a group. */
  grouped: boolean;
  /** The menu's item and canvas point, when the menu asks. */
  item?: CanvasItem;
  point?: Point;
}

export function actionTarget(all: readonly CanvasItem[], ids: readonly string[], at: { item?: CanvasItem; point?: Point } = {}): ActionTarget {
  const chosen = new Set(ids);
  const items = all.filter((item) => chosen.has(item.id));
  return {
    all,
    items,
    units: items.length > 0 ? alignmentUnits(all, ids).length : 0,
    locked: items.some((item) => item.locked),
    allLocked: items.length > 0 && items.every((item) => item.locked),
    grouped: items.some((item) => item.groupId),
    ...at,
  };
}

/** What the actions run: the board side's commands on the active canvas. */
export interface BoardCommands {
  edit(item: CanvasItem, colorsOnly?: boolean): void;
  refreshPreview(item: CanvasItem): void;
  copy(): void;
  paste(): void;
  download(items: CanvasItem[]): void;
  duplicate(): void;
  /** Replaces the canvas's items by the operation's result on the selection (one undo step). */
  run(operation: (items: CanvasItem[], ids: string[]) => CanvasItem[]): void;
  layer(mode: LayerMode): void;
  remove(): void;
  openAlign(): void;
  selectAll(): void;
  undo(redo: boolean): void;
  save(): void;
  /** Clears the selection, closes the alignment tools and picks the select tool. */
  escape(): void;
  fit(): void;
  toggleImmersive(): void;
  setTool(tool: Tool): void;
  newNote(point: Point): void;
  newLink(point: Point): void;
  addItems(items: CanvasItem[]): void;
}

/** A key that runs an action; Mod is Control or Command. `shift` left out: either. */
export interface KeySpec {
  mod: boolean;
  keys: readonly string[];
  /** Physical keys that count too (a bracket on a layout that types another character there). */
  codes?: readonly string[];
  shift?: boolean;
}

/** The page's state as the keyboard's rules see it. */
export interface KeyContext {
  /** The workspace switches, or the account-only view shows the local workspace. */
  blocked: boolean;
  canvasOpen: boolean;
  /** A dialog or a context menu is open. */
  overlayOpen: boolean;
  immersive: boolean;
  hasSelection: boolean;
  /** The key's target lies in an input, text area, select, editable element, dialog, audio or video. */
  typing: boolean;
  /** The key's target lies in an input, text area, select, editable element or dialog. */
  inTextField: boolean;
  /** Text is selected in the page. */
  textSelected: boolean;
  immersiveShortcut: string;
}

export interface BoardKeyEvent extends ShortcutKeyEvent {
  code?: string;
}

type Rule = (target: ActionTarget) => boolean;

/** How the action shows on one surface. */
export interface SurfaceEntry {
  label: (target: ActionTarget) => string;
  /** Offered at all (default: always). */
  shown?: Rule;
  /** Can be chosen (default: always). */
  enabled?: Rule;
}

export interface ToolbarEntry extends SurfaceEntry {
  /** The tooltip, when it says more than the label. */
  title?: (target: ActionTarget) => string;
  icon: (target: ActionTarget) => string;
}

export interface BoardAction {
  id: string;
  run: (commands: BoardCommands, target: ActionTarget) => void;
  keys?: readonly KeySpec[];
  /** Whether a key may run it now (the keyboard's rule). */
  keyRule?: (context: KeyContext, event: BoardKeyEvent) => boolean;
  menu?: SurfaceEntry & { danger?: boolean };
  toolbar?: ToolbarEntry;
}

/** Shortcut labels: Command on the Mac, Ctrl elsewhere. */
export const MOD = typeof navigator !== 'undefined' && /Mac/i.test(navigator.platform) ? '⌘' : 'Ctrl';

// The keyboard's rules. Copy and paste leave the focus in a text field to the field; the immersive
// shortcut is looked at before any other key; every other key needs an open canvas, no dialog or
// menu, no immersive view and a target that is not for typing.
const freeBoard = (c: KeyContext) => !c.overlayOpen && !c.immersive;
const boardKeys = (c: KeyContext) => c.canvasOpen && freeBoard(c) && !c.typing;
const withSelection = (c: KeyContext) => boardKeys(c) && c.hasSelection;

// The enable rules of the menu and the toolbar.
const unlocked: Rule = (t) => !t.locked;
const oneUnlocked: Rule = (t) => t.items.length === 1 && !t.locked;
const twoUnits: Rule = (t) => t.units >= 2 && !t.locked;
const ungroupable: Rule = (t) => t.grouped && !t.locked;
/** The layer order moves the unlocked items: nothing to move when all are locked. */
const someUnlocked: Rule = (t) => !t.allLocked;
const several: Rule = (t) => t.items.length > 1;
const single: Rule = (t) => t.items.length === 1;
const media: Rule = (t) => t.items.every((item) => (item.type === 'image' || item.type === 'video' || item.type === 'audio') && item.assetId);

const mod = (key: string, shift?: boolean): KeySpec => ({ mod: true, keys: [key], shift });
const plain = (...keys: string[]): KeySpec => ({ mod: false, keys });

function layerAction(mode: LayerMode, label: () => string, key: KeySpec): BoardAction {
  return {
    id: mode,
    run: (c) => c.layer(mode),
    keys: [key],
    keyRule: withSelection,
    menu: { label, enabled: someUnlocked },
    toolbar: { label, icon: () => 'layers', enabled: someUnlocked },
  };
}

const RIGHT_BRACKET = { keys: [']', '}'], codes: ['BracketRight'] };
const LEFT_BRACKET = { keys: ['[', '{'], codes: ['BracketLeft'] };

function toolAction(tool: Tool, ...keys: string[]): BoardAction {
  return { id: `tool:${tool}`, run: (c) => c.setTool(tool), keys: [plain(...keys)], keyRule: boardKeys };
}

/** The board's actions. The immersive shortcut comes first: it is looked at before any other key. */
export const BOARD_ACTIONS: readonly BoardAction[] = [
  {
    id: 'immersive',
    run: (c) => c.toggleImmersive(),
    keyRule: (c, event) => c.canvasOpen && !c.overlayOpen && !c.inTextField && matchesShortcut(event, c.immersiveShortcut),
  },
  // On an item.
  {
    id: 'edit',
    run: (c, t) => c.edit(t.items[0]),
    menu: { label: () => translate('编辑'), enabled: oneUnlocked },
    toolbar: { label: () => translate('编辑素材'), icon: () => 'edit', shown: single, enabled: unlocked },
  },
  {
    id: 'colors',
    run: (c, t) => c.edit(t.items[0], true),
    toolbar: { label: () => translate('颜色与透明度'), icon: () => 'colors', shown: (t) => single(t) && t.items[0].type === 'shape', enabled: unlocked },
  },
  {
    id: 'refreshPreview',
    run: (c, t) => t.item && c.refreshPreview(t.item),
    menu: { label: () => translate('刷新网页预览'), shown: (t) => t.item?.type === 'link' },
  },
  {
    id: 'copy',
    run: (c) => c.copy(),
    keys: [mod('c')],
    keyRule: (c) => c.hasSelection && freeBoard(c) && !c.inTextField && !c.textSelected,
    menu: { label: () => translate('复制') },
    toolbar: { label: () => translate('复制素材'), icon: () => 'copy' },
  },
  {
    id: 'download',
    run: (c, t) => c.download([...t.items]),
    menu: { label: () => translate('下载'), shown: media },
  },
  {
    id: 'duplicate',
    run: (c) => c.duplicate(),
    keys: [mod('d')],
    keyRule: boardKeys,
    menu: { label: () => translate('创建副本') },
  },
  {
    id: 'group',
    run: (c) => c.run((all, ids) => groupItems(all, ids, false)),
    keys: [mod('g', false)],
    keyRule: boardKeys,
    menu: { label: () => translate('编组'), enabled: twoUnits },
    toolbar: { label: () => translate('编组'), title: () => `${translate('编组')} · ${MOD}+G`, icon: () => 'group', shown: several, enabled: twoUnits },
  },
  {
    id: 'ungroup',
    run: (c) => c.run((all, ids) => groupItems(all, ids, true)),
    keys: [mod('g', true)],
    keyRule: boardKeys,
    menu: { label: () => translate('取消编组'), enabled: ungroupable },
    toolbar: { label: () => translate('取消编组'), icon: () => 'ungroup', shown: (t) => several(t) && t.grouped, enabled: unlocked },
  },
  {
    id: 'align',
    run: (c) => c.openAlign(),
    menu: { label: () => translate('对齐…'), enabled: twoUnits },
    toolbar: { label: () => translate('对齐选项'), title: () => translate('对齐'), icon: () => 'align', shown: several, enabled: twoUnits },
  },
  {
    id: 'lock',
    run: (c) => c.run(toggleLock),
    menu: { label: (t) => (t.allLocked ? translate('解锁') : translate('锁定')) },
    toolbar: { label: (t) => (t.allLocked ? translate('解锁素材') : translate('锁定素材')), icon: (t) => (t.allLocked ? 'unlock' : 'lock') },
  },
  layerAction('front', () => translate('置于顶层'), { mod: true, ...RIGHT_BRACKET, shift: true }),
  layerAction('forward', () => translate('上移一层'), { mod: true, ...RIGHT_BRACKET, shift: false }),
  layerAction('backward', () => translate('下移一层'), { mod: true, ...LEFT_BRACKET, shift: false }),
  layerAction('back', () => translate('置于底层'), { mod: true, ...LEFT_BRACKET, shift: true }),
  {
    id: 'delete',
    run: (c) => c.remove(),
    keys: [plain('Delete', 'Backspace')],
    keyRule: boardKeys,
    menu: { label: () => translate('删除'), enabled: unlocked, danger: true },
    toolbar: { label: () => translate('删除所选'), title: () => translate('删除所选（可撤销）'), icon: () => 'delete', enabled: unlocked },
  },
  // On the empty board.
  { id: 'addText', run: (c, t) => t.point && c.newNote(t.point), menu: { label: () => translate('添加文字') } },
  {
    id: 'addRectangle',
    run: (c, t) => t.point && c.addItems([newDrawnItem('rectangle', { ...t.point, width: 180, height: 120 })]),
    menu: { label: () => translate('添加矩形') },
  },
  {
    id: 'addArrow',
    run: (c, t) => t.point && c.addItems([newDrawnItem('arrow', { ...t.point, width: 180, height: 24 })]),
    menu: { label: () => translate('添加箭头') },
  },
  { id: 'addLink', run: (c, t) => t.point && c.newLink(t.point), menu: { label: () => translate('添加网页') } },
  {
    id: 'paste',
    run: (c) => c.paste(),
    keys: [mod('v')],
    keyRule: (c) => c.canvasOpen && freeBoard(c) && !c.inTextField,
    menu: { label: () => translate('粘贴') },
  },
  // Keys alone.
  { id: 'undo', run: (c) => c.undo(false), keys: [mod('z', false)], keyRule: boardKeys },
  { id: 'redo', run: (c) => c.undo(true), keys: [mod('z', true), mod('y')], keyRule: boardKeys },
  { id: 'save', run: (c) => c.save(), keys: [mod('s')], keyRule: boardKeys },
  { id: 'selectAll', run: (c) => c.selectAll(), keys: [mod('a')], keyRule: boardKeys },
  { id: 'escape', run: (c) => c.escape(), keys: [plain('Escape')], keyRule: boardKeys },
  { id: 'fit', run: (c) => c.fit(), keys: [plain('f')], keyRule: boardKeys },
  toolAction('select', 'v'),
  toolAction('hand', 'h'),
  toolAction('text', 'n', 't'),
  toolAction('rectangle', 'r'),
  toolAction('arrow', 'a'),
];

const byId = new Map(BOARD_ACTIONS.map((action) => [action.id, action]));

export function boardAction(id: string): BoardAction {
  const action = byId.get(id);
  if (!action) throw new Error(`no board action "${id}"`);
  return action;
}

/** The context menu on an item and on the empty board, in order. */
export const ITEM_MENU = ['edit', 'refreshPreview', 'copy', 'download', 'duplicate', 'group', 'ungroup', 'align', 'lock', 'front', 'forward', 'backward', 'back', 'delete'];
export const BOARD_MENU = ['addText', 'addRectangle', 'addArrow', 'addLink', 'paste'];
/** The layer order, as the toolbar's layer menu lists it. */
export const LAYER_ORDER: readonly LayerMode[] = ['front', 'forward', 'backward', 'back'];

function keyMatches(spec: KeySpec, event: BoardKeyEvent): boolean {
  if ((event.ctrlKey || event.metaKey) !== spec.mod || event.altKey) return false;
  if (spec.shift !== undefined && event.shiftKey !== spec.shift) return false;
  const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
  return spec.keys.includes(key) || (event.code !== undefined && (spec.codes ?? []).includes(event.code));
}

/** The action a key event runs now, or null. */
export function actionForKey(event: BoardKeyEvent, context: KeyContext, actions: readonly BoardAction[] = BOARD_ACTIONS): BoardAction | null {
  if (context.blocked) return null;
  for (const action of actions) {
    if (!action.keyRule) continue;
    if (action.keys && !action.keys.some((spec) => keyMatches(spec, event))) continue;
    if (action.keyRule(context, event)) return action;
  }
  return null;
}

/** The text that shows an action's first key, as the toolbar's layer menu shows it. */
export function keyLabel(action: BoardAction): string {
  const spec = action.keys?.[0];
  if (!spec) return '';
  const parts = [...(spec.mod ? [MOD] : []), ...(spec.shift ? ['Shift'] : []), spec.keys[0].length === 1 ? spec.keys[0].toUpperCase() : spec.keys[0]];
  return parts.join('+');
}

/** A surface's view of an action: offered or not, its label and whether it can be chosen. */
export function onSurface(entry: SurfaceEntry | undefined, target: ActionTarget): { label: string; enabled: boolean } | null {
  if (!entry || (entry.shown && !entry.shown(target))) return null;
  return { label: entry.label(target), enabled: entry.enabled ? entry.enabled(target) : true };
}
