// Canvas packages, media export and the older canvases of the local workspace over the real
// workspace store and the test host's dispatcher and dialogs, until the main view and the settings
// dialog mount them. The conversion is recorded instead of uploaded (no account here).
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { pageBridge } from '../../src/base/bridge/nativeBridge';
import { setLanguage } from '../../src/base/i18n/current';
import { errorNotice } from '../../src/base/i18n/errorNotice';
import type { Language } from '../../src/base/i18n/languages';
import { translate } from '../../src/base/i18n/translate';
import { DeleteLegacyDialog } from '../../src/features/legacy/DeleteLegacyDialog';
import { LegacyCanvasList } from '../../src/features/legacy/LegacyCanvasList';
import { LegacyViewer } from '../../src/features/legacy/LegacyViewer';
import { convertLegacyCanvas, legacyCanvasId, legacyReason, legacyRowOf, type LegacyRow, type Slots } from '../../src/features/legacy/legacyState';
import { MigrationPrompt } from '../../src/features/legacy/MigrationPrompt';
import type { Canvas, Workspace } from '../../src/base/model/document';
import { downloadMedia, exportCanvasFlow, importCanvasFlow, type Toasts } from '../../src/services/packages/flows';
import { exportPackage } from '../../src/services/packages/packages';
import '../../src/base/preferences/theme.css';
import '../../src/base/fonts/fonts.css';
import { EditedBoard } from './editedBoard';
import { useEditingPort } from '../../src/board/editing/editingPort';
import { DEFAULT_PEN, type Pen } from '../../src/board/editing/drawing';
import { useWorkspaceStore } from '../../src/services/workspace/useWorkspaceStore';

interface Toast {
  message: string;
  error: boolean;
  detail?: string;
}

interface PackagesPageApi {
  toasts: Toast[];
  busy: string[];
  converted: string[];
  workspace(): Workspace | null;
  /** Makes a canvas the active one (the toolbar works on it). */
  setActive(id: string): void;
}

declare global {
  interface Window {
    __packages: PackagesPageApi;
    __kdSetLanguage?: (language: string) => void;
  }
}

const params = new URLSearchParams(location.search);
const slotParam = params.get('slots');
const slots: Slots | undefined = slotParam === null ? undefined : slotParam === 'unlimited' ? 'unlimited' : Number(slotParam);
const withBoard = params.get('board') === '1';
// The cloud controller's limit message (the main view passes the controller's own).
const LIMIT_MESSAGE = '云画布数量已达上限。可以删除不再需要的云画布后再试。';

const api: PackagesPageApi = { toasts: [], busy: [], converted: [], workspace: () => null, setActive: () => undefined };
window.__packages = api;
window.__kdSetLanguage = (language) => setLanguage(language as Language);

