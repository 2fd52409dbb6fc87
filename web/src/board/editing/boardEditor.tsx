// The board editor of the main view: one object for the board of the active canvas, with the
// selection, the tool, the context menu, the item dialog, the alignment tools and the action table
// with the commands it runs. The board's host makes it; the board side, the board and the board's
// hooks read it from one context (BoardContext). Drops, imports and the clipboard go through
// useBoardTransfer.
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import { BoardContext, type BoardSurface } from '../surface/BoardView';
import { currentShell } from '../../base/bridge/flag';
import type { LibraryBridge } from '../../base/bridge/nativeBridge';
import { translate } from '../../base/i18n/translate';
import type { Canvas, CanvasItem, Point, Workspace } from '../../base/model/document';
import type { ImageNames } from '../../base/preferences/record';
import { alignItems, deleteItems, duplicateItems, expandGroups, layerItems, type LayerMode } from './arrange';
import { actionTarget, BOARD_ACTIONS, type ActionTarget, type BoardAction, type BoardCommands } from './boardActions';
import type { MenuState } from './boardMenu';
import type { Pen, Tool } from './drawing';
import { readDropContent, hasDropContent, type ContentEntry } from './drop';
import type { EditingPort } from './editingPort';
import { SelectionToolbar } from './SelectionToolbar';
import { newLinkAt, newNoteAt, saveItemEdit, type SaveEditState } from './itemEdit';
import { ToolButtons } from './ToolButtons';
import { notifyFailure, useBoardTransfer, type Notify } from './useBoardTransfer';
import { useDrawing } from './useDrawing';

/**
 * The native side as the board side reaches it: library calls through the switch guard, the wait
 * for a cloud download in flight (at most 60 s), and the address an asset's picture loads from.
 */
export type BoardEditorBridge = LibraryBridge;

function isWebAddress(url: string | undefined): url is string {
  try {
    const protocol = new URL(url ?? '').protocol;
    return protocol === 'http:' || protocol === 'https:';
  } catch {
    return false;
  }
}

/** What the board's host gives the editor. */
export interface BoardEditorOptions {
  workspace: Workspace | null;
  change: (edit: (workspace: Workspace) => Workspace) => void;
  generation: number;
  bridge: BoardEditorBridge;
  notify: Notify;
  busy?: (text: string | null) => void;
  /** How edits reach the canvas (live or not): undo steps, re-based undo, merged item edits. */
  editing: EditingPort;
  pen: Pen;
  onPenChange: (pen: Pen) => void;
  snapping: boolean;
  /** The toolbar's snapping switch. */
  onSnappingChange: (on: boolean) => void;
  immersiveShortcut: string;
  immersive?: boolean;
  onToggleImmersive?: () => void;
  /** The workspace switches, or the local workspace is only shown. */
  blocked?: boolean;
  /** An operation still makes or uploads the canvas on screen: additions are refused until it ends. */
  settling?: boolean;
  readOnly?: boolean;
  onSave?: () => Promise<void>;
  /** The context menu's "刷新网页预览" of a link item. */
  onRefreshPreview: (canvasId: string, item: CanvasItem) => void;
  /** The context menu's "下载" of media items. */
  onDownload: (items: CanvasItem[]) => void;
  /** New and saved items, for the link preview refresher. */
  onItemsAdded: (items: CanvasItem[]) => void;
  /** Opens an http(s) address in the system browser. */
  openExternal?: (url: string) => Promise<void>;
  assetUrl?: (assetId: string) => string;
  /** A counter that asks the board to fit the canvas. */
  fitSignal?: number;
  /** Filled with what the frame around the board asks of it (undo from the tools row, search picks, paste). */
  handle?: { current: BoardSideHandle | null };
  /** The media cache scope (the store's scope key). */
  mediaScope?: string;
  grid?: boolean;
  imageNames?: ImageNames;
  /** An item to bring into view. */
  focusItemId?: string | null;
  /** Dragging the empty board moves the window (immersive mode). */
  onWindowDrag?: () => void;
  /** A gesture lost to a remote change. */
  onGestureConflict?: () => void;
}

/** What the main view asks of the board editor. */
export interface BoardSideHandle {
  undo(redo: boolean): void;
  /** Selects the items (with their groups). */
  select(ids: string[]): void;
  clearSelection(): void;
  paste(): void;
  /** Imports the files, or asks for them with the system file dialog when none are given. */
  importFiles(files?: File[]): void;
  /** Opens the item dialog for a new link or note at the middle of the view. */
  addLink(): void;
  addNote(): void;
  /**
   * Appends items to a canvas of the workspace as one undo step and, when it is the active canvas,
   * selects them. False when the canvas is not in the workspace (nothing is added).
   */
  addItems(items: CanvasItem[], canvasId: string): boolean;
}

