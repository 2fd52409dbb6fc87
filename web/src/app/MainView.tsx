// The main window once signed in: owns the workspace store and the cloud controller, decides what
// the canvas area shows, hosts the board, the sidebar and top bar, every dialog, the toast and the
// banners, and answers the shell's events (deep links, quit and close, the collector).
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { purgeAccountImages } from '../board/imageCache';
import { currentShell, SHELL_EVENTS } from '../bridge/flag';
import { pageBridge } from '../bridge/nativeBridge';
import { useCloudController } from '../controller/useCloudController';
import type { CloudController } from '../controller/types';
import { displayableText } from '../i18n/errorNotice';
import { translate } from '../i18n/translate';
import { useLanguage } from '../i18n/useLanguage';
import type { Workspace } from '../model/document';
import type { PreferencesView } from '../preferences/usePreferences';
import { shortcutLabel } from '../preferences/shortcuts';
import { BoardSide } from '../tools/BoardSide';
import { LinkPreviewRefresher } from '../tools/linkPreview';
import { fetchLinkPreview } from '../tools/linkPreview';
import { TechnicalDetail } from '../ui/TechnicalDetail';
import type { EditOrigin } from '../workspace/store';
import { useWorkspaceStore, type WorkspaceView } from '../workspace/useWorkspaceStore';
import { BusyPlaceholder } from './AccountGate';
import { CollectorDrops } from './collectorDrops';
import { dialogUsableWhileSwitching, type DialogKind, type DialogState, type OpenDialog } from './dialogs';
import { FatalScreen } from './FatalScreen';
import { usePendingLink } from './pendingLink';
import { PreparingCanvas } from './PreparingCanvas';
import { canvasAreaScreen, storeMatchesSession } from './screens';
import { Toast, useToast, type ToastView } from './toast';
import { WindowModes } from './WindowModes';

export interface MainViewProps {
  /** Always set by the gate: the view lists and edits account canvases only. */
  cloudOnly: boolean;
  /** Called once the controller finished checking and no account is signed in. */
  onSignedOut: () => void;
  preferences: PreferencesView;
  /** This device's keyring hint for the credential help. */
  deviceHint?: string | null;
}

/** What the view's parts share: the store, the controller, the toast and the dialog opener. */
export interface MainViewContext {
  workspace: WorkspaceView;
  controller: CloudController;
  toast: ToastView;
  openDialog: OpenDialog;
  closeDialog: () => void;
  busyText: string;
  /** Runs `work` under a busy label; `settling` covers the canvas area meanwhile. */
  runBusy: <T>(text: string, work: () => Promise<T>, options?: { settling?: boolean; canvasOperation?: boolean }) => Promise<T>;
}

const OPENING_TEXT = '正在打开画布…';

function activeCanvasOf(workspace: Workspace | null) {
  return workspace?.projects.find((canvas) => canvas.id === workspace.activeProjectId);
}

function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

