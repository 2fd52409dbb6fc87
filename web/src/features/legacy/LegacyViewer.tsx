// A canvas an older version kept on this device, shown read-only: a bar with the way back, the
// canvas name and its actions, a note, and the board with a selection and view of its own that are
// never stored.
import { useState } from 'react';
import { currentShell } from '../../base/bridge/flag';
import { BoardContext, BoardView, type ImageNames } from '../../board/surface/BoardView';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import type { Canvas, CanvasItem, Viewport } from '../../base/model/document';
import type { Slots } from './legacyState';
import './legacy.css';

export interface LegacyViewerProps {
  canvas: Canvas;
  /** The controller is busy or the store switches: every button is disabled. */
  busy: boolean;
  online: boolean;
  /** The canvas was converted already; this is the kept original. */
  hasCloudCopy: boolean;
  /** Remaining cloud-canvas slots; 0 disables converting. */
  slots?: Slots;
  /** The cloud-canvas limit message, shown when no slot is left. */
  limitMessage: string;
  onBack: () => void;
  onConvert: () => void;
  onExport: () => void;
  onDelete: () => void;
  /** Opens a link item's address (default: the system browser, "无法打开链接" through `notify` on failure). */
  onOpenLink?: (item: CanvasItem) => void;
  /** Shows a toast (the default link opener's failure). */
  notify?: (message: string, error: boolean) => void;
  assetUrl?: (assetId: string) => string;
  mediaScope?: string;
  grid?: boolean;
  imageNames?: ImageNames;
}

const NO_SELECTION: readonly string[] = [];

/** Opens a link item's address in the system browser; a failure is one error toast. */
export function openLinkInBrowser(item: CanvasItem, notify?: (message: string, error: boolean) => void): void {
  const fail = () => notify?.(translate('无法打开链接'), true);
  const open = currentShell()?.openUrl;
  if (!item.url || !open) return fail();
  open(item.url).catch(fail);
}

export function LegacyViewer(props: LegacyViewerProps) {
  useLanguage();
  const { canvas, busy } = props;
  // The view and the selection belong to this viewer only.
  const [viewport, setViewport] = useState<Viewport>(canvas.viewport);
  const [selection, setSelection] = useState<readonly string[]>(NO_SELECTION);

  let convertBlocked = '';
  if (props.hasCloudCopy) convertBlocked = translate('已转为云画布，这里是保留的原画布');
  else if (!props.online) convertBlocked = translate('当前离线，联网后可以转为云画布。');
  else if (props.slots === 0) convertBlocked = props.limitMessage;

  return (
    <section className="legacy-viewer" aria-label={canvas.name}>
      <header className="legacy-viewer-bar">
        <button type="button" className="legacy-button" disabled={busy} onClick={props.onBack}>
          {translate('返回云画布')}
        </button>
        <h2 className="legacy-viewer-title" title={canvas.name}>
          {canvas.name}
        </h2>
        <span className="legacy-badge">{translate('本机旧画布 · 只读')}</span>
        <span className="legacy-viewer-spacer" />
        <span className="legacy-tip" title={convertBlocked || undefined}>
          <button type="button" className="legacy-button primary" disabled={busy || convertBlocked !== ''} onClick={props.onConvert}>
            {translate('转为云画布')}
          </button>
        </span>
        <button type="button" className="legacy-button" disabled={busy} onClick={props.onExport}>
          {translate('导出')}
        </button>
        <button type="button" className="legacy-button danger" disabled={busy} onClick={props.onDelete}>
          {translate('删除')}
        </button>
      </header>
      <p className="legacy-viewer-note">{translate('这张画布由旧版本保存在这台设备，现在只能查看。转为云画布后可以继续编辑，原画布会保留。')}</p>
      <div className="legacy-viewer-board">
        <BoardContext.Provider
          value={{
            project: { ...canvas, viewport },
            selectedIds: selection,
            onSelectionChange: setSelection,
            onViewportChange: setViewport,
            onOpenLink: props.onOpenLink ?? ((item) => openLinkInBrowser(item, props.notify)),
            assetUrl: props.assetUrl,
            mediaScope: props.mediaScope,
            grid: props.grid,
            imageNames: props.imageNames,
            tool: 'hand',
            readOnly: true,
            fitOnMount: true,
          }}
        >
          <BoardView />
        </BoardContext.Provider>
      </div>
    </section>
  );
}