/** An item in the item dialog: the draft, the item it began from, and the canvas it belongs to. */
export interface ItemDialog {
  item: CanvasItem;
  original: CanvasItem;
  isNew: boolean;
  colorsOnly: boolean;
  canvasId: string;
}

/**
 * The board editor: the board as the board reads it (the active canvas, the selection, the tool,
 * where changes go) and what the board side adds around it.
 */
export interface BoardEditor extends BoardSurface {
  project: Canvas;
  selectedIds: string[];
  tool: Tool;
  setTool(tool: Tool): void;
  pen: Pen;
  setPen(pen: Pen): void;
  snapping: boolean;
  setSnapping(on: boolean): void;
  /** The context menu, where it opened. */
  menu: MenuState | null;
  closeMenu(): void;
  dialog: ItemDialog | null;
  /** Saves the dialog's draft; false when the canvas did not take it (the dialog stays open). */
  saveDialog(edited: CanvasItem): boolean;
  closeDialog(): void;
  /** Opens an http(s) address in the system browser; other addresses are refused. */
  openWebPage(url: string | undefined): Promise<void>;
  alignOpen: boolean;
  setAlignOpen(open: boolean): void;
  /** The action table, the commands its actions run and the selection they act on. */
  actions: readonly BoardAction[];
  commands: BoardCommands;
  target: ActionTarget;
  /** The workspace switches, or the local workspace is only shown: no key acts. */
  blocked: boolean;
  immersiveShortcut: string;
}

function isEditor(surface: BoardSurface | null): surface is BoardEditor {
  return surface !== null && 'commands' in surface;
}

/** The editor of the board side (from BoardContext). */
export function useEditor(): BoardEditor {
  const surface = useContext(BoardContext);
  if (!isEditor(surface)) throw new Error('the board side is shown without its editor');
  return surface;
}

// The toolbar's pieces as the editor fills them.
function EditorToolButtons() {
  const e = useEditor();
  return <ToolButtons tool={e.tool} onToolChange={e.setTool} readOnly={e.readOnly} pen={e.pen} onPenChange={e.setPen} snapping={e.snapping} onSnappingChange={e.setSnapping} />;
}

function EditorSelectionToolbar() {
  const e = useEditor();
  return <SelectionToolbar target={e.target} commands={e.commands} alignOpen={e.alignOpen} onAlignOpenChange={e.setAlignOpen} onAlign={(mode) => e.commands.run((items, ids) => alignItems(items, ids, mode))} />;
}
const TOOL_BUTTONS = <EditorToolButtons />;
const SELECTION_ACTIONS = <EditorSelectionToolbar />;

function activeCanvas(workspace: Workspace | null): Canvas | undefined {
  return workspace?.projects.find((canvas) => canvas.id === workspace.activeProjectId);
}

