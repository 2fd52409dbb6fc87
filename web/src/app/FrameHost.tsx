// The frame around the board: the canvas sidebar, the top bar with the title menu, and the canvas
// tools row (search, undo, redo, share). Each entry opens its dialog or runs its operation here; the
// save button flushes the store and says so, as the save shortcut does.
import type { CloudController } from '../services/cloudController/types';
import { translate } from '../base/i18n/translate';
import type { Canvas, CanvasItem } from '../base/model/document';
import { exportCanvasFlow, importCanvasFlow, type Toasts } from '../services/packages/flows';
import type { Preferences } from '../base/preferences/record';
import type { SettingsPage } from '../features/settings';
import { CanvasSidebar, CanvasTopTools, TopBar, openRow, prepareRename, type ActionHost, type BusyOptions, type SharedCanvas, type WindowModesProps } from '../features/sidebar';
import type { BoardSideHandle } from '../board/editing/BoardSide';
import type { SaveStatus } from '../services/workspace/store';
import { openSharedCanvas } from './DialogHost';
import type { OpenDialog } from './dialogs';

export interface SidebarHostProps extends Toasts {
  controller: CloudController;
  host: ActionHost;
  openDialog: OpenDialog;
  setBusy(text: string, options?: BusyOptions): void;
  /** Why no cloud canvas can be made now, or null. */
  blockedReason: string | null;
  /** The shell's channel (the test badge). */
  channel: string | undefined;
  busyText: string;
  switching: boolean;
  /** Ids of the canvases the loaded document holds. */
  loadedCanvasIds: ReadonlySet<string>;
  board: { current: BoardSideHandle | null };
}

/** The canvas sidebar of the main view. */
export function SidebarHost(props: SidebarHostProps) {
  const { controller, host, openDialog, notify, notifyError } = props;
  const cstate = controller.state;
  const accountId = controller.session?.accountId ?? null;
  const shared: SharedCanvas[] = cstate.collaborations ?? [];
  return (
    <CanvasSidebar
      rows={cstate.canvases}
      accountId={accountId}
      shared={shared}
      channel={props.channel}
      busyText={props.busyText}
      controllerBusy={cstate.activity !== null}
      online={cstate.online}
      switching={props.switching}
      hasSession={controller.session !== null}
      signingOut={cstate.activity === 'signing_out'}
      account={cstate.signedIn ? { email: cstate.quota?.accountEmail ?? null, name: cstate.profile?.profile?.name ?? null } : null}
      status={cstate.currentCanvas?.status ?? null}
      loadedCanvasIds={props.loadedCanvasIds}
      onNewCanvas={() => openDialog('new')}
      onOpenRow={(row) => void openRow(host, row.id)}
      onRenameRow={(row) => {
        void prepareRename(host, row.id).then((ok) => {
          if (ok) openDialog('rename', { canvasId: row.id });
        });
      }}
      onShareRow={(row) => openDialog('share', { row, accountId })}
      onDeleteRow={(row) => (row.kind === 'local' ? openDialog('deleteProject', { canvasId: row.id }) : openDialog('deleteCanvas', { row, accountId }))}
      onOpenShared={(canvas) => openSharedCanvas(canvas.token, notify)}
      onLeaveShared={(canvas) => openDialog('leaveCollaboration', { shared: canvas })}
      onImport={() => {
        // The imported canvas (new ids) is the one uploaded once it joined the account workspace.
        let importedId: string | null = null;
        void importCanvasFlow({
          notify,
          notifyError,
          setBusy: props.setBusy,
          blockedReason: () => props.blockedReason,
          addLocalCanvas: (make) =>
            controller.addLocalCanvas(async () => {
              const canvas = await make();
              importedId = canvas?.id ?? null;
              return canvas;
            }),
          uploadActive: async () => {
            if (importedId) await controller.upload(importedId, 'account', true);
          },
          clearSelection: () => props.board.current?.clearSelection(),
        });
      }}
      onHelp={() => openDialog('help')}
      onAccount={() => openDialog('account')}
    />
  );
}

export interface TopBarHostProps extends Toasts {
  controller: CloudController;
  openDialog: OpenDialog;
  openSettings(page?: SettingsPage): void;
  setBusy(text: string, options?: BusyOptions): void;
  canvas: Canvas;
  /** The canvas as the store holds it now (read after a flush, for the export). */
  currentCanvas(): Canvas | undefined;
  /** The open canvas is a cloud canvas. */
  cloudOpen: boolean;
  preferences: Pick<Preferences, 'sidebarCollapsed' | 'floatingCollector'>;
  updatePreferences(patch: Partial<Preferences>): void;
  dark: boolean;
  save: { status: SaveStatus; error: string; flush(): Promise<void> };
  busyText: string;
  titleMenu: { open: boolean; setOpen(open: boolean): void };
  search: { text: string; setText(text: string): void };
  board: { current: BoardSideHandle | null };
  undoState: { canUndo: boolean; canRedo: boolean };
  /** Brings an item into view. */
  focusItem(id: string): void;
  windowModes: WindowModesProps;
}

/** The top bar and the canvas tools row over the board of an open canvas. */
export function TopBarHost(props: TopBarHostProps) {
  const { controller, openDialog, canvas, notify, notifyError, preferences, updatePreferences, board } = props;
  const cstate = controller.state;
  const accountId = controller.session?.accountId ?? null;
  const row = cstate.canvases.find((each) => each.active);
  return (
    <>
      <TopBar
        sidebarCollapsed={preferences.sidebarCollapsed}
        onToggleSidebar={() => updatePreferences({ sidebarCollapsed: !preferences.sidebarCollapsed })}
        title={{
          name: canvas.name,
          cloud: props.cloudOpen,
          live: controller.isLiveCanvas(canvas.id),
          open: props.titleMenu.open,
          onOpenChange: props.titleMenu.setOpen,
          onRename: () => openDialog('rename', { canvasId: canvas.id }),
          onExport: () =>
            void exportCanvasFlow({
              notify,
              notifyError,
              setBusy: props.setBusy,
              flush: props.save.flush,
              canvas: props.currentCanvas,
              closeMenu: () => props.titleMenu.setOpen(false),
            }),
          onDelete: () => openDialog('deleteProject', { canvasId: canvas.id }),
        }}
        status={props.save.status}
        error={props.save.error}
        onSave={() => void props.save.flush().then(() => notify(translate('画布已保存')), (error: unknown) => notifyError(error))}
        busyText={props.busyText}
        onAddMedia={() => openDialog('import')}
        dark={props.dark}
        onTheme={(theme) => updatePreferences({ theme })}
        onSettings={() => props.openSettings()}
        floatingCollector={preferences.floatingCollector}
        onFloatingCollector={() => updatePreferences({ floatingCollector: !preferences.floatingCollector })}
        {...props.windowModes}
      />
      <CanvasTopTools
        search={props.search.text}
        onSearchChange={props.search.setText}
        items={canvas.items}
        onPick={(item: CanvasItem) => {
          board.current?.select([item.id]);
          props.focusItem(item.id);
          props.search.setText('');
        }}
        canUndo={props.undoState.canUndo}
        canRedo={props.undoState.canRedo}
        onUndo={() => board.current?.undo(false)}
        onRedo={() => board.current?.undo(true)}
        share={
          controller.session && props.cloudOpen && row
            ? { disabled: cstate.activity !== null || !cstate.online, onShare: () => openDialog('share', { row, accountId }) }
            : null
        }
      />
    </>
  );
}
