// What the main view's commands do around the package and media operations: busy labels, the
// toasts, and the import that hands its canvas to the cloud controller. The view passes its own
// state setters in; nothing here holds state.
import { errorNotice, overCloudLimitText } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import type { Canvas, CanvasItem } from '../../base/model/document';
import {
  exportMediaFile,
  exportOriginals,
  exportPackage,
  importPackage,
  originalsMessage,
  pageDeps,
  withinCloudMediaLimit,
  type PackageDeps,
} from './packages';

/** How the view shows results: one toast at a time. */
export interface Toasts {
  /** Shows a toast; `error` marks it as an alert. */
  notify(message: string, error?: boolean, detail?: string): void;
  /** Shows a failure as an error toast; `fallback` (a source text) when it is not readable as it stands. */
  notifyError(error: unknown, fallback?: string): void;
}

/** The media kinds whose files can be downloaded. */
export function isDownloadable(item: CanvasItem): boolean {
  return (item.type === 'image' || item.type === 'video' || item.type === 'audio') && Boolean(item.assetId);
}

/**
 * The board's "下载": one item through a save dialog, several into a folder. A cancelled dialog
 * shows nothing; the result is one toast.
 */
export async function downloadMedia(items: readonly CanvasItem[], toasts: Toasts, deps: PackageDeps = pageDeps()): Promise<void> {
  try {
    if (items.length === 1) {
      const [item] = items;
      if (await exportMediaFile(item, deps)) toasts.notify(item.type === 'image' ? translate('已保存原图') : translate('已保存原文件'));
      return;
    }
    const result = await exportOriginals(items, deps);
    if (!result) return;
    const { message, error } = originalsMessage(result);
    toasts.notify(message, error);
  } catch (error) {
    toasts.notifyError(error, '下载失败，请重试。');
  }
}

/** The view's busy label while an operation runs; "" clears it. */
export interface BusyLabel {
  setBusy(text: string, options?: { settling?: boolean; canvasOperation?: boolean }): void;
}

export interface ExportCanvasHooks extends Toasts, BusyLabel {
  /** Writes pending edits to the store before the canvas is read. */
  flush(): Promise<void>;
  /** The canvas to export (read after the flush). */
  canvas(): Canvas | null | undefined;
  /** Closes the menu the command came from. */
  closeMenu?(): void;
}

/** The title menu's "导出画布包": flush, export the active canvas, "画布已导出" when written. */
export async function exportCanvasFlow(hooks: ExportCanvasHooks, deps: PackageDeps = pageDeps()): Promise<boolean> {
  hooks.closeMenu?.();
  hooks.setBusy(translate('正在打包画布…'));
  try {
    await hooks.flush();
    const canvas = hooks.canvas();
    if (!canvas) return false;
    const written = await exportPackage(canvas, deps);
    if (written) hooks.notify(translate('画布已导出'));
    return written;
  } catch (error) {
    hooks.notifyError(error);
    return false;
  } finally {
    hooks.setBusy('');
  }
}

export interface ImportCanvasHooks extends Toasts, BusyLabel {
  /** Why no cloud canvas can be created now (offline, no free slot...), or null when one can. */
  blockedReason(): string | null;
  /** The controller's `addLocalCanvas`: adds the canvas `make` returns and makes it active; false when none was made. */
  addLocalCanvas(make: () => Promise<Canvas | null>): Promise<boolean>;
  /** Uploads the now active canvas to the account (the controller's `upload` with the origin "account"), failures passed on. */
  uploadActive(): Promise<void>;
  clearSelection(): void;
}

/**
 * The sidebar's "导入画布": a package becomes a new cloud canvas; a cancelled dialog adds nothing.
 * Items whose files are over the cloud's limit are left out, and the toast says so.
 */
export async function importCanvasFlow(hooks: ImportCanvasHooks, deps: PackageDeps = pageDeps()): Promise<boolean> {
  const blocked = hooks.blockedReason();
  if (blocked) {
    hooks.notify(blocked, true);
    return false;
  }
  hooks.setBusy(translate('正在导入画布…'), { settling: true, canvasOperation: true });
  let refused = false;
  // One toast: a later one would replace the refusal.
  const withRefusal = (message: string) => (refused ? `${overCloudLimitText()}\n${message}` : message);
  try {
    const added = await hooks.addLocalCanvas(async () => {
      const canvas = await importPackage(deps);
      if (canvas === null) return null;
      const kept = await withinCloudMediaLimit(canvas, deps);
      refused = kept.refused;
      return kept.canvas;
    });
    if (!added) return false;
    await hooks.uploadActive();
    hooks.clearSelection();
    hooks.notify(withRefusal(translate('画布已导入')), refused);
    return true;
  } catch (error) {
    if (refused) {
      const notice = errorNotice(error);
      hooks.notify(withRefusal(notice.message), true, notice.detail);
    } else {
      hooks.notifyError(error);
    }
    return false;
  } finally {
    hooks.setBusy('');
  }
}
