// Before signing in: the canvases an older version kept on this device can be exported as package
// files. The local workspace is read once (an emergency copy of unsaved edits wins over the stored
// one); pristine welcome canvases and empty first canvases are not offered.
import { useEffect, useState } from 'react';
import { pageBridge, type NativeBridge } from '../../base/bridge/nativeBridge';
import { errorNotice } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { parseWorkspace, type Canvas, type Workspace } from '../../base/model/document';
import { exportPackage } from '../../services/packages/packages';
import { Modal } from '../../base/ui/Modal';
import { emergencyKey } from '../../services/workspace/store';
import { LegacyCanvasList } from './LegacyCanvasList';
import { legacyCanvasId, legacyRowOf, offeredCanvases, type LegacyRow } from './legacyState';
import './legacy.css';

/** Reads the local workspace through the guarded load; an emergency copy accepted by the document check wins. */
export async function loadLocalWorkspace(bridge: NativeBridge = pageBridge(), storage: Storage | undefined = globalThis.localStorage): Promise<Workspace | null> {
  try {
    const text = storage?.getItem(emergencyKey('local'));
    const copy = text == null ? null : parseWorkspace(JSON.parse(text));
    if (copy) return copy;
  } catch {
    // An unreadable emergency copy counts as none.
  }
  const loaded = await bridge.runGuarded(() => bridge.callNative<{ workspace?: unknown; assetsDir?: unknown } | null>('load_workspace'));
  if (loaded && typeof loaded.assetsDir === 'string') bridge.guard.assetsDir = loaded.assetsDir;
  return parseWorkspace(loaded?.workspace ?? null);
}

export interface LocalCanvasExportProps {
  /** Reads the local workspace (default: `loadLocalWorkspace`). */
  load?: () => Promise<Workspace | null>;
  /** Exports one canvas (default: `exportPackage`). */
  exportCanvas?: (canvas: Canvas) => Promise<boolean>;
  /** Whether a canvas is an untouched welcome canvas (not offered). */
  isPristineWelcome?: (canvas: Canvas) => boolean;
}

/** The sign-in page's "导出本机画布（{count}）" button and its dialog; nothing when no canvas is worth offering. */
export function LocalCanvasExport({ load = loadLocalWorkspace, exportCanvas = (canvas) => exportPackage(canvas), isPristineWelcome }: LocalCanvasExportProps) {
  useLanguage();
  const [canvases, setCanvases] = useState<Canvas[]>([]);
  const [open, setOpen] = useState(false);

  useEffect(() => {
    let alive = true;
    load().then(
      (workspace) => {
        if (alive) setCanvases(offeredCanvases(workspace, isPristineWelcome));
      },
      () => undefined,
    );
    return () => {
      alive = false;
    };
    // Read once, when the page shows the button.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  if (canvases.length === 0) return null;
  const rows = canvases.map((canvas) => legacyRowOf(canvas));
  const byRow = (row: LegacyRow) => canvases.find((canvas) => canvas.id === legacyCanvasId(row));
  return (
    <>
      <button type="button" className="legacy-button local-export-button" onClick={() => setOpen(true)}>
        {translate('导出本机画布（{count}）', { count: canvases.length })}
      </button>
      {open && (
        <Modal title={translate('导出本机画布')} wide onClose={() => setOpen(false)}>
          <LegacyCanvasList
            rows={rows}
            reason={(error) => errorNotice(error).message}
            export={async (row) => {
              const canvas = byRow(row);
              return canvas ? exportCanvas(canvas) : false;
            }}
          />
          <div className="legacy-confirm-actions">
            <button type="button" className="legacy-button primary" onClick={() => setOpen(false)}>
              {translate('完成')}
            </button>
          </div>
        </Modal>
      )}
    </>
  );
}