export function MainView({ onSignedOut, preferences: preferencesView, deviceHint = null }: MainViewProps) {
  useLanguage();
  const view = useWorkspaceStore();
  const store = view.store;
  const controller = useCloudController(store, { deviceHint });
  const toast = useToast();
  const { notify, notifyError } = toast;
  const { preferences, dark, updatePreferences } = preferencesView;
  const cstate = controller.state;
  const bridge = pageBridge();
  const shell = currentShell();

  const [immersive, setImmersive] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const [busyText, setBusyText] = useState('');
  const [settling, setSettling] = useState(false);
  const [mediaOps, setMediaOps] = useState(0);
  const [canvasOperation, setCanvasOperation] = useState(false);
  const [contentFitted, setContentFitted] = useState(false);
  const [searchText, setSearchText] = useState('');

  const latest = useRef({ busyText, mediaOps, canvasOperation, dialog, preferences });
  latest.current = { busyText, mediaOps, canvasOperation, dialog, preferences };

  const openDialog = useCallback<OpenDialog>((kind: DialogKind, options = {}) => setDialog({ ...options, kind }), []);
  const closeDialog = useCallback(() => setDialog(null), []);

  const runBusy = useCallback(
    async <T,>(text: string, work: () => Promise<T>, options: { settling?: boolean; canvasOperation?: boolean } = {}): Promise<T> => {
      setBusyText(translate(text));
      if (options.settling) setSettling(true);
      if (options.canvasOperation) setCanvasOperation(true);
      try {
        return await work();
      } finally {
        setBusyText('');
        setSettling(false);
        setCanvasOperation(false);
      }
    },
    [],
  );

  // Store hooks: closing waits for media work; a shortened edit shows its banner.
  useEffect(() => {
    store.canClose = () => {
      const now = latest.current;
      if ((now.busyText !== '' && !now.canvasOperation) || now.mediaOps > 0) {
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

  // Media cached for another account is dropped when the account changes.
  const accountId = controller.session?.accountId ?? null;
  useEffect(() => {
    purgeAccountImages(accountId);
  }, [accountId]);

  // Signed out: back to the gate. An account dialog closes with the account.
  const checking = cstate.activity === 'checking';
  useEffect(() => {
    if (!checking && !cstate.signedIn) onSignedOut();
  }, [checking, cstate.signedIn, onSignedOut]);
  useEffect(() => {
    if (!cstate.signedIn) setDialog((open) => (open?.kind === 'account' ? null : open));
  }, [cstate.signedIn]);

  // A new generation (another workspace or session) starts the canvas views afresh.
  const seenGeneration = useRef(view.generation);
  useEffect(() => {
    if (seenGeneration.current === view.generation) return;
    seenGeneration.current = view.generation;
    setSearchText('');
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

  // Edits: dropped while the local workspace (read-only legacy canvases) is shown.
  const localScope = view.scopeKey === 'local';
  const routedChange = useCallback(
    (edit: (workspace: Workspace) => Workspace, origin: EditOrigin = 'local') => {
      if (store.getState().scopeKey === 'local') return;
      store.change(edit, origin);
    },
    [store],
  );

  // Link previews of links added here.
  const refresher = useMemo(
    () => new LinkPreviewRefresher({ fetchPreview: (address) => fetchLinkPreview(bridge, address), change: (edit) => routedChange(edit) }),
    [bridge, routedChange],
  );
  useEffect(() => {
    refresher.update(view.workspace, view.switching || localScope);
  }, [refresher, view.workspace, view.switching, localScope]);

  const activeCanvas = activeCanvasOf(view.workspace);
  const activeRow = cstate.canvases.find((row) => row.active);
  const cloudCanvasOpen = activeRow?.kind === 'cloud';
  const unuploadedOpen = activeRow?.kind === 'local';
  const idle = cstate.activity === null && !view.switching && busyText === '';

  // The collector follows the preference and the active canvas's name; off when the view goes.
  const canvasName = activeCanvas?.name ?? '';
  useEffect(() => {
    if (!shell) return;
    bridge
      .raw('desktop_collector', { enabled: preferences.floatingCollector, canvasName })
      .catch((error: unknown) => notifyError(error));
  }, [bridge, shell, preferences.floatingCollector, canvasName, notifyError]);
  useEffect(() => {
    if (!shell) return undefined;
    return () => {
      bridge.raw('desktop_collector', { enabled: false, canvasName: '' }).catch((error: unknown) => console.error(error));
    };
  }, [bridge, shell]);

  // Collector events: its menu's actions and its drops, one drop at a time.
  const importDrop = useRef<(payload: unknown) => Promise<void>>(async () => {
    throw new Error(translate('请等待画布准备就绪后再拖入素材。'));
  });
  const drops = useMemo(
    () =>
      new CollectorDrops({
        sendStatus: async (status) => {
          await shell?.emitTo?.('collector', 'collector-status', status);
        },
        importDrop: (payload) => importDrop.current(payload),
        notifyError: (error) => notifyError(error),
      }),
    [shell, notifyError],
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

  // Dragging the empty board in immersive mode moves the window.
  const onImmersivePointerDown = useCallback(
    (event: React.PointerEvent) => {
      if (!immersive || event.button !== 0) return;
      const target = event.target as Element;
      if (!target.classList?.contains('board-canvas') && !target.closest?.('.board-background')) return;
      if (target.closest?.('.board-item')) return;
      shell?.window?.startDragging?.().catch((error: unknown) => notifyError(error));
    },
    [immersive, shell, notifyError],
  );

  const nowMs = Date.now();
  const matches = storeMatchesSession({
    signingOut: cstate.activity === 'signing_out',
    scopeKey: view.scopeKey,
    session: controller.session,
    nowMs,
  });
  const screen = canvasAreaScreen({
    loadError: view.loadError !== '',
    signedIn: cstate.signedIn,
    viewingLegacy: false,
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

  const context: MainViewContext = { workspace: view, controller, toast, openDialog, closeDialog, busyText, runBusy };

  const windowModes = (
    <WindowModes
      immersive={immersive}
      pinned={pinned}
      shortcut={shortcutLabel(preferences.immersiveShortcut)}
      onToggleImmersive={toggleImmersive}
      onTogglePin={() => void togglePin()}
    />
  );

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
      area = null;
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
          <div className="top-bar top-bar-reduced">
            <button type="button" className="icon-button" aria-label={translate('设置')} title={translate('设置')} onClick={() => openDialog('settings')}>
              ⚙
            </button>
          </div>
        </div>
      );
      break;
    case 'full': {
      const inert = view.switching || settling;
      area = (
        <div className="full-layout">
          <div className="main-area" inert={inert} aria-busy={inert || undefined}>
            {!immersive && (
              <header className="top-bar">
                <div className="top-bar-title">{activeCanvas?.name}</div>
                <div className="top-bar-actions">{windowModes}</div>
              </header>
            )}
            <div className="board-area" onPointerDownCapture={onImmersivePointerDown}>
              <BoardSide
                key={`${view.generation}:${activeCanvas?.id ?? ''}`}
                workspace={view.workspace}
                change={routedChange}
                generation={view.generation}
                bridge={bridge}
                notify={(message, kind) => notify(message, kind === 'error')}
                busy={(text) => {
                  if (text === null) {
                    setMediaOps((n) => Math.max(0, n - 1));
                    setBusyText('');
                  } else {
                    setMediaOps((n) => n + 1);
                    setBusyText(text);
                  }
                }}
                pen={preferences.pen}
                onPenChange={(pen) => updatePreferences({ pen })}
                snapping={preferences.snapping}
                onSnappingChange={(snapping) => updatePreferences({ snapping })}
                immersiveShortcut={preferences.immersiveShortcut}
                immersive={immersive}
                onToggleImmersive={toggleImmersive}
                blocked={view.switching || localScope}
                readOnly={localScope}
                onSave={view.flush}
                onRefreshPreview={(canvasId, item) => refresher.refresh(canvasId, item)}
                onItemsAdded={(items) => refresher.registerFreshLinks(items)}
                live={controller.liveEnabled}
                openExternal={openExternal}
                assetUrl={(assetId) => bridge.assetUrl(assetId)}
              />
              {immersive && <div className="floating-window-modes">{windowModes}</div>}
            </div>
            <Banners context={context} immersive={immersive} contentFitted={contentFitted} onCloseFitted={() => setContentFitted(false)} settling={settling} unuploadedOpen={unuploadedOpen && !settling} activeCanvasId={activeCanvas?.id} />
          </div>
        </div>
      );
      break;
    }
  }

  const dialogLayerShown = !(view.switching && !matches) && cstate.signedIn;
  return (
    <div className={`main-view${immersive ? ' immersive' : ''}`} data-theme-dark={dark || undefined} data-screen={screen}>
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
          <DialogHost dialog={dialog} context={context} searchText={searchText} />
        </div>
      )}
    </div>
  );
}

interface BannersProps {
  context: MainViewContext;
  immersive: boolean;
  contentFitted: boolean;
  onCloseFitted: () => void;
  settling: boolean;
  unuploadedOpen: boolean;
  activeCanvasId: string | undefined;
}

function Banners({ context, contentFitted, onCloseFitted, settling, unuploadedOpen, activeCanvasId }: BannersProps) {
  const { workspace: view, controller, toast, busyText, runBusy } = context;
  const busy = controller.state.activity !== null;
  return (
    <div className="banners">
      {contentFitted && (
        <div className="banner banner-warning" role="status">
          <span>{translate('部分内容超出保存限制，已缩短文字或将长网址转为笔记，请检查内容。')}</span>
          <button type="button" className="banner-close" onClick={onCloseFitted}>
            {translate('关闭')}
          </button>
        </div>
      )}
      {view.recovered && !contentFitted && (
        <div className="banner" role="status">
          <span>{translate('已恢复上次可用的画布状态。')}</span>
          <button type="button" className="banner-close" aria-label={translate('关闭恢复提示')} onClick={view.dismissRecovery}>
            ×
          </button>
        </div>
      )}
      {unuploadedOpen && activeCanvasId && (
        <div className="banner banner-warning" role="status">
          <span>{translate('这张画布还没有保存到云端。')}</span>
          <button
            type="button"
            disabled={busy || !controller.state.online || busyText !== ''}
            onClick={() => {
              void runBusy(
                '正在上传画布…',
                () => controller.upload(activeCanvasId, 'account', true),
                { settling: true },
              ).catch((error: unknown) => toast.notify(translate('云端保存未完成，待上传内容已保留。请重试。'), true, errorText(error)));
            }}
          >
            {translate('重试上传')}
          </button>
        </div>
      )}
      {settling && (
        <div className="settling-cover" role="status">
          <span className="spinner" aria-hidden="true" />
          <span>{busyText}</span>
        </div>
      )}
      {view.saveError !== '' && (
        <div className="banner banner-error" role="alert">
          <span>
            {translate('保存失败，请保持窗口打开并重试。')}
            {displayableText(view.saveError) !== '' && ` ${displayableText(view.saveError)}`}
          </span>
          {displayableText(view.saveError) === '' && <TechnicalDetail detail={view.saveError} />}
        </div>
      )}
    </div>
  );
}

/** The open dialog, by kind; kinds whose dialog is not built here show nothing. */
function DialogHost({ dialog }: { dialog: DialogState; context: MainViewContext; searchText: string }) {
  switch (dialog.kind) {
    default:
      return null;
  }
}
