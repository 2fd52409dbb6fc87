// The board of the active canvas in the main view. The host owns the editing port: the undo
// histories (kept per canvas while the board of one canvas comes and goes) and the form of editing
// the active canvas needs, live or not. It makes the board editor of the canvas shown (a fresh one
// for each canvas and session generation) and gives it to the board side through BoardContext;
// everything the board's menus offer is wired here.
import { useRef, type MutableRefObject } from 'react';
import type { LibraryBridge } from '../base/bridge/nativeBridge';
import { translate } from '../base/i18n/translate';
import type { Workspace } from '../base/model/document';
import { downloadMedia, type Toasts } from '../services/packages/flows';
import type { Preferences } from '../base/preferences/record';
import { BoardSide, type BoardSideHandle } from '../board/editing/BoardSide';
import { useBoardEditor } from '../board/editing/boardEditor';
import { BoardContext } from '../board/surface/BoardView';
import { useEditingPort, useUndoState, type EditingPort } from '../board/editing/editingPort';
import type { LinkPreviewRefresher } from '../board/editing/linkPreview';
import type { EditOrigin } from '../services/workspace/store';

export interface BoardHostOptions {
  /** The workspace as it is now. */
  workspace(): Workspace | null;
  /** The view's routed change (dropped while the read-only local workspace is shown). */
  change(edit: (workspace: Workspace) => Workspace, origin?: EditOrigin): void;
  /** The active canvas is live. */
  live: boolean;
  generation: number;
  activeCanvasId: string | undefined;
}

export interface BoardHostState {
  editing: EditingPort;
  /** What the frame around the board asks of it (undo from the tools row, search picks, paste…). */
  handle: MutableRefObject<BoardSideHandle | null>;
  undoState: { canUndo: boolean; canRedo: boolean };
}

/** The board host's state, made once by the main view: it outlives the board of one canvas. */
export function useBoardHost(options: BoardHostOptions): BoardHostState {
  const editing = useEditingPort(options);
  const handle = useRef<BoardSideHandle | null>(null);
  const undoState = useUndoState(editing, options.activeCanvasId);
  return { editing, handle, undoState };
}

export interface BoardHostProps extends Toasts {
  host: BoardHostState;
  workspace: Workspace | null;
  change: BoardHostOptions['change'];
  generation: number;
  bridge: LibraryBridge;
  /** The store's scope key: the media cache scope. */
  scopeKey: string;
  /** The workspace switches, or the read-only local workspace is shown. */
  blocked: boolean;
  /** An operation (a canvas being made, imported or put into the cloud) still handles the canvas. */
  settling?: boolean;
  readOnly: boolean;
  preferences: Pick<Preferences, 'pen' | 'snapping' | 'grid' | 'imageNames' | 'immersiveShortcut'>;
  updatePreferences(patch: Partial<Preferences>): void;
  immersive: boolean;
  onToggleImmersive(): void;
  /** Media work starts (a label) or ends (null). */
  onMediaWork(text: string | null): void;
  flush(): Promise<void>;
  refresher: LinkPreviewRefresher;
  openExternal(url: string): Promise<void>;
  focusItemId: string | null;
  onWindowDrag(): void;
}

export function BoardHost(props: BoardHostProps) {
  const activeId = props.workspace?.activeProjectId ?? '';
  return <CanvasEditor key={`${props.generation}:${activeId}`} {...props} />;
}

/** The editor of one canvas in one session generation, and the board side that shows it. */
function CanvasEditor(props: BoardHostProps) {
  const { host, preferences, updatePreferences, refresher } = props;
  const toasts: Toasts = { notify: props.notify, notifyError: props.notifyError };
  const editor = useBoardEditor({
    handle: host.handle,
    editing: host.editing,
    workspace: props.workspace,
    change: props.change,
    generation: props.generation,
    bridge: props.bridge,
    notify: (message, kind, detail) => props.notify(message, kind === 'error', detail),
    busy: props.onMediaWork,
    pen: preferences.pen,
    onPenChange: (pen) => updatePreferences({ pen }),
    snapping: preferences.snapping,
    onSnappingChange: (snapping) => updatePreferences({ snapping }),
    grid: preferences.grid,
    imageNames: preferences.imageNames,
    mediaScope: props.scopeKey,
    immersiveShortcut: preferences.immersiveShortcut,
    immersive: props.immersive,
    onToggleImmersive: props.onToggleImmersive,
    blocked: props.blocked,
    settling: props.settling,
    readOnly: props.readOnly,
    onSave: props.flush,
    onRefreshPreview: (canvasId, item) => refresher.refresh(canvasId, item),
    onItemsAdded: (added) => refresher.registerFreshLinks(added),
    onDownload: (items) => void downloadMedia(items, toasts),
    openExternal: props.openExternal,
    assetUrl: (assetId) => props.bridge.assetUrl(assetId),
    focusItemId: props.focusItemId,
    onWindowDrag: props.onWindowDrag,
    onGestureConflict: () => props.notify(translate('所选卡片已在另一端更改，请重新拖动。'), true),
  });
  if (!editor) return null;
  return (
    <BoardContext.Provider value={editor}>
      <BoardSide />
    </BoardContext.Provider>
  );
}
