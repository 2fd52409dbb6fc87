// The main window once signed in: owns the workspace store and the cloud controller and decides
// what the canvas area shows. The pieces it places are hosts of their own: the board (with the
// editing port), the frame around it (sidebar, top bar, tools row), the banners and the dialogs;
// the shell's events are answered by `useShellEvents`.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { purgeAccountImages } from '../board/surface/imageCache';
import { currentShell } from '../base/bridge/flag';
import { pageBridge } from '../base/bridge/nativeBridge';
import { technicalLine } from '../services/cloudSync/diagnostics';
import type { ControllerNotice } from '../services/cloudController/types';
import type { SentSessionCheck } from '../services/cloudSync/client';
import { useCloudController } from '../services/cloudController/useCloudController';
import { errorNotice } from '../base/i18n/errorNotice';
import { currentLanguage } from '../base/i18n/current';
import { translate, translateNativeError } from '../base/i18n/translate';
import { useLanguage } from '../base/i18n/useLanguage';
import type { Canvas, Workspace } from '../base/model/document';
import type { PreferencesView } from '../base/preferences/usePreferences';
import type { SettingsPage } from '../features/settings';
import { EmptyCanvases, ReducedTopBar, WindowModes, creationBlockedReason, openWelcomeCanvas, useAutoOpen, type ActionHost, type BusyOptions } from '../features/sidebar';
import type { ImportedAsset } from '../board/editing/drop';
import { fetchLinkPreview, LinkPreviewRefresher } from '../board/editing/linkPreview';
import { useUpdateCheck, useUpdateInstall } from '../features/update';
import { importWelcomeImages, isPristineWelcome, newWelcomeCanvas } from '../services/welcome';
import { exportPackage } from '../services/packages/packages';
import type { EditOrigin } from '../services/workspace/store';
import { useWorkspaceStore } from '../services/workspace/useWorkspaceStore';
import { BoardHost, useBoardHost } from './BoardHost';
import { BusyPlaceholder } from './BusyPlaceholder';
import { Banners } from './Banners';
import { DialogHost, type DialogContext } from './DialogHost';
import { dialogUsableWhileSwitching, type DialogKind, type DialogState, type OpenDialog } from './dialogs';
import { FatalScreen } from './FatalScreen';
import { LegacyViewerHost, MigrationHost, useLegacyHost } from './LegacyHost';
import { SidebarHost, TopBarHost } from './FrameHost';
import { PreparingCanvas } from './PreparingCanvas';
import { canvasAreaScreen, storeMatchesSession } from './screens';
import { Toast, useToast } from './toast';
import { useShellEvents } from './useShellEvents';
import { usePaintedOnce } from './usePaintedOnce';

export interface MainViewProps {
  /** Always set by the gate: the view lists and edits account canvases only. */
  cloudOnly: boolean;
  /**
   * Called once the controller finished checking and no account is signed in, with the
   * controller's last notice (why the session ended, or "已退出账号。") for the sign-in page.
   */
  onSignedOut: (notice: ControllerNotice | null) => void;
  preferences: PreferencesView;
  /** This device's keyring hint for the credential help. */
  deviceHint?: string | null;
  /** Gives the start-up session check the gate sent already, for the controller's first check. */
  takeSentCheck?: () => SentSessionCheck | undefined;
}

function activeCanvasOf(workspace: Workspace | null): Canvas | undefined {
  return workspace?.projects.find((canvas) => canvas.id === workspace.activeProjectId);
}

/** The transport summary of a failure, else its technical detail. */
function failureDetail(error: unknown): string | undefined {
  return technicalLine(error) ?? errorNotice(error).detail;
}

// The controller's export of a canvas of the local workspace: true when the file was written.
const exportLegacyPackage = (canvas: Canvas): Promise<boolean> => exportPackage(canvas);

// Media imports of the welcome canvas run through the guarded bridge.
function importFileWith(bridge: ReturnType<typeof pageBridge>) {
  return async (file: File): Promise<ImportedAsset> =>
    bridge.callLibrary<ImportedAsset>('import_bytes', new Uint8Array(await file.arrayBuffer()), { headers: { 'x-name': encodeURIComponent(file.name) } });
}

