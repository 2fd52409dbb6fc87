// The board side (tools, selection, undo, menus, shortcuts, drops and clipboard) over the real
// workspace store with a fixture canvas, until the main view mounts it. Notices and busy texts
// are recorded for the browser tests.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { setLanguage } from '../../src/base/i18n';
import { pageBridge } from '../../src/base/bridge/nativeBridge';
import type { CanvasItem, Workspace } from '../../src/base/model/document';
import { EditedBoard } from './editedBoard';
import { DEFAULT_PEN, type Pen } from '../../src/board/editing/drawing';
import { useEditingPort, useUndoState } from '../../src/board/editing/editingPort';
import { LinkPreviewRefresher, fetchLinkPreview } from '../../src/board/editing/linkPreview';
import { useWorkspaceStore } from '../../src/services/workspace/useWorkspaceStore';
import { fixtureCanvas } from './board/fixtures';

interface ToolsPageApi {
  notices: [string, string][];
  busy: (string | null)[];
  workspace(): Workspace | null;
  undo: { canUndo: boolean; canRedo: boolean };
  /** Moves the active canvas's view (to reach empty board). */
  setViewport(viewport: { x: number; y: number; zoom: number }): void;
  /** Imports bytes (base64) into the library as a file of that name. */
  importBytes(base64: string, name: string): Promise<{ id: string; name: string; mime: string; width?: number; height?: number }>;
  /** Appends items to the active canvas, as a remote change would (no undo step). */
  addItems(items: CanvasItem[]): void;
  /** An image of the given type drawn by the page, as base64. */
  drawnImage(type: string, width: number, height: number): Promise<string>;
  ready: boolean;
}

declare global {
  interface Window {
    __tools: ToolsPageApi;
  }
}

const params = new URLSearchParams(location.search);
setLanguage(params.get('lang') === 'en' ? 'en' : 'zh-CN');

const api: ToolsPageApi = {
  notices: [],
  busy: [],
  workspace: () => null,
  undo: { canUndo: false, canRedo: false },
  setViewport: () => undefined,
  importBytes: (base64, name) =>
    pageBridge().callNative('import_bytes', Uint8Array.from(atob(base64), (c) => c.charCodeAt(0)), { headers: { 'x-name': encodeURIComponent(name) } }),
  addItems: () => undefined,
  drawnImage: async (type, width, height) => {
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext('2d')!;
    context.fillStyle = '#2f7fd0';
    context.fillRect(0, 0, width, height);
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, type, 0.9));
    const bytes = new Uint8Array(await blob!.arrayBuffer());
    let binary = '';
    for (const byte of bytes) binary += String.fromCharCode(byte);
    return btoa(binary);
  },
  ready: false,
};
window.__tools = api;

function Page() {
  const view = useWorkspaceStore();
  const [pen, setPen] = useState<Pen>({ ...DEFAULT_PEN });
  const [snapping, setSnapping] = useState(false);
  const [immersive, setImmersive] = useState(false);
  const [refresher] = useState(
    () => new LinkPreviewRefresher({ fetchPreview: (url) => fetchLinkPreview(pageBridge(), url), change: (edit) => view.store.change(edit) }),
  );
  api.workspace = () => view.current.current;
  api.setViewport = (viewport) =>
    view.change((ws) => ({ ...ws, projects: ws.projects.map((c) => (c.id === ws.activeProjectId ? { ...c, viewport } : c)) }));
  api.addItems = (items) =>
    view.change((ws) => ({ ...ws, projects: ws.projects.map((c) => (c.id === ws.activeProjectId ? { ...c, items: [...c.items, ...items] } : c)) }), 'remote');
  const workspace = view.workspace;
  const editing = useEditingPort({
    workspace: () => view.current.current,
    change: (edit) => view.store.change(edit),
    live: false,
    generation: view.generation,
    activeCanvasId: workspace?.activeProjectId,
  });
  api.undo = useUndoState(editing, workspace?.activeProjectId);

  // The fixture canvas replaces the first start's default canvas once.
  useEffect(() => {
    if (!workspace || workspace.projects.some((canvas) => canvas.id === 'fixture')) return;
    const canvas = fixtureCanvas();
    view.change({ ...workspace, activeProjectId: canvas.id, projects: [canvas, ...workspace.projects] });
  }, [workspace, view]);
  useEffect(() => refresher.update(workspace, view.switching), [refresher, workspace, view.switching]);
  useEffect(() => {
    if (workspace?.activeProjectId === 'fixture') api.ready = true;
  }, [workspace]);

  return (
    <div style={{ position: 'fixed', inset: 0, display: 'flex' }} data-immersive={immersive}>
      <EditedBoard
        workspace={workspace}
        change={(edit) => view.change(edit)}
        generation={view.generation}
        bridge={pageBridge()}
        editing={editing}
        notify={(message, kind) => api.notices.push([kind, message])}
        busy={(text) => api.busy.push(text)}
        pen={pen}
        onPenChange={setPen}
        snapping={snapping}
        onSnappingChange={setSnapping}
        immersiveShortcut="Mod+Shift+KeyF"
        immersive={immersive}
        onToggleImmersive={() => setImmersive((on) => !on)}
        blocked={view.switching}
        onSave={() => view.flush()}
        onItemsAdded={(items) => refresher.registerFreshLinks(items)}
        onRefreshPreview={(canvasId, item) => refresher.refresh(canvasId, item)}
        onDownload={(items) => api.notices.push(['download', items.map((item) => item.id).join()])}
      />
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
