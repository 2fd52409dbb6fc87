// The canvas sidebar, the top bar, the tools row, the empty canvas area and the canvas dialogs
// around the real board side, over the real workspace store of a test host. A small stand-in of
// the cloud controller treats the canvases it lists as cloud canvases. Query: "empty" starts
// without listed canvases; "rows=N" seeds N canvases; "lang" picks the language.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { pageBridge } from '../../src/base/bridge/nativeBridge';
import type { CanvasRow } from '../../src/services/cloudController/types';
import { currentLanguage, setLanguage, type Language } from '../../src/base/i18n';
import { errorNotice } from '../../src/base/i18n/errorNotice';
import { createCanvas, createNote, type Canvas, type Workspace } from '../../src/base/model/document';
import '../../src/base/preferences/theme.css';
import {
  CanvasNameDialog,
  DeleteConfirmDialog,
  HelpDialog,
  deleteCanvasMessage,
  deleteProjectMessage,
  CanvasSidebar,
  CanvasTopTools,
  EmptyCanvases,
  TopBar,
  ReducedTopBar,
  WindowModes,
  createNamedCanvas,
  creationBlockedReason,
  deleteCloudRow,
  deleteProject,
  openRow,
  openWelcomeCanvas,
  prepareRename,
  renameCanvas,
  useAutoOpen,
  type ActionHost,
  type BusyOptions,
} from '../../src/features/sidebar';
import { EditedBoard } from './editedBoard';
import { DEFAULT_PEN, type Pen } from '../../src/board/editing/drawing';
import { useEditingPort, useUndoState } from '../../src/board/editing/editingPort';
import { importWelcomeImages, isPristineWelcome, newWelcomeCanvas } from '../../src/services/welcome';
import { useWorkspaceStore } from '../../src/services/workspace/useWorkspaceStore';
import '../../src/base/fonts/fonts.css';


type Dialog =
  | { kind: 'new' }
  | { kind: 'rename'; canvasId: string; name: string }
  | { kind: 'deleteProject'; canvasId: string; name: string }
  | { kind: 'deleteCanvas'; rowId: string; name: string; openedBy: string | null }
  | { kind: 'help' };

interface SidebarPageApi {
  ready: boolean;
  notices: { message: string; error: boolean; detail?: string }[];
  opened: string[];
  listed(): string[];
  workspace(): Workspace | null;
  activeIsPristineWelcome(): boolean;
  /** Drops earlier welcome canvases and makes one in the current language. */
  makeWelcome(): Promise<void>;
  setTheme(dark: boolean): void;
}

declare global {
  interface Window {
    __sidebar: SidebarPageApi;
    __kdSetLanguage?: (language: string) => void;
  }
}

const params = new URLSearchParams(location.search);
const lang = params.get('lang');
setLanguage((lang === 'en' || lang === 'zh-TW' ? lang : 'zh-CN') as Language);
window.__kdSetLanguage = (language) => setLanguage(language as Language);
const ACCOUNT = params.get('account') ?? 'acct-e2e';
const SEED = params.has('empty') ? 0 : Number(params.get('rows') ?? 6);
const SEED_NAMES = ['旅行灵感', '品牌配色', '周末菜谱', 'Moodboard 2026', '客厅改造', '读书笔记'];

const api: SidebarPageApi = {
  ready: false,
  notices: [],
  opened: [],
  listed: () => [],
  workspace: () => null,
  activeIsPristineWelcome: () => false,
  makeWelcome: async () => undefined,
  setTheme: () => undefined,
};
window.__sidebar = api;

function seeded(count: number): Canvas[] {
  return Array.from({ length: count }, (_, i) => {
    const canvas = { ...createCanvas(SEED_NAMES[i % SEED_NAMES.length] + (i >= SEED_NAMES.length ? ` ${i + 1}` : '')), id: `seed-${String(i + 1).padStart(4, '0')}` };
    const notes = i === 0 ? [createNote('Packing list', 'passport, charger, bread'), { ...createNote('Hotels', 'Kyoto and Osaka'), x: 420 }] : [];
    return { ...canvas, items: notes };
  });
}

