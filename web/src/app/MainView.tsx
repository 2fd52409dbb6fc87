// The main window once signed in: owns the workspace store and the cloud controller, decides what
// the canvas area shows, hosts the board, the sidebar and top bar, every dialog, the toast and the
// banners, and answers the shell's events (deep links, quit and close, the collector).
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { purgeAccountImages } from '../board/imageCache';
import { currentShell, SHELL_EVENTS } from '../bridge/flag';
import { pageBridge } from '../bridge/nativeBridge';
import { technicalLine } from '../cloud/diagnostics';
import type { CanvasRow, CloudController } from '../controller/types';
import { useCloudController } from '../controller/useCloudController';
import { errorNotice } from '../i18n/errorNotice';
import { currentLanguage } from '../i18n/current';
import { translate } from '../i18n/translate';
import { useLanguage } from '../i18n/useLanguage';
import type { Canvas, CanvasItem, Workspace } from '../model/document';
import type { PreferencesView } from '../preferences/usePreferences';
import { SettingsDialog, openDevicesPage, DEVICES_PAGE_FAILURE, type SettingsPage } from '../settings';
import { AccountDialog, FeedbackDialog } from '../account';
import { CollaborationList, LeaveCollaborationDialog, ShareDialog, openCollaboration } from '../sharing';
import { CanvasManager } from '../manager';
import { managerActions, managerRow } from './managerActions';
import {
  CanvasNameDialog,
  CanvasSidebar,
  CanvasTopTools,
  DeleteConfirmDialog,
  EmptyCanvases,
  HelpDialog,
  ReducedTopBar,
  TopBar,
  WindowModes,
  createNamedCanvas,
  creationBlockedReason,
  deleteCanvasMessage,
  deleteCloudRow,
  deleteProject,
  deleteProjectMessage,
  openRow,
  openWelcomeCanvas,
  orderedRows,
  prepareRename,
  renameCanvas,
  useAutoOpen,
  type ActionHost,
  type BusyOptions,
  type SharedCanvas,
} from '../sidebar';
import { AddMediaDialog } from '../tools/AddMediaDialog';
import type { BoardSideHandle } from '../tools/BoardSide';
import { BoardSide } from '../tools/BoardSide';
import type { ImportedAsset } from '../tools/drop';
import { fetchLinkPreview, LinkPreviewRefresher } from '../tools/linkPreview';
import { UpdateDialog, useUpdateCheck, useUpdateInstall } from '../update';
import { importWelcomeImages, isPristineWelcome, newWelcomeCanvas } from '../welcome';
import { exportPackage } from '../packages/packages';
import { exportCanvasFlow, importCanvasFlow } from '../packages/flows';
import { codedFailure, failureMessageOf } from '../controller/messages';
import {
  DeleteLegacyDialog,
  LEGACY_ROW_PREFIX,
  LegacyCanvasList,
  LegacyViewer,
  MigrationPrompt,
  legacyReason,
  remainingSlots,
  useLegacyActions,
  useMigrationPrompt,
  type LegacyActions,
  type MigrationPromptState,
  type Slots,
} from '../legacy';
import type { EditOrigin } from '../workspace/store';
import { useWorkspaceStore } from '../workspace/useWorkspaceStore';
import { BusyPlaceholder } from './BusyPlaceholder';
import { Banners } from './Banners';
import { collectorDropImport } from './collectorImport';
import { CollectorDrops } from './collectorDrops';
import { dialogUsableWhileSwitching, type DialogKind, type DialogState, type OpenDialog } from './dialogs';
import { FatalScreen } from './FatalScreen';
import { usePendingLink } from './pendingLink';
import { PreparingCanvas } from './PreparingCanvas';
import { canvasAreaScreen, storeMatchesSession } from './screens';
import { Toast, useToast } from './toast';
import { usePaintedOnce } from './usePaintedOnce';

export interface MainViewProps {
  /** Always set by the gate: the view lists and edits account canvases only. */
  cloudOnly: boolean;
  /** Called once the controller finished checking and no account is signed in. */
  onSignedOut: () => void;
  preferences: PreferencesView;
  /** This device's keyring hint for the credential help. */
  deviceHint?: string | null;
}