/** A promise and the function that settles it. */
function settlement(): { promise: Promise<void>; settle: () => void } {
  let settle = () => undefined as void;
  const promise = new Promise<void>((resolve) => {
    settle = resolve;
  });
  return { promise, settle };
}

export function MainView({ onSignedOut, preferences: preferencesView, deviceHint = null, takeSentCheck }: MainViewProps) {
  useLanguage();
  const bridge = pageBridge();
  const shell = currentShell();
  const view = useWorkspaceStore();
  const store = view.store;
  // Settled below once the first screen has painted; the controller holds its background work until then.
  const [firstPaint] = useState(settlement);
  const controller = useCloudController(store, {
    firstPaint: firstPaint.promise,
    deviceHint,
    takeSentCheck,
    isPristineWelcome,
    exportPackage: exportLegacyPackage,
    buildWelcomeCanvas: async (id, language) => ({ ...newWelcomeCanvas(language, await importWelcomeImages(importFileWith(bridge))), id }),
  });
  const toast = useToast();
  const { notify, notifyError } = toast;
  const { preferences, dark, updatePreferences } = preferencesView;
  const cstate = controller.state;
  const updateCheck = useUpdateCheck(preferences.autoCheckUpdates, view.workspace !== null);
  const updateInstall = useUpdateInstall();

  const [immersive, setImmersive] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [busy, setBusy] = useState<{ text: string; settling: boolean; canvasOperation: boolean }>({ text: '', settling: false, canvasOperation: false });
  const [mediaOps, setMediaOps] = useState(0);
  const [contentFitted, setContentFitted] = useState(false);
  const [searchText, setSearchText] = useState('');
  const [titleMenuOpen, setTitleMenuOpen] = useState(false);
  const [focusItem, setFocusItem] = useState<string | null>(null);
  const busyText = busy.text;
  const settling = busy.settling;

  const latest = useRef({ busy, mediaOps, dialog, controller, updateLocked: updateInstall.locked });
  latest.current = { busy, mediaOps, dialog, controller, updateLocked: updateInstall.locked };

  const openDialog = useCallback<OpenDialog>((kind: DialogKind, options = {}) => setDialog({ ...options, kind }), []);
  const closeDialog = useCallback(() => setDialog(null), []);

  const setBusyLabel = useCallback((text: string, options: BusyOptions = {}) => {
    setBusy(text === '' ? { text: '', settling: false, canvasOperation: false } : { text, settling: options.settling === true, canvasOperation: options.canvasOperation === true });
  }, []);

  // What the view asks of the store: closing waits for media work and the update install; a
  // shortened edit shows its banner.
  useEffect(() => {
    const removals = [
      store.addCloseVeto(() => {
        const now = latest.current;
        if (now.updateLocked) return false;
        if ((now.busy.text !== '' && !now.busy.canvasOperation) || now.mediaOps > 0) {
          notify(translate('素材操作尚未完成，请稍后关闭窗口。'), true);
          return false;
        }
        return true;
      }),
      store.onContentFitted(() => setContentFitted(true)),
      // An edit that would take a canvas past the cloud's size limit is refused where it is made.
      store.onEditRefused((reason) => notify(translateNativeError(reason), true)),
    ];
    return () => {
      for (const remove of removals) remove();
    };
  }, [store, notify]);

  // Media cached for another account are dropped when the account changes.
  const accountId = controller.session?.accountId ?? null;
  useEffect(() => {
    purgeAccountImages(accountId);
  }, [accountId]);

  // Signed out: back to the gate once the controller has finished checking (it is checking from its
  // first render) and signing out, with its notice. An account dialog closes with the account.
  const settled = cstate.activity !== 'checking' && cstate.activity !== 'signing_out';
  const signedOutNotice = useRef(cstate.notice);
  signedOutNotice.current = cstate.notice;
  useEffect(() => {
    if (settled && !cstate.signedIn) onSignedOut(signedOutNotice.current);
  }, [settled, cstate.signedIn, onSignedOut]);
  useEffect(() => {
    if (!cstate.signedIn) setDialog((open) => (open?.kind === 'account' ? null : open));
  }, [cstate.signedIn]);

  // A new generation (another workspace or session) starts the canvas views afresh.
  const seenGeneration = useRef(view.generation);
  useEffect(() => {
    if (seenGeneration.current === view.generation) return;
    seenGeneration.current = view.generation;
    setSearchText('');
    setTitleMenuOpen(false);
    setFocusItem(null);
  }, [view.generation]);

  // The controller's notices are shown as toasts.
  const shownNotice = useRef(cstate.notice);
  useEffect(() => {
    const notice = cstate.notice;
    if (notice === shownNotice.current) return;
    shownNotice.current = notice;
    if (notice) notify(notice.message, notice.error, notice.detail);
  }, [cstate.notice, notify]);

  // Edits: dropped while the local workspace (read-only legacy canvases) is shown.
  const localScope = view.scopeKey === 'local';
  const routedChange = useCallback(
    (edit: (workspace: Workspace) => Workspace, origin: EditOrigin = 'local') => {
      if (store.getState().scopeKey === 'local') return;
      store.change(edit, origin);
    },
    [store],
  );

  // Link previews of links added here; paused while switching, in the local scope or installing.
  const refresher = useMemo(
    () => new LinkPreviewRefresher({ fetchPreview: (address) => fetchLinkPreview(bridge, address), change: (edit) => routedChange(edit) }),
    [bridge, routedChange],
  );
  useEffect(() => {
    refresher.update(view.workspace, view.switching || localScope || updateInstall.locked);
  }, [refresher, view.workspace, view.switching, localScope, updateInstall.locked]);

  const activeCanvas = activeCanvasOf(view.workspace);
  const activeRow = cstate.canvases.find((row) => row.active);
  const cloudCanvasOpen = activeRow?.kind === 'cloud';
  const unuploadedOpen = activeRow?.kind === 'local';
  const controllerBusy = cstate.activity !== null;
  const idle = !controllerBusy && !view.switching && busyText === '';
  const signingOut = cstate.activity === 'signing_out';

  const boardHost = useBoardHost({
    workspace: () => store.current,
    change: routedChange,
    live: controller.liveEnabled,
    generation: view.generation,
    activeCanvasId: activeCanvas?.id,
  });
  const board = boardHost.handle;

  // What the sidebar, top bar and canvas dialogs act through.
  const host = useMemo<ActionHost>(
    () => ({
      controller: {
        openCanvas: (id) => latest.current.controller.openCanvas(id),
        addLocalCanvas: (make) => latest.current.controller.addLocalCanvas(make),
        upload: (id, origin, rethrow) => latest.current.controller.upload(id, origin, rethrow),
        deleteCloudCanvas: (id) => latest.current.controller.deleteCloudCanvas(id),
        isLiveCanvas: (id) => latest.current.controller.isLiveCanvas(id),
      },
      controllerBusy: () => latest.current.controller.state.activity !== null,
      accountId: () => latest.current.controller.session?.accountId ?? null,
      switching: () => store.getState().switching,
      busyText: () => latest.current.busy.text,
      setBusy: setBusyLabel,
      workspace: () => store.current,
      change: (edit) => routedChange(edit),
      flush: () => store.flush(),
      checkpoint: () => store.checkpoint(),
      notify,
      clearSelection: () => board.current?.clearSelection(),
      clearSearch: () => setSearchText(''),
      openSettings: (page) => setDialog({ kind: 'settings', page }),
    }),
    [store, setBusyLabel, routedChange, notify, board],
  );

  const blockedReason = creationBlockedReason({
    signedIn: cstate.signedIn,
    available: cstate.available,
    online: cstate.online,
    quota: cstate.quota,
    idle: !controllerBusy,
  });

  // After sign-in the first canvas in the user's order opens by itself.
  const listKnown = cstate.quota !== null || (!cstate.online && accountId !== null);
  useAutoOpen({
    signedIn: cstate.signedIn,
    accountId,
    rows: cstate.canvases,
    listKnown,
    // Until the store has loaded its workspace no row can be the active one, and the first row
    // would be opened (downloaded again) over the canvas the workspace has open. Likewise, until
    // the canvases this device keeps for the account are known, a kept canvas looks like one only
    // on the server and would be downloaded again instead of shown from the device.
    busy: !idle || view.workspace === null || !controller.accountSettled,
    // A start shows the account workspace this device keeps with the canvas that was in use.
    open: (id) => controller.openByItself(id),
  });

  // Immersive mode and the pinned window.
  const toggleImmersive = useCallback(() => {
    setImmersive((on) => !on);
    board.current?.clearSelection();
    setTitleMenuOpen(false);
    setSearchText('');
    window.getSelection()?.removeAllRanges();
  }, [board]);
  const togglePin = useCallback(async () => {
    const target = !pinned;
    try {
      const setOnTop = shell?.window?.setAlwaysOnTop;
      if (!setOnTop) throw new Error('Window pinning unavailable');
      await setOnTop(target);
      setPinned(target);
    } catch (error) {
      notifyError(error);
    }
  }, [pinned, shell, notifyError]);

  const openExternal = useCallback(
    async (url: string) => {
      try {
        if (!shell?.openUrl) throw new Error('Opener unavailable');
        await shell.openUrl(url);
      } catch (error) {
        notifyError(error);
      }
    },
    [shell, notifyError],
  );

  // The update install: refused during media work; saves and checkpoints before installing.
  const startInstall = useCallback(() => {
    const now = latest.current;
    if (now.busy.text !== '' || now.mediaOps > 0) {
      notify(translate('请等待素材操作完成后再更新。'), true);
      return;
    }
    updateInstall.start(async () => {
      await store.flush();
      const document = store.current;
      if (!document) throw new Error('Workspace unavailable');
      await store.checkpoint(document);
    });
  }, [notify, store, updateInstall]);

  const legacy = useLegacyHost({
    controller,
    workspace: view.workspace,
    localScope,
    switching: view.switching,
    deviceHint,
    board,
    closeDialog,
    notify,
  });

  const matches = storeMatchesSession({ signingOut, scopeKey: view.scopeKey, session: controller.session, nowMs: Date.now() });
  const screen = canvasAreaScreen({
    loadError: view.loadError !== '',
    signedIn: cstate.signedIn,
    viewingLegacy: legacy.viewed !== undefined,
    cloudCanvasOpen,
    welcome: controller.welcome,
    online: cstate.online,
    switching: view.switching,
    storeMatchesSession: matches,
    hasDocument: view.workspace !== null,
    quotaLoaded: cstate.quota !== null,
    settling,
    activeCanvas: activeCanvas !== undefined,
    unuploadedAccountCanvasOpen: unuploadedOpen,
    localScope,
  });

  // The collector's window loads a page of its own, in the main window's web process, and the
  // controller's background work starts (the sync watch and the reads that follow the workspace
  // shown): not before the main view has shown its first board (or its first screen past opening
  // one), so they do not compete with the main window's start.
  // While this device's workspace is shown, the account's kept canvases decide which canvas opens
  // first: the one the workspace had open until then is not the first board.
  const startedUp = usePaintedOnce(
    idle && view.workspace !== null && screen !== 'checking' && screen !== 'opening' && (controller.accountSettled || !localScope),
  );
  useEffect(() => {
    if (startedUp) firstPaint.settle();
  }, [startedUp, firstPaint]);
  const channel = useShellEvents({
    startedUp,
    bridge,
    store,
    change: routedChange,
    preferences,
    updatePreferences,
    immersive,
    canvasName: activeCanvas?.name ?? '',
    notify,
    notifyError,
    openDialog,
    now: () => ({ dialogOpen: latest.current.dialog !== null, mediaOps: latest.current.mediaOps, updateLocked: latest.current.updateLocked, settling: latest.current.busy.settling }),
    countMediaWork: (delta) => setMediaOps((n) => Math.max(0, n + delta)),
    board,
    links: { rows: cstate.canvases, idle, signedIn: cstate.signedIn, open: (id) => controller.openCanvas(id) },
  });

  const openSettings = (page?: SettingsPage) => openDialog('settings', page ? { page } : {});
  const toggleSidebar = () => updatePreferences({ sidebarCollapsed: !preferences.sidebarCollapsed });

  const sidebar = !immersive && !preferences.sidebarCollapsed && (
    <SidebarHost
      controller={controller}
      host={host}
      openDialog={openDialog}
      setBusy={setBusyLabel}
      notify={notify}
      notifyError={notifyError}
      blockedReason={blockedReason}
      channel={channel}
      busyText={busyText}
      switching={view.switching}
      loadedCanvasIds={new Set(view.workspace?.projects.map((canvas) => canvas.id) ?? [])}
      board={board}
    />
  );

  const windowModes = {
    immersive,
    immersiveShortcut: preferences.immersiveShortcut,
    pinned,
    onImmersive: toggleImmersive,
    onPin: () => void togglePin(),
  };

  let area: ReactNode;
  switch (screen) {
    case 'fatal':
      area = (
        <FatalScreen
          heading={translate('画布暂时无法打开')}
          text={translate('为保护原始数据，岚苇没有创建覆盖它的新画布。')}
          detail={view.loadError}
          action={translate('重新尝试')}
          onAction={() => window.location.reload()}
        />
      );
      break;
    case 'checking':
      area = <BusyPlaceholder text={translate('正在检查登录状态…')} />;
      break;
    case 'legacy':
      area = legacy.viewed ? (
        <LegacyViewerHost
          legacy={legacy}
          canvas={legacy.viewed}
          controller={controller}
          openDialog={openDialog}
          notify={notify}
          assetUrl={(assetId) => bridge.assetUrl(assetId)}
          mediaScope={view.scopeKey}
          preferences={preferences}
        />
      ) : null;
      break;
    case 'preparing':
      area = <PreparingCanvas failed={controller.welcome === 'failed'} onRetry={controller.retryWelcome} />;
      break;
    case 'opening':
      area = <BusyPlaceholder text={translate('正在打开画布…')} />;
      break;
    case 'empty':
      area = (
        <div className="empty-layout">
          {sidebar}
          <div className="main-area">
            <ReducedTopBar sidebarCollapsed={preferences.sidebarCollapsed} onToggleSidebar={toggleSidebar} onSettings={() => openSettings()} />
            <EmptyCanvases
              hasCloudRows={cstate.canvases.some((row) => row.kind === 'cloud')}
              blockedReason={blockedReason}
              hasCanvasLimit={typeof cstate.quota?.liveCanvasLimit === 'number'}
              legacyCount={controller.legacyCanvases.length}
              onNewCanvas={() => openDialog('new')}
              onWelcome={() =>
                void openWelcomeCanvas(host, blockedReason, async () => {
                  const assets = await importWelcomeImages(importFileWith(bridge));
                  return newWelcomeCanvas(currentLanguage(), assets);
                })
              }
              onLegacy={() => openSettings('legacy')}
            />
          </div>
        </div>
      );
      break;
    case 'full': {
      const inert = view.switching || settling;
      area = (
        <div className="full-layout">
          {sidebar}
          <div className="main-area" inert={inert} aria-busy={inert || undefined}>
            {!immersive && activeCanvas && (
              <TopBarHost
                controller={controller}
                openDialog={openDialog}
                openSettings={openSettings}
                setBusy={setBusyLabel}
                notify={notify}
                notifyError={notifyError}
                canvas={activeCanvas}
                currentCanvas={() => activeCanvasOf(store.current)}
                cloudOpen={cloudCanvasOpen}
                preferences={preferences}
                updatePreferences={updatePreferences}
                dark={dark}
                save={{ status: view.status, error: view.saveError, flush: view.flush }}
                busyText={busyText}
                titleMenu={{ open: titleMenuOpen, setOpen: setTitleMenuOpen }}
                search={{ text: searchText, setText: setSearchText }}
                board={board}
                undoState={boardHost.undoState}
                focusItem={setFocusItem}
                windowModes={windowModes}
              />
            )}
            <div className="board-area">
              <BoardHost
                host={boardHost}
                workspace={view.workspace}
                change={routedChange}
                generation={view.generation}
                bridge={bridge}
                scopeKey={view.scopeKey}
                // A settling operation (a canvas being made, imported or put into the cloud) covers
                // the board: its keys add nothing to a canvas the operation is still handling.
                blocked={view.switching || localScope || settling}
                settling={settling}
                readOnly={localScope}
                preferences={preferences}
                updatePreferences={updatePreferences}
                immersive={immersive}
                onToggleImmersive={() => {
                  if (!view.switching && !localScope && dialog === null) toggleImmersive();
                }}
                onMediaWork={(text) => {
                  setMediaOps((n) => (text === null ? Math.max(0, n - 1) : n + 1));
                  setBusyLabel(text ?? '');
                }}
                flush={view.flush}
                refresher={refresher}
                openExternal={openExternal}
                focusItemId={focusItem}
                onWindowDrag={() => {
                  shell?.window?.startDragging?.().catch((error: unknown) => notifyError(error));
                }}
                notify={notify}
                notifyError={notifyError}
              />
              <Banners
                view={view}
                controller={controller}
                immersive={immersive}
                contentFitted={contentFitted}
                onCloseFitted={() => setContentFitted(false)}
                settling={settling}
                busyText={busyText}
                unuploadedCanvasId={unuploadedOpen && !settling ? activeCanvas?.id : undefined}
                update={{ check: updateCheck, onUpdate: () => { updateInstall.reset(); openDialog('update'); } }}
                onUpload={(canvasId) => {
                  // A canvas operation: the upload ends with a workspace transition, which a busy
                  // label of media work would refuse.
                  setBusyLabel(translate('正在上传画布…'), { settling: true, canvasOperation: true });
                  controller
                    .upload(canvasId, 'account', true)
                    .catch((error: unknown) => notify(translate('云端保存未完成，待上传内容已保留。请重试。'), true, failureDetail(error)))
                    .finally(() => setBusyLabel(''));
                }}
                notify={notify}
              />
              {immersive && (
                <div className="floating-window-modes">
                  <WindowModes {...windowModes} />
                </div>
              )}
            </div>
          </div>
        </div>
      );
      break;
    }
  }

  const dialogLayerShown = !(view.switching && !matches) && cstate.signedIn;
  const dialogContext: DialogContext = {
    accountScope: () => store.getState().scopeKey !== 'local',
    closeTitleMenu: () => setTitleMenuOpen(false),
    dialog: dialog as DialogState,
    close: closeDialog,
    openDialog,
    host,
    controller,
    busyText,
    blockedReason,
    preferencesView,
    updateCheck,
    updateInstall,
    startInstall,
    board,
    notify,
    legacy: legacy.actions,
    legacyBusy: legacy.busy,
    legacyMessage: legacy.message,
    migration: legacy.migration,
    slots: legacy.slots,
    online: cstate.online,
    switching: view.switching,
  };
  return (
    <div className={`main-view${immersive ? ' immersive' : ''}`} data-screen={screen}>
      {area}
      {!settling && (busyText !== '' || (view.switching && dialog === null)) && screen === 'full' && (
        <div className="busy-indicator" role="status">
          <span className="spinner" aria-hidden="true" />
          <span>{busyText !== '' ? busyText : translate('正在打开画布…')}</span>
        </div>
      )}
      <Toast view={toast} />
      {dialogLayerShown && dialog && (
        <div className="dialog-layer" inert={view.switching && !dialogUsableWhileSwitching(dialog.kind)}>
          <DialogHost {...dialogContext} />
        </div>
      )}
      <MigrationHost legacy={legacy} controller={controller} />
    </div>
  );
}