function Page() {
  const view = useWorkspaceStore();
  const bridge = pageBridge();
  const [toast, setToast] = useState<Toast | null>(null);
  const [legacyView, setLegacyView] = useState<string | null>(null);
  const [promptRows, setPromptRows] = useState<LegacyRow[] | null>(null);
  const [deleting, setDeleting] = useState<Canvas | null>(null);
  const [pen, setPen] = useState<Pen>({ ...DEFAULT_PEN });
  api.workspace = () => view.current.current;
  api.setActive = (id) => view.change((ws) => ({ ...ws, activeProjectId: id }));
  const workspace = view.workspace;
  const editing = useEditingPort({
    workspace: () => view.current.current,
    change: (edit) => view.store.change(edit),
    live: false,
    generation: view.generation,
    activeCanvasId: workspace?.activeProjectId,
  });
  const active = workspace?.projects.find((canvas) => canvas.id === workspace.activeProjectId) ?? null;
  const rows = (workspace?.projects ?? []).map((canvas) => legacyRowOf(canvas, api.converted.includes(canvas.id)));
  const canvasOf = (row: LegacyRow) => workspace?.projects.find((canvas) => canvas.id === legacyCanvasId(row));

  const toasts: Toasts = {
    notify(message, error = false, detail) {
      const shown = { message, error, ...(detail ? { detail } : {}) };
      api.toasts.push(shown);
      setToast(shown);
    },
    notifyError(error, fallback) {
      const notice = errorNotice(error, fallback);
      toasts.notify(notice.message, true, notice.detail);
    },
  };
  const setBusy = (text: string) => void api.busy.push(text);
  const upload = async (canvasId: string) => {
    api.converted.push(canvasId);
  };
  const removeCanvas = (canvasId: string) =>
    view.change((ws) => {
      const projects = ws.projects.filter((canvas) => canvas.id !== canvasId);
      return { ...ws, projects, activeProjectId: projects.some((c) => c.id === ws.activeProjectId) ? ws.activeProjectId : projects[0]?.id ?? '' };
    });

  const viewed = legacyView ? workspace?.projects.find((canvas) => canvas.id === legacyView) : undefined;
  return (
    <div style={{ position: 'fixed', inset: 0, display: 'flex', flexDirection: 'column', background: 'var(--canvas)' }}>
      <div className="test-toolbar" style={{ display: 'flex', gap: 8, padding: 8 }}>
        <button type="button" onClick={() => void exportCanvasFlow({ ...toasts, setBusy, flush: () => view.flush(), canvas: () => active })}>
          export
        </button>
        <button
          type="button"
          onClick={() =>
            void importCanvasFlow({
              ...toasts,
              setBusy,
              blockedReason: () => null,
              addLocalCanvas: async (make) => {
                const canvas = await make();
                if (!canvas) return false;
                view.change((ws) => ({ ...ws, projects: [...ws.projects, canvas], activeProjectId: canvas.id }));
                await view.flush();
                return true;
              },
              uploadActive: async () => undefined,
              clearSelection: () => undefined,
            })
          }
        >
          import
        </button>
      </div>
      {toast && (
        <div className={toast.error ? 'test-toast is-error' : 'test-toast'} role={toast.error ? 'alert' : 'status'}>
          {toast.message}
        </div>
      )}
      <div style={{ flex: 1, minHeight: 0, position: 'relative' }}>
        {withBoard ? (
          <EditedBoard
            workspace={workspace}
            change={(edit) => view.change(edit)}
            generation={view.generation}
            bridge={bridge}
            editing={editing}
            notify={(message, kind) => toasts.notify(message, kind === 'error')}
            pen={pen}
            onPenChange={setPen}
            snapping={false}
            onSnappingChange={() => undefined}
            immersiveShortcut="Mod+Shift+KeyF"
            assetUrl={(id) => bridge.assetUrl(id)}
            onDownload={(items) => void downloadMedia(items, toasts)}
            onRefreshPreview={() => undefined}
            onItemsAdded={() => undefined}
          />
        ) : viewed ? (
          <LegacyViewer
            canvas={viewed}
            busy={view.switching}
            online
            hasCloudCopy={api.converted.includes(viewed.id)}
            slots={slots}
            limitMessage={translate(LIMIT_MESSAGE)}
            assetUrl={(id) => bridge.assetUrl(id)}
            mediaScope={view.scopeKey}
            onBack={() => setLegacyView(null)}
            onConvert={() =>
              void convertLegacyCanvas(legacyRowOf(viewed), slots, upload).then(
                () => {
                  setLegacyView(null);
                  toasts.notify(translate('已转为云画布，这台设备上的原画布已保留。'));
                },
                (error) => toasts.notify(legacyReason(error), true),
              )
            }
            onExport={() =>
              void exportPackage(viewed).then(
                (written) => written && toasts.notify(translate('画布已导出')),
                (error) => toasts.notify(legacyReason(error), true),
              )
            }
            onDelete={() => setDeleting(viewed)}
          />
        ) : (
          <div style={{ maxWidth: 720, margin: '0 auto', padding: 24, background: 'var(--surface)', borderRadius: 12 }} className="legacy-page">
            <LegacyCanvasList
              rows={rows}
              busy={view.switching}
              online
              slots={slots}
              reason={(error) => legacyReason(error)}
              view={(row) => setLegacyView(legacyCanvasId(row))}
              convert={() => setPromptRows(rows)}
              export={async (row) => {
                const canvas = canvasOf(row);
                return canvas ? exportPackage(canvas) : false;
              }}
              delete={async (row) => removeCanvas(legacyCanvasId(row))}
            />
          </div>
        )}
      </div>
      {deleting && (
        <DeleteLegacyDialog
          name={deleting.name}
          busy={view.switching}
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const id = deleting.id;
            setDeleting(null);
            removeCanvas(id);
            if (legacyView === id) setLegacyView(null);
          }}
        />
      )}
      {promptRows && slots !== undefined && (
        <MigrationPrompt
          rows={promptRows}
          slots={slots}
          email="reader@example.com"
          convert={(row) => convertLegacyCanvas(row, slots, upload)}
          onClose={() => setPromptRows(null)}
        />
      )}
    </div>
  );
}

setLanguage(params.get('lang') === 'en' ? 'en' : params.get('lang') === 'zh-TW' ? 'zh-TW' : 'zh-CN');
createRoot(document.getElementById('root')!).render(<Page />);