const OPENING_TEXT = '正在打开画布…';
/** Opens a canvas another account shared in the browser; an error toast when it cannot. */
function openSharedCanvas(token: string, notify: (message: string, error?: boolean) => void): void {
  void openCollaboration(token).catch(() => notify(translate('无法打开链接'), true));
}

function activeCanvasOf(workspace: Workspace | null) {
  return workspace?.projects.find((canvas) => canvas.id === workspace.activeProjectId);
}

function boardSize(): { width: number; height: number } {
  const rect = document.querySelector('.board-canvas')?.getBoundingClientRect();
  return rect && rect.width > 0 ? rect : { width: window.innerWidth - 230, height: window.innerHeight - 64 };
}

/** The transport summary of a failure, else its technical detail. */
function failureDetail(error: unknown): string | undefined {
  return technicalLine(error) ?? errorNotice(error).detail;
}

// The controller's export of a canvas of the local workspace: true when the file was written.
const exportLegacyPackage = (canvas: Canvas): Promise<boolean> => exportPackage(canvas);

// Media imports of the welcome canvas and the add-media dialog run through the guarded bridge.
function importFileWith(bridge: ReturnType<typeof pageBridge>) {
  return async (file: File): Promise<ImportedAsset> =>
    bridge.runGuarded(async () =>
      bridge.callNative<ImportedAsset>('import_bytes', new Uint8Array(await file.arrayBuffer()), { headers: { 'x-name': encodeURIComponent(file.name) } }),
    );
}