function Page() {
  const view = useWorkspaceStore();
  const workspace = view.workspace;
  const [cloudIds, setCloudIds] = useState<string[] | null>(null);
  const [busyText, setBusyTextState] = useState('');
  const [settling, setSettling] = useState(false);
  const [dialog, setDialog] = useState<Dialog | null>(null);
  const [search, setSearch] = useState('');
  const [titleMenu, setTitleMenu] = useState(false);
  const [collapsed, setCollapsed] = useState(false);
  const [immersive, setImmersive] = useState(false);
  const [pinned, setPinned] = useState(false);
  const [dark, setDark] = useState(false);
  const [floating, setFloating] = useState(false);
  const [toast, setToast] = useState<{ message: string; error: boolean } | null>(null);
  const [pen, setPen] = useState<Pen>({ ...DEFAULT_PEN });
  const [snapping, setSnapping] = useState(true);
  const busyRef = useRef('');
  const editing = useEditingPort({
    workspace: () => view.current.current,
    change: (edit) => view.store.change(edit),
    live: false,
    generation: view.generation,
    activeCanvasId: workspace?.activeProjectId,
  });
  const undo = useUndoState(editing, workspace?.activeProjectId);
  const listedRef = useRef<string[]>([]);

  useEffect(() => {
    document.documentElement.dataset.theme = dark ? 'dark' : 'light';
  }, [dark]);

  // First start: the seeded canvases become the listed cloud canvases.
  useEffect(() => {
    if (!workspace || cloudIds !== null) return;
    const present = workspace.projects.filter((c) => c.id.startsWith('seed-') || c.id.startsWith('made-'));
    if (present.length === 0 && SEED > 0) {
      const canvases = seeded(SEED);
      view.change({ ...workspace, activeProjectId: workspace.activeProjectId, projects: [...workspace.projects, ...canvases] });
      setCloudIds(canvases.map((c) => c.id));
    } else {
      setCloudIds(present.map((c) => c.id));
    }
  }, [workspace, cloudIds, view]);

  const listed = useMemo(() => cloudIds ?? [], [cloudIds]);
  listedRef.current = listed;
  const active = workspace?.projects.find((c) => c.id === workspace.activeProjectId);
  const cloudOpen = !!active && listed.includes(active.id);

  const rows: CanvasRow[] = useMemo(
    () =>
      listed.flatMap((id) => {
        const canvas = workspace?.projects.find((c) => c.id === id);
        if (!canvas) return [];
        return [{ id, title: canvas.name, origin: 'account' as const, kind: 'cloud' as const, cached: true, itemCount: canvas.items.length, updatedAt: '', active: canvas.id === workspace?.activeProjectId, live: false, paused: false, canHistory: false, slotOccupied: true }];
      }),
    [listed, workspace],
  );

  const notify = useCallback((message: string, error = false, detail?: string) => {
    api.notices.push(detail === undefined ? { message, error } : { message, error, detail });
    setToast({ message, error });
  }, []);

  const host: ActionHost = {
    controller: {
      openCanvas: async (id) => {
        api.opened.push(id);
        if (!view.current.current?.projects.some((c) => c.id === id)) return false;
        view.change((ws) => ({ ...ws, activeProjectId: id }));
        return true;
      },
      addLocalCanvas: async (make) => {
        const current = view.current.current;
        if (!current) return false;
        const made = await make(current);
        if (!made) return false;
        const canvas = { ...made, id: made.id.startsWith('made-') ? made.id : `made-${made.id}` };
        view.change((ws) => ({ ...ws, activeProjectId: canvas.id, projects: [...ws.projects, canvas] }));
        setCloudIds((ids) => [...(ids ?? []), canvas.id]);
        return true;
      },
      upload: async () => undefined,
      deleteCloudCanvas: async (id) => {
        setCloudIds((ids) => (ids ?? []).filter((entry) => entry !== id));
        view.change((ws) => {
          const projects = ws.projects.filter((c) => c.id !== id);
          return { ...ws, projects, activeProjectId: ws.activeProjectId === id ? (projects[0]?.id ?? ws.activeProjectId) : ws.activeProjectId };
        });
        return true;
      },
      isLiveCanvas: () => false,
    },
    controllerBusy: () => false,
    accountId: () => ACCOUNT,
    switching: () => view.switching,
    busyText: () => busyRef.current,
    setBusy: (text: string, options: BusyOptions = {}) => {
      busyRef.current = text;
      setBusyTextState(text);
      setSettling(text !== '' && options.settling === true);
    },
    workspace: () => view.current.current,
    change: (edit) => view.change(edit),
    flush: () => view.flush(),
    checkpoint: () => view.store.checkpoint(),
    notify,
    clearSelection: () => undefined,
    clearSearch: () => setSearch(''),
    openSettings: (page) => notify(`settings:${page}`),
  };

  const blockedReason = creationBlockedReason({ signedIn: true, available: true, online: !params.has('offline'), quota: { liveCanvasLimit: params.has('limit') ? 10 : null, liveCanvasCount: listed.length }, idle: true });

  const buildWelcome = async () => {
    const bridge = pageBridge();
    const assets = await importWelcomeImages(async (file) => {
      const bytes = new Uint8Array(await file.arrayBuffer());
      return bridge.callNative('import_bytes', bytes, { headers: { 'x-name': encodeURIComponent(file.name) } });
    });
    return newWelcomeCanvas(currentLanguage(), assets);
  };

  api.listed = () => [...document.querySelectorAll('[data-row-group="cloud"] [data-canvas-key]')].map((el) => el.getAttribute('data-canvas-key') ?? '');
  api.workspace = () => view.current.current;
  api.activeIsPristineWelcome = () => {
    const ws = view.current.current;
    const canvas = ws?.projects.find((c) => c.id === ws.activeProjectId);
    return !!canvas && isPristineWelcome(canvas);
  };
  api.setTheme = setDark;
  api.makeWelcome = async () => {
    const welcomeIds = listedRef.current.filter((id) => id.startsWith('made-'));
    setCloudIds((ids) => (ids ?? []).filter((id) => !welcomeIds.includes(id)));
    await openWelcomeCanvas(host, null, buildWelcome);
  };

  useAutoOpen({ signedIn: true, accountId: ACCOUNT, rows, listKnown: cloudIds !== null, busy: busyText !== '' || view.switching, open: (id) => openRow(host, id) });

  useEffect(() => {
    if (cloudIds !== null && workspace) api.ready = true;
  }, [cloudIds, workspace]);

  useEffect(() => {
    if (!toast) return undefined;
    const timer = setTimeout(() => setToast(null), toast.error ? 10_000 : 4_000);
    return () => clearTimeout(timer);
  }, [toast]);

  if (!workspace || cloudIds === null) return <p>…</p>;

  const openDialogFor = {
    rename: (canvasId: string) => {
      const canvas = view.current.current?.projects.find((c) => c.id === canvasId);
      if (canvas) setDialog({ kind: 'rename', canvasId, name: canvas.name });
    },
  };

  const sidebar = (
    <CanvasSidebar
      rows={rows}
      accountId={ACCOUNT}
      shared={params.has('shared') ? [{ token: 'tok-1', canvasId: 'x', name: '装修方案', ownerName: '林晓' }] : []}
      channel="test"
      busyText={busyText}
      controllerBusy={false}
      online={!params.has('offline')}
      switching={view.switching}
      hasSession
      signingOut={false}
      account={{ email: 'mei.lin@example.com', name: '' }}
      loadedCanvasIds={new Set(workspace.projects.map((c) => c.id))}
      onNewCanvas={() => setDialog({ kind: 'new' })}
      onOpenRow={(row) => void openRow(host, row.id)}
      onRenameRow={(row) => void prepareRename(host, row.id).then((ok) => ok && openDialogFor.rename(row.id))}
      onShareRow={(row) => notify(`share:${row.id}`)}
      onDeleteRow={(row) => setDialog({ kind: 'deleteCanvas', rowId: row.id, name: row.title, openedBy: ACCOUNT })}
      onOpenShared={(canvas) => notify(`shared:${canvas.token}`)}
      onLeaveShared={(canvas) => notify(`leave:${canvas.token}`)}
      onImport={() => notify('import')}
      onHelp={() => setDialog({ kind: 'help' })}
      onAccount={() => notify('account')}
    />
  );

  const actions = {
    busyText,
    status: view.status,
    error: view.saveError,
    onSave: () => void view.flush().catch((error: unknown) => notify(errorNotice(error).message, true)),
    onAddMedia: () => notify('add-media'),
    dark,
    onTheme: (theme: 'light' | 'dark') => setDark(theme === 'dark'),
    onSettings: () => notify('settings'),
    immersive,
    immersiveShortcut: 'Mod+Shift+KeyF',
    pinned,
    onImmersive: () => setImmersive((on) => !on),
    onPin: () => setPinned((on) => !on),
    floatingCollector: floating,
    onFloatingCollector: () => setFloating((on) => !on),
  };

  return (
    <div className="sb-page" style={{ position: 'fixed', inset: 0, display: 'flex', background: 'var(--canvas)', color: 'var(--text)' }}>
      {!immersive && !collapsed && sidebar}
      <main style={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', position: 'relative' }}>
        {!cloudOpen && !settling ? (
          <>
            <ReducedTopBar sidebarCollapsed={collapsed} onToggleSidebar={() => setCollapsed((on) => !on)} onSettings={() => notify('settings')} />
            <EmptyCanvases
              hasCloudRows={rows.length > 0}
              blockedReason={blockedReason}
              hasCanvasLimit={params.has('limit')}
              legacyCount={params.has('legacy') ? 3 : 0}
              onNewCanvas={() => setDialog({ kind: 'new' })}
              onWelcome={() => void openWelcomeCanvas(host, blockedReason, buildWelcome)}
              onLegacy={() => notify('settings:legacy')}
            />
          </>
        ) : (
          <>
            {!immersive && (
              <>
                <TopBar
                  {...actions}
                  sidebarCollapsed={collapsed}
                  onToggleSidebar={() => setCollapsed((on) => !on)}
                  title={
                    active && {
                      name: active.name,
                      cloud: cloudOpen,
                      live: false,
                      open: titleMenu,
                      onOpenChange: setTitleMenu,
                      onRename: () => openDialogFor.rename(active.id),
                      onExport: () => notify('export'),
                      onDelete: () => setDialog({ kind: 'deleteProject', canvasId: active.id, name: active.name }),
                    }
                  }
                />
                <CanvasTopTools
                  search={search}
                  onSearchChange={setSearch}
                  items={active?.items ?? []}
                  onPick={(item) => notify(`picked:${item.id}`)}
                  canUndo={undo.canUndo}
                  canRedo={undo.canRedo}
                  onUndo={() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'z', code: 'KeyZ', ctrlKey: true }))}
                  onRedo={() => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Z', code: 'KeyZ', ctrlKey: true, shiftKey: true }))}
                  share={{ disabled: false, onShare: () => notify('share') }}
                />
              </>
            )}
            <div style={{ flex: 1, minHeight: 0, position: 'relative', display: 'flex' }} inert={settling}>
              <EditedBoard
                workspace={workspace}
                change={(edit) => view.change(edit)}
                generation={view.generation}
                bridge={pageBridge()}
                editing={editing}
                notify={(message, kind) => notify(message, kind === 'error')}
                pen={pen}
                onPenChange={setPen}
                snapping={snapping}
                onSnappingChange={setSnapping}
                immersiveShortcut="Mod+Shift+KeyF"
                immersive={immersive}
                onToggleImmersive={() => setImmersive((on) => !on)}
                blocked={view.switching}
                onSave={() => view.flush()}
                assetUrl={(id) => pageBridge().assetUrl(id)}
                onRefreshPreview={() => notify('refresh-preview')}
                onDownload={() => notify('download')}
                onItemsAdded={() => undefined}
              />
            </div>
            {immersive && (
              <div style={{ position: 'absolute', top: 10, right: 10 }}>
                <WindowModes {...actions} />
              </div>
            )}
          </>
        )}
        {settling && (
          <div className="sb-settling" role="status" style={{ position: 'absolute', inset: 0, display: 'flex', alignItems: 'center', justifyContent: 'center', background: 'rgb(var(--canvas-rgb) / 70%)' }}>
            {busyText}
          </div>
        )}
      </main>
      {dialog?.kind === 'new' && (
        <CanvasNameDialog
          kind="new"
          initialName=""
          busyText={busyText}
          blockedReason={blockedReason}
          onSubmit={(name) => void createNamedCanvas(host, name).then((closes) => closes && setDialog(null))}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'rename' && (
        <CanvasNameDialog
          kind="rename"
          initialName={dialog.name}
          busyText={busyText}
          onSubmit={(name) => {
            if (renameCanvas(host, dialog.canvasId, name)) setDialog(null);
          }}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'deleteProject' && (
        <DeleteConfirmDialog
          message={deleteProjectMessage(dialog.name)}
          confirmDisabled={busyText !== ''}
          onConfirm={() => void deleteProject(host, dialog.canvasId).then((closes) => closes && setDialog(null))}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'deleteCanvas' && (
        <DeleteConfirmDialog
          message={deleteCanvasMessage(dialog.name)}
          cancelDisabled={busyText !== ''}
          confirmDisabled={busyText !== ''}
          onConfirm={() => void deleteCloudRow(host, dialog.rowId, dialog.openedBy, listed.includes(dialog.rowId)).then((closes) => closes && setDialog(null))}
          onClose={() => setDialog(null)}
        />
      )}
      {dialog?.kind === 'help' && (
        <HelpDialog immersiveShortcut="Mod+Shift+KeyF" onCollectClipboard={() => notify('paste')} onFeedback={() => notify('feedback')} onClose={() => setDialog(null)} />
      )}
      {toast && (
        <div role={toast.error ? 'alert' : 'status'} className="sb-toast" style={{ position: 'fixed', bottom: 16, left: '50%', transform: 'translateX(-50%)', padding: '8px 14px', borderRadius: 8, background: 'var(--surface)', border: '1px solid var(--border)', boxShadow: '0 6px 20px rgb(0 0 0 / 15%)', fontSize: 13, zIndex: 60 }}>
          {toast.message}
        </div>
      )}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