/** The board editor of the active canvas, or null when no canvas is open. */
export function useBoardEditor(props: BoardEditorOptions): BoardEditor | null {
  const { workspace, change, generation, bridge, notify } = props;
  const canvas = activeCanvas(workspace);
  const [selection, setSelection] = useState<string[]>([]);
  const [tool, setTool] = useState<Tool>('select');
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [alignOpen, setAlignOpen] = useState(false);

  const [dialog, setDialog] = useState<ItemDialog | null>(null);
  const saveState = useRef<SaveEditState>({});
  const latest = useRef({ props, canvas, selection, workspace, newNoteDialog: (_point: Point) => {}, newLinkDialog: (_point: Point) => {} });
  latest.current = { ...latest.current, props, canvas, selection, workspace };

  // A new session generation forgets selection, menus, the dialog and the tool (the editing port
  // forgets the histories).
  const seenGeneration = useRef(generation);
  useEffect(() => {
    if (seenGeneration.current === generation) return;
    seenGeneration.current = generation;
    setSelection([]);
    setMenu(null);
    setAlignOpen(false);
    setDialog(null);
    setTool('select');
  }, [generation]);

  // The canvas's items as the store holds them now: an import that ends after this board has left
  // the screen (another canvas opened meanwhile) still appends to what its canvas holds.
  const present = useCallback((canvasId: string) => latest.current.props.editing.items(canvasId), []);

  const commit = useCallback(
    (items: CanvasItem[], final = true, canvasId = latest.current.canvas?.id) => {
      if (canvasId) latest.current.props.editing.commit(canvasId, items, final);
    },
    [],
  );

  const addItems = useCallback(
    (items: CanvasItem[], canvasId = latest.current.canvas?.id) => {
      const now = canvasId ? present(canvasId) : undefined;
      if (!canvasId || !now || items.length === 0) return false;
      latest.current.props.onItemsAdded(items);
      commit([...now, ...items], true, canvasId);
      if (canvasId === latest.current.canvas?.id) setSelection(items.map((item) => item.id));
      return true;
    },
    [commit, present],
  );

  const undo = useCallback((redo: boolean) => {
    const { canvas: c, props: p } = latest.current;
    if (c) p.editing.undo(c, redo);
    setSelection([]);
  }, []);

  // The board's element: pasted content is placed by its size, and drops elsewhere are refused.
  const boardElement = useRef<HTMLDivElement | null>(null);
  const { insertPoint, dropContent, importFiles, importPaths, copySelection, paste, importChosenFiles } = useBoardTransfer(bridge, notify, latest, addItems, boardElement);

  // The frame's handle: undo from the tools row, search picks and the help dialog's paste.
  const handle = props.handle;
  useEffect(() => {
    if (!handle) return undefined;
    handle.current = {
      undo,
      select: (ids) => {
        const items = latest.current.canvas?.items ?? [];
        setSelection(expandGroups(items, ids));
      },
      clearSelection: () => setSelection([]),
      paste: () => void paste(),
      importFiles: (files) => {
        if (files && files.length > 0) void importFiles(files, insertPoint());
        else void importChosenFiles();
      },
      addLink: () => latest.current.newLinkDialog(insertPoint()),
      addNote: () => latest.current.newNoteDialog(insertPoint()),
      addItems: (items, canvasId) => {
        if (!present(canvasId)) return false;
        addItems(items, canvasId);
        return true;
      },
    };
    return () => {
      handle.current = null;
    };
  }, [handle, undo, paste, importFiles, importChosenFiles, insertPoint, addItems, present]);

  const target = useMemo(() => actionTarget(canvas?.items ?? [], selection), [canvas, selection]);

  const run = useCallback(
    (operation: (items: CanvasItem[], ids: string[]) => CanvasItem[]) => {
      const { canvas: c, selection: ids } = latest.current;
      if (!c) return;
      const next = operation(c.items, ids);
      if (next !== c.items) commit(next);
    },
    [commit],
  );
  const duplicate = useCallback(() => {
    const { canvas: c, selection: ids } = latest.current;
    if (!c) return;
    const result = duplicateItems(c.items, ids);
    if (result.ids.length === 0) return;
    commit(result.items);
    setSelection(result.ids);
  }, [commit]);
  const remove = useCallback(() => {
    const { canvas: c, selection: ids } = latest.current;
    if (!c) return;
    const next = deleteItems(c.items, ids);
    if (next === c.items) return;
    commit(next);
    setSelection([]);
  }, [commit]);
  const layer = useCallback((mode: LayerMode) => run((items, ids) => layerItems(items, ids, mode)), [run]);

  const [fitSignal, setFitSignal] = useState(0);

  // An edit of one item, from the item dialog or made on the board itself (the inline editor, a
  // list toggle), laid onto the item as it is now. On a live canvas an edit that meets somebody
  // else's change of the same field is held once with a notice; a board edit then opens the dialog
  // on its draft, so that saving it again applies it.
  // An edit the canvas did not take (the store refused it for the canvas's size, and said so)
  // keeps the dialog open with the draft, like a refused live save.
  const saveEdit = (edit: ItemDialog, edited: CanvasItem, fromBoard: boolean): boolean => {
    const p = latest.current.props;
    const outcome = saveItemEdit(
      {
        canvas: (id) => latest.current.workspace?.projects.find((c) => c.id === id),
        editing: p.editing,
        register: (item) => p.onItemsAdded([item]),
        select: setSelection,
        notify: p.notify,
      },
      saveState.current,
      edit.original,
      edited,
      edit.canvasId,
      edit.isNew,
    );
    if (outcome === 'kept-open' || (outcome === 'refused' && !fromBoard)) setDialog({ ...edit, item: edited });
    else if (!fromBoard) setDialog(null);
    return outcome !== 'refused';
  };
  // An edit made on the board itself; false when the canvas did not take it, so that the inline
  // editor keeps the text.
  const commitText = (before: CanvasItem, after: CanvasItem, isNew = false): boolean => {
    const c = latest.current.canvas;
    if (!c) return true;
    saveState.current = {};
    return saveEdit({ item: after, original: before, isNew, colorsOnly: false, canvasId: c.id }, after, true);
  };

  const drawing = useDrawing({
    tool,
    pen: props.pen,
    onToolChange: setTool,
    onCreate: (item, options) => {
      const added = addItems([item]);
      if (added && options?.select === false) setSelection([]);
    },
    itemById: (id) => latest.current.canvas?.items.find((item) => item.id === id),
    onTextCommit: commitText,
    onTextRetract: (itemId) => {
      const c = latest.current.canvas;
      if (c) latest.current.props.editing.retract(c.id, itemId);
    },
    live: props.editing.live,
  });

  const openEdit = (item: CanvasItem, colorsOnly = false) => {
    const c = latest.current.canvas;
    if (!c || item.locked) return;
    saveState.current = {};
    setDialog({ item, original: item, isNew: false, colorsOnly, canvasId: c.id });
  };
  const openNew = (item: CanvasItem) => {
    const c = latest.current.canvas;
    if (c) setDialog({ item, original: item, isNew: true, colorsOnly: false, canvasId: c.id });
  };
  // Only web addresses reach the system browser.
  const openWebPage = async (url: string | undefined) => {
    if (!isWebAddress(url)) throw new Error(translate('仅支持 HTTP 和 HTTPS 链接。'));
    const open = latest.current.props.openExternal ?? currentShell()?.openUrl;
    if (open) await open(url);
  };
  const newNoteDialog = (point: Point) => openNew(newNoteAt(point));
  const newLinkDialog = (point: Point) => openNew(newLinkAt(point));
  latest.current.newNoteDialog = newNoteDialog;
  latest.current.newLinkDialog = newLinkDialog;

  const commands: BoardCommands = {
    edit: openEdit,
    refreshPreview: (item) => {
      const c = latest.current.canvas;
      if (c) latest.current.props.onRefreshPreview(c.id, item);
    },
    copy: () => void copySelection(),
    paste: () => void paste(),
    download: (items) => latest.current.props.onDownload(items),
    duplicate,
    run,
    layer,
    remove,
    openAlign: () => setAlignOpen(true),
    selectAll: () => setSelection(latest.current.canvas?.items.map((item) => item.id) ?? []),
    undo,
    save: () => {
      const p = latest.current.props;
      p.onSave?.().then(
        () => p.notify(translate('画布已保存'), 'info'),
        (error) => notifyFailure(p.notify, error),
      );
    },
    escape: () => {
      setSelection([]);
      setAlignOpen(false);
      setTool('select');
    },
    fit: () => setFitSignal((n) => n + 1),
    toggleImmersive: () => latest.current.props.onToggleImmersive?.(),
    setTool,
    newNote: newNoteDialog,
    newLink: newLinkDialog,
    addItems: (items) => void addItems(items),
  };

  if (!canvas) return null;

  const openMenu = (client: Point, point: Point, item: CanvasItem | undefined) => {
    if (item) {
      if (!selection.includes(item.id)) setSelection(expandGroups(canvas.items, [item.id]));
    } else setSelection([]);
    setAlignOpen(false);
    setMenu({ x: client.x, y: client.y, point, item });
  };

  return {
    elementRef: boardElement,
    project: canvas,
    selectedIds: selection,
    onSelectionChange: setSelection,
    onItemsChange: (items, final) => commit(items, final !== false),
    onViewportChange: (viewport) => change((ws) => ({ ...ws, projects: ws.projects.map((c) => (c.id === canvas.id ? { ...c, viewport } : c)) })),
    onEditItem: (item) => openEdit(item),
    onTextCommit: commitText,
    onAddText: newNoteDialog,
    onContext: openMenu,
    onImportFiles: (files, point) => void importFiles(files, point),
    onImportPaths: (files, refused, point) => void importPaths(files, refused, point),
    onDropContent: (entries, point) => dropContent(entries as ContentEntry[], point),
    readDropEntries: (data) => (hasDropContent(data) ? readDropContent(data) : []),
    tool,
    setTool,
    pen: props.pen,
    setPen: props.onPenChange,
    snapping: props.snapping,
    setSnapping: props.onSnappingChange,
    readOnly: props.readOnly,
    immersive: props.immersive,
    live: props.editing.live,
    assetUrl: props.assetUrl,
    mediaScope: props.mediaScope,
    grid: props.grid,
    imageNames: props.imageNames,
    focusItemId: props.focusItemId,
    onWindowDrag: props.onWindowDrag,
    onGestureConflict: props.onGestureConflict,
    fitSignal: fitSignal + (props.fitSignal ?? 0),
    onOpenLink: (item) => openWebPage(item.url).catch((error: unknown) => notifyFailure(notify, error)),
    selectionActions: SELECTION_ACTIONS,
    tools: { ...drawing.hooks, toolButtons: TOOL_BUTTONS },
    menu,
    closeMenu: () => setMenu(null),
    dialog,
    saveDialog: (edited) => (dialog ? saveEdit(dialog, edited, false) : true),
    closeDialog: () => setDialog(null),
    openWebPage,
    alignOpen,
    setAlignOpen,
    actions: BOARD_ACTIONS,
    commands,
    target,
    blocked: props.blocked === true,
    immersiveShortcut: props.immersiveShortcut,
  };
}