export function MainView({ onSignedOut, preferences: preferencesView, deviceHint = null }: MainViewProps) {
  useLanguage();
  const bridge = pageBridge();
  const shell = currentShell();
  const view = useWorkspaceStore();
  const store = view.store;
  const controller = useCloudController(store, {
    deviceHint,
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
  const [undoState, setUndoState] = useState({ canUndo: false, canRedo: false });
  const [channel, setChannel] = useState<string | undefined>(undefined);
  const board = useRef<BoardSideHandle | null>(null);
  const busyText = busy.text;
  const settling = busy.settling;

  const latest = useRef({ busy, mediaOps, dialog, controller, updateLocked: updateInstall.locked });
  latest.current = { busy, mediaOps, dialog, controller, updateLocked: updateInstall.locked };

  const openDialog = useCallback<OpenDialog>((kind: DialogKind, options = {}) => setDialog({ ...options, kind }), []);
  const closeDialog = useCallback(() => setDialog(null), []);

  const setBusyLabel = useCallback((text: string, options: BusyOptions = {}) => {
    setBusy(text === '' ? { text: '', settling: false, canvasOperation: false } : { text, settling: options.settling === true, canvasOperation: options.canvasOperation === true });
  }, []);

  // Store hooks: closing waits for media work and the update install; a shortened edit shows its banner.
  useEffect(() => {
    store.canClose = () => {
      const now = latest.current;
      if (now.updateLocked) return false;
      if ((now.busy.text !== '' && !now.busy.canvasOperation) || now.mediaOps > 0) {
        notify(translate('素材操作尚未完成，请稍后关闭窗口。'), true);
        return false;
      }
      return true;
    };
    store.onContentFitted = () => setContentFitted(true);
    return () => {
      store.canClose = () => true;
      store.onContentFitted = undefined;
    };
  }, [store, notify]);

  // Media cached for another account are dropped when the account changes.
  const accountId = controller.session?.accountId ?? null;
  useEffect(() => {
    purgeAccountImages(accountId);
  }, [accountId]);

  // Signed out: back to the gate once the controller has finished checking (it is checking from its
  // first render). An account dialog closes with the account.
  const checked = cstate.activity !== 'checking';
  useEffect(() => {
    if (checked && !cstate.signedIn) onSignedOut();
  }, [checked, cstate.signedIn, onSignedOut]);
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

  // The window's presentation follows immersive mode and the theme.
  useEffect(() => {
    if (!shell) return;
    const theme = preferences.theme;
    bridge
      .raw('set_mac_window_presentation', { immersive, dark: theme === 'system' ? null : theme === 'dark' })
      .catch((error: unknown) => console.error(error));
  }, [bridge, shell, immersive, preferences.theme]);

  // The test badge of the sidebar.
  useEffect(() => {
    if (!shell) return;
    bridge.raw('desktop_channel').then(
      (reply) => setChannel(typeof reply === 'string' ? reply : undefined),
      () => undefined,
    );
  }, [bridge, shell]);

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
    [store, setBusyLabel, routedChange, notify],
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
    // would be opened (downloaded again) over the canvas the workspace has open.
    busy: !idle || view.workspace === null,
    open: (id) => controller.openCanvas(id),
  });

  // The collector follows the preference and the active canvas's name; off when the view goes. Its
  // window loads a page of its own: not before the main view has shown its first board.
  const canvasName = activeCanvas?.name ?? '';
  const startedUp = usePaintedOnce(idle && view.workspace !== null);
  useEffect(() => {
    if (!shell || !startedUp) return;
    bridge
      .raw('desktop_collector', { enabled: preferences.floatingCollector, canvasName })
      .catch((error: unknown) => notifyError(error));
  }, [bridge, shell, startedUp, preferences.floatingCollector, canvasName, notifyError]);
  useEffect(() => {
    if (!shell) return undefined;
    return () => {
      bridge.raw('desktop_collector', { enabled: false, canvasName: '' }).catch((error: unknown) => console.error(error));
    };
  }, [bridge, shell]);

  // Collector events: its menu's actions and its drops, one drop at a time.
  const drops = useMemo(
    () =>
      new CollectorDrops({
        sendStatus: async (status) => {
          await shell?.emitTo?.('collector', 'collector-status', status);
        },
        importDrop: async (payload) => {
          setMediaOps((n) => n + 1);
          try {
            await collectorDropImport(
              {
                // Ready: a document, no switch, no other media work, no update install, and (outside
                // the read-only local workspace, refused on its own) the board of the canvas on screen.
                ready: () => {
                  const state = store.getState();
                  const boardShown = state.scopeKey === 'local' || board.current !== null;
                  return state.workspace !== null && !state.switching && boardShown && latest.current.mediaOps === 0 && !latest.current.updateLocked;
                },
                localScope: () => store.getState().scopeKey === 'local',
                scopeKey: () => store.getState().scopeKey,
                workspace: () => store.current,
                importFiles: (paths) => bridge.runGuarded(() => bridge.callNative<ImportedAsset[]>('import_files', { paths })),
                importBytes: (bytes, name) => bridge.runGuarded(() => bridge.callNative<ImportedAsset>('import_bytes', bytes, { headers: { 'x-name': encodeURIComponent(name) } })),
                importRemoteImage: (url) => bridge.runGuarded(() => bridge.callNative<ImportedAsset>('import_remote_image', { url })),
                // The board adds them as one undo step that selects them, as a drop on it would.
                // Should the board have left the screen meanwhile, they are still added, without a step.
                addItems: (canvasId, items) => {
                  const side = board.current;
                  if (side) return side.addItems(items, canvasId);
                  if (!store.current?.projects.some((canvas) => canvas.id === canvasId)) return false;
                  routedChange((workspace) => ({
                    ...workspace,
                    projects: workspace.projects.map((canvas) => (canvas.id === canvasId ? { ...canvas, items: [...canvas.items, ...items] } : canvas)),
                  }));
                  return true;
                },
                flush: () => store.flush(),
                boardSize,
              },
              payload,
            );
          } finally {
            setMediaOps((n) => Math.max(0, n - 1));
          }
        },
        notifyError: (error) => notifyError(error),
      }),
    [shell, bridge, store, routedChange, notifyError],
  );
  useEffect(() => {
    if (!shell) return undefined;
    const stops = [
      shell.listen<string>(SHELL_EVENTS.collectorAction, (event) => {
        if (event.payload === 'hide') updatePreferences({ floatingCollector: false });
        else if (event.payload === 'settings' && latest.current.dialog === null) openDialog('settings');
      }),
      shell.listen('collector-drop', (event) => {
        void drops.handle(event.payload);
      }),
    ];
    for (const stop of stops) stop.catch((error: unknown) => notifyError(error));
    return () => {
      for (const stop of stops) void stop.then((unlisten) => unlisten(), () => undefined);
    };
  }, [shell, drops, updatePreferences, openDialog, notifyError]);

  // Deep links to cloud canvases.
  usePendingLink({
    take: async () => {
      if (!shell) return null;
      const reply = await bridge.raw('desktop_take_open_canvas');
      return typeof reply === 'string' ? reply : null;
    },
    subscribe: (onArrival) => {
      if (!shell) return () => undefined;
      const stop = shell.listen(SHELL_EVENTS.openCanvas, () => onArrival());
      stop.catch((error: unknown) => notifyError(error));
      return () => void stop.then((unlisten) => unlisten(), () => undefined);
    },
    rows: cstate.canvases,
    idle,
    signedIn: cstate.signedIn,
    open: (id) => controller.openCanvas(id),
    onGiveUp: (signedIn) => {
      if (signedIn) notify(translate('没有在当前账号中找到这张云画布。'), true);
      else {
        notify(translate('请先登录账号，再打开这张云画布。'), true);
        openDialog('account');
      }
    },
    onError: (error) => notifyError(error),
  });

  // Immersive mode and the pinned window.
  const toggleImmersive = useCallback(() => {
    setImmersive((on) => !on);
    board.current?.clearSelection();
    setTitleMenuOpen(false);
    setSearchText('');
    window.getSelection()?.removeAllRanges();
  }, []);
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

  // Canvases an older version kept on this device: viewing, converting, exporting and deleting
  // them, and the one-time prompt that offers them for conversion.
  const [legacyOperation, setLegacyOperation] = useState(false);
  const slots: Slots | undefined = cstate.quota ? remainingSlots(cstate.quota) : undefined;
  const legacyMessage = useCallback((error: unknown) => legacyReason(error, (e) => failureMessageOf(e, deviceHint)), [deviceHint]);
  const cloudRowIds = () => orderedRows(latest.current.controller.state.canvases, 'cloud', latest.current.controller.session?.accountId ?? null).map((row) => row.id);
  const legacy = useLegacyActions({
    controller,
    slots,
    openCloudRow: () => latest.current.controller.state.canvases.find((row) => row.active && row.kind === 'cloud')?.id ?? null,
    cloudRows: cloudRowIds,
    setCanvasOperation: setLegacyOperation,
    clearSelection: () => board.current?.clearSelection(),
    closeDialog,
    notify,
    reason: legacyMessage,
  });
  const migration = useMigrationPrompt({
    accountId: cstate.signedIn ? accountId : null,
    rows: controller.legacyKnown ? controller.legacyCanvases : null,
    onboardingReady: controller.onboardingReady,
    idle: !controllerBusy,
    quotaKnown: cstate.quota !== null,
  });
  const legacyCanvas = legacy.view && localScope ? view.workspace?.projects.find((canvas) => canvas.id === legacy.view?.id) : undefined;
  const legacyBusy = controllerBusy || view.switching || legacyOperation;

  const nowMs = Date.now();
  const matches = storeMatchesSession({ signingOut, scopeKey: view.scopeKey, session: controller.session, nowMs });
  const screen = canvasAreaScreen({
    loadError: view.loadError !== '',
    signedIn: cstate.signedIn,
    viewingLegacy: legacyCanvas !== undefined,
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

  const toggleSidebar = () => updatePreferences({ sidebarCollapsed: !preferences.sidebarCollapsed });
  const openSettings = (page?: SettingsPage) => openDialog('settings', page ? { page } : {});
  const shared: SharedCanvas[] = cstate.collaborations ?? [];
  const loadedIds = new Set(view.workspace?.projects.map((canvas) => canvas.id) ?? []);

  const sidebar = !immersive && !preferences.sidebarCollapsed && (
    <CanvasSidebar
      rows={cstate.canvases}
      accountId={accountId}
      shared={shared}
      channel={channel}
      busyText={busyText}
      controllerBusy={controllerBusy}
      online={cstate.online}
      switching={view.switching}
      hasSession={controller.session !== null}
      signingOut={signingOut}
      account={cstate.signedIn ? { email: cstate.quota?.accountEmail ?? null, name: cstate.profile?.profile?.name ?? null } : null}
      status={cstate.currentCanvas?.status ?? null}
      loadedCanvasIds={loadedIds}
      onNewCanvas={() => openDialog('new')}
      onOpenRow={(row) => void openRow(host, row.id)}
      onRenameRow={(row) => {
        void prepareRename(host, row.id).then((ok) => {
          if (ok) openDialog('rename', { canvasId: row.id });
        });
      }}
      onShareRow={(row) => openDialog('share', { row, accountId })}
      onDeleteRow={(row) => openDialog('deleteCanvas', { row, accountId })}
      onOpenShared={(canvas) => openSharedCanvas(canvas.token, notify)}
      onLeaveShared={(canvas) => openDialog('leaveCollaboration', { shared: canvas })}
      onImport={() => {
        // The imported canvas (new ids) is the one uploaded once it joined the account workspace.
        let importedId: string | null = null;
        void importCanvasFlow({
          notify,
          notifyError,
          setBusy: setBusyLabel,
          blockedReason: () => blockedReason,
          addLocalCanvas: (make) =>
            controller.addLocalCanvas(async () => {
              const canvas = await make();
              importedId = canvas?.id ?? null;
              return canvas;
            }),
          uploadActive: async () => {
            if (importedId) await controller.upload(importedId, 'account', true);
          },
          clearSelection: () => board.current?.clearSelection(),
        });
      }}
      onHelp={() => openDialog('help')}
      onAccount={() => openDialog('account')}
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
      area = legacyCanvas ? (
        <LegacyViewer
          canvas={legacyCanvas}
          busy={legacyBusy}
          online={cstate.online}
          hasCloudCopy={controller.legacyCanvases.some((row) => row.id === LEGACY_ROW_PREFIX + legacyCanvas.id && row.hasCloudCopy === true)}
          slots={slots}
          limitMessage={failureMessageOf(codedFailure('Cloud canvas limit reached', 'live_canvas_limit'))}
          onBack={() => void legacy.back()}
          onConvert={() => void legacy.convertViewed()}
          onExport={() => void legacy.exportViewed()}
          onDelete={() => openDialog('deleteLegacy', { canvasId: legacyCanvas.id })}
          notify={(message, error) => notify(message, error)}
          assetUrl={(assetId) => bridge.assetUrl(assetId)}
          mediaScope={view.scopeKey}
          grid={preferences.grid}
          imageNames={preferences.imageNames}
        />
      ) : null;
      break;
    case 'preparing':
      area = <PreparingCanvas failed={controller.welcome === 'failed'} onRetry={controller.retryWelcome} />;
      break;
    case 'opening':
      area = <BusyPlaceholder text={translate(OPENING_TEXT)} />;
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
      const items = activeCanvas?.items ?? [];
      area = (
        <div className="full-layout">
          {sidebar}
          <div className="main-area" inert={inert} aria-busy={inert || undefined}>
            {!immersive && (
              <>
                <TopBar
                  sidebarCollapsed={preferences.sidebarCollapsed}
                  onToggleSidebar={toggleSidebar}
                  title={
                    activeCanvas && {
                      name: activeCanvas.name,
                      cloud: cloudCanvasOpen,
                      live: controller.isLiveCanvas(activeCanvas.id),
                      open: titleMenuOpen,
                      onOpenChange: setTitleMenuOpen,
                      onRename: () => openDialog('rename', { canvasId: activeCanvas.id }),
                      onExport: () =>
                        void exportCanvasFlow({
                          notify,
                          notifyError,
                          setBusy: setBusyLabel,
                          flush: () => store.flush(),
                          canvas: () => activeCanvasOf(store.current),
                          closeMenu: () => setTitleMenuOpen(false),
                        }),
                      onDelete: () => openDialog('deleteProject', { canvasId: activeCanvas.id }),
                    }
                  }
                  status={view.status}
                  error={view.saveError}
                  onSave={() => void view.flush().catch((error: unknown) => notifyError(error))}
                  busyText={busyText}
                  onAddMedia={() => openDialog('import')}
                  dark={dark}
                  onTheme={(theme) => updatePreferences({ theme })}
                  onSettings={() => openSettings()}
                  floatingCollector={preferences.floatingCollector}
                  onFloatingCollector={() => updatePreferences({ floatingCollector: !preferences.floatingCollector })}
                  {...windowModes}
                />
                <CanvasTopTools
                  search={searchText}
                  onSearchChange={setSearchText}
                  items={items}
                  onPick={(item: CanvasItem) => {
                    board.current?.select([item.id]);
                    setFocusItem(item.id);
                    setSearchText('');
                  }}
                  canUndo={undoState.canUndo}
                  canRedo={undoState.canRedo}
                  onUndo={() => board.current?.undo(false)}
                  onRedo={() => board.current?.undo(true)}
                  share={
                    controller.session && cloudCanvasOpen && activeRow
                      ? { disabled: controllerBusy || !cstate.online, onShare: () => openDialog('share', { row: activeRow, accountId }) }
                      : null
                  }
                />
              </>
            )}
            <div className="board-area">
              <BoardSide
                key={`${view.generation}:${activeCanvas?.id ?? ''}`}
                handle={board}
                workspace={view.workspace}
                change={routedChange}
                generation={view.generation}
                bridge={bridge}
                notify={(message, kind) => notify(message, kind === 'error')}
                busy={(text) => {
                  if (text === null) {
                    setMediaOps((n) => Math.max(0, n - 1));
                    setBusyLabel('');
                  } else {
                    setMediaOps((n) => n + 1);
                    setBusyLabel(text);
                  }
                }}
                pen={preferences.pen}
                onPenChange={(pen) => updatePreferences({ pen })}
                snapping={preferences.snapping}
                onSnappingChange={(snapping) => updatePreferences({ snapping })}
                grid={preferences.grid}
                imageNames={preferences.imageNames}
                mediaScope={view.scopeKey}
                immersiveShortcut={preferences.immersiveShortcut}
                immersive={immersive}
                onToggleImmersive={() => {
                  if (!view.switching && !localScope && dialog === null) toggleImmersive();
                }}
                blocked={view.switching || localScope}
                readOnly={localScope}
                onSave={view.flush}
                onRefreshPreview={(canvasId, item) => refresher.refresh(canvasId, item)}
                onItemsAdded={(added) => refresher.registerFreshLinks(added)}
                live={controller.liveEnabled}
                openExternal={openExternal}
                assetUrl={(assetId) => bridge.assetUrl(assetId)}
                focusItemId={focusItem}
                onUndoState={setUndoState}
                onWindowDrag={() => {
                  shell?.window?.startDragging?.().catch((error: unknown) => notifyError(error));
                }}
                onGestureConflict={() => notify(translate('所选卡片已在另一端更改，请重新拖动。'), true)}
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
                  setBusyLabel(translate('正在上传画布…'), { settling: true });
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
    legacy,
    legacyBusy,
    legacyMessage,
    migration,
    slots,
    online: cstate.online,
    switching: view.switching,
  };
  return (
    <div className={`main-view${immersive ? ' immersive' : ''}`} data-screen={screen}>
      {area}
      {!settling && (busyText !== '' || (view.switching && dialog === null)) && screen === 'full' && (
        <div className="busy-indicator" role="status">
          <span className="spinner" aria-hidden="true" />
          <span>{busyText !== '' ? busyText : translate(OPENING_TEXT)}</span>
        </div>
      )}
      <Toast view={toast} />
      {dialogLayerShown && dialog && (
        <div className="dialog-layer" inert={view.switching && !dialogUsableWhileSwitching(dialog.kind)}>
          <DialogHost {...dialogContext} />
        </div>
      )}
      {cstate.signedIn && migration.rows && (
        <MigrationPrompt
          rows={migration.rows}
          slots={slots ?? 'unlimited'}
          email={cstate.quota?.accountEmail ?? ''}
          convert={(row) => legacy.convert(row)}
          reason={legacyMessage}
          onClose={migration.close}
        />
      )}
    </div>
  );
}

interface DialogContext {
  /** The store holds the account workspace. */
  accountScope: () => boolean;
  closeTitleMenu: () => void;
  dialog: DialogState;
  close: () => void;
  openDialog: OpenDialog;
  host: ActionHost;
  controller: CloudController;
  busyText: string;
  blockedReason: string | null;
  preferencesView: PreferencesView;
  updateCheck: ReturnType<typeof useUpdateCheck>;
  updateInstall: ReturnType<typeof useUpdateInstall>;
  startInstall: () => void;
  board: { current: BoardSideHandle | null };
  notify: (message: string, error?: boolean, detail?: string) => void;
  legacy: LegacyActions;
  /** The controller is busy, the store switches or a legacy action runs. */
  legacyBusy: boolean;
  legacyMessage: (error: unknown) => string;
  migration: MigrationPromptState;
  slots: Slots | undefined;
  online: boolean;
  switching: boolean;
}

/** The open dialog, by kind; a kind whose dialog is not built yet shows nothing. */
function DialogHost(context: DialogContext) {
  const { dialog, close, host, controller, busyText } = context;
  const workspace = host.workspace();
  switch (dialog.kind) {
    case 'new':
    case 'rename': {
      const canvasId = typeof dialog.canvasId === 'string' ? dialog.canvasId : undefined;
      const canvas = workspace?.projects.find((c) => c.id === canvasId);
      if (dialog.kind === 'rename' && !canvas) return null;
      return (
        <CanvasNameDialog
          kind={dialog.kind}
          initialName={dialog.kind === 'rename' ? (canvas?.name ?? '') : ''}
          busyText={busyText}
          blockedReason={dialog.kind === 'new' ? context.blockedReason : null}
          onSubmit={(name) => {
            if (dialog.kind === 'rename') {
              if (canvasId && renameCanvas(host, canvasId, name)) close();
            } else {
              void createNamedCanvas(host, name).then((closes) => {
                if (closes) close();
              });
            }
          }}
          onClose={close}
        />
      );
    }
    case 'deleteProject': {
      const canvas = workspace?.projects.find((c) => c.id === dialog.canvasId);
      if (!canvas) return null;
      return (
        <DeleteConfirmDialog
          message={deleteProjectMessage(canvas.name)}
          confirmDisabled={busyText !== ''}
          onConfirm={() => {
            void deleteProject(host, canvas.id).then((closes) => {
              if (closes) close();
            });
          }}
          onClose={close}
        />
      );
    }
    case 'deleteCanvas': {
      const row = dialog.row as CanvasRow;
      const openedBy = (dialog.accountId as string | null) ?? null;
      return (
        <DeleteConfirmDialog
          message={deleteCanvasMessage(row.title)}
          cancelDisabled={busyText !== ''}
          confirmDisabled={busyText !== '' || controller.state.activity !== null}
          onConfirm={() => {
            const exists = controller.state.canvases.some((r) => r.id === row.id);
            void deleteCloudRow(host, row.id, openedBy, exists).then((closes) => {
              if (closes) close();
            });
          }}
          onClose={close}
        />
      );
    }
    case 'help':
      return (
        <HelpDialog
          immersiveShortcut={context.preferencesView.preferences.immersiveShortcut}
          onCollectClipboard={() => {
            close();
            context.board.current?.paste();
          }}
          onFeedback={() => context.openDialog('feedback')}
          onClose={close}
        />
      );
    case 'deleteLegacy': {
      const canvas = workspace?.projects.find((c) => c.id === dialog.canvasId);
      if (!canvas) return null;
      return (
        <DeleteLegacyDialog
          name={canvas.name}
          busy={controller.state.activity !== null}
          onCancel={close}
          onConfirm={() => void context.legacy.deleteViewed()}
        />
      );
    }
    case 'import':
      return (
        <AddMediaDialog
          busy={busyText !== ''}
          onImport={(files) => {
            close();
            context.board.current?.importFiles(files);
          }}
          onAddLink={() => {
            close();
            context.board.current?.addLink();
          }}
          onAddNote={() => {
            close();
            context.board.current?.addNote();
          }}
          onClose={close}
        />
      );
    case 'settings': {
      const { preferences, updatePreferences } = context.preferencesView;
      return (
        <SettingsDialog
          preferences={preferences}
          onPreferences={updatePreferences}
          updateState={context.updateCheck.state}
          onCheckUpdate={() => context.updateCheck.check()}
          onShowUpdate={() => {
            context.updateInstall.reset();
            context.openDialog('update');
          }}
          onUpdateError={(message) => context.notify(message, true)}
          onFeedback={() => context.openDialog('feedback')}
          onManageDevices={
            controller.state.signedIn
              ? () => void openDevicesPage(preferences.language).catch(() => context.notify(translate(DEVICES_PAGE_FAILURE), true))
              : undefined
          }
          canvases={
            controller.state.signedIn ? (
              <CanvasManager
                signedIn
                online={context.online}
                busy={busyText !== '' || context.switching || controller.state.activity !== null}
                rows={controller.state.canvases.filter((row) => row.kind === 'cloud').map(managerRow)}
                quota={controller.state.quota}
                actions={managerActions({
                  host,
                  controller,
                  rows: () => controller.state.canvases,
                  accountScope: context.accountScope,
                  exportPackage: (canvas) => exportPackage(canvas),
                  closeSettings: () => {
                    context.closeTitleMenu();
                    close();
                  },
                  ...(controller.session ? { share: (row) => context.openDialog('share', { row: controller.state.canvases.find((each) => each.id === row.id), accountId: controller.session?.accountId ?? null }) } : {}),
                })}
              />
            ) : undefined
          }
          collaborations={
            controller.state.signedIn ? (
              <CollaborationList
                rows={controller.state.collaborations ?? []}
                busy={!context.online}
                open={(row) => openSharedCanvas(row.token, context.notify)}
                leave={(row) => context.openDialog('leaveCollaboration', { shared: row })}
              />
            ) : undefined
          }
          legacy={
            controller.legacyCanvases.length > 0 || dialog.page === 'legacy' ? (
              <LegacyCanvasList
                rows={controller.legacyCanvases}
                busy={controller.state.activity !== null || context.switching}
                online={context.online}
                slots={context.slots}
                reason={context.legacyMessage}
                view={(row) => void context.legacy.show(row)}
                convert={() => context.migration.open(controller.legacyCanvases)}
                export={(row) => context.legacy.exportOne(row)}
                delete={(row) => context.legacy.remove(row)}
              />
            ) : undefined
          }
          initialPage={typeof dialog.page === 'string' ? (dialog.page as SettingsPage) : undefined}
          onClose={close}
        />
      );
    }
    case 'account': {
      const { preferences, updatePreferences } = context.preferencesView;
      return (
        <AccountDialog
          preferences={preferences}
          onPreferences={updatePreferences}
          state={controller.state}
          actions={controller}
          onSettings={(page) => context.openDialog('settings', page ? { page } : {})}
          onClose={close}
        />
      );
    }
    case 'feedback':
      return <FeedbackDialog onClose={close} />;
    case 'share': {
      // Only for a server canvas, and only while the account that opened the dialog is signed in.
      const row = dialog.row as CanvasRow | undefined;
      const openedBy = (dialog.accountId as string | null) ?? null;
      if (!row || row.kind !== 'cloud' || openedBy === null || controller.session?.accountId !== openedBy) return null;
      return <ShareDialog canvasName={row.title} load={(body) => controller.sharing(row.id, body)} onClose={close} />;
    }
    case 'leaveCollaboration': {
      const token = (dialog.shared as SharedCanvas).token;
      const collaboration = controller.state.collaborations?.find((row) => row.token === token);
      if (!collaboration) return null;
      return (
        <LeaveCollaborationDialog
          collaboration={collaboration}
          leave={(leaving) => controller.leaveCollaboration(leaving)}
          onClose={close}
          notify={context.notify}
        />
      );
    }
    case 'update': {
      const state = context.updateCheck.state;
      if (state.status !== 'available') return null;
      return (
        <UpdateDialog
          release={state.release}
          state={context.updateInstall.state}
          onInstall={context.startInstall}
          onClose={() => {
            if (!context.updateInstall.locked) close();
          }}
        />
      );
    }
    default:
      return null;
  }
}
