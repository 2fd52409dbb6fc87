// The rules of what comes onto the board and how its outcome is told, without the native side or
// the page: which dropped files are taken, what a paste found, where additions land, and the
// notices of an addition.
import { errorNotice, type Notice } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import type { Canvas, CanvasItem, Point } from '../../base/model/document';
import { mediaKind } from '../../base/model/media';
import { overCloudLimit, overCloudLimitText } from './cloudLimit';
import type { ImportedAsset } from './drop';
import { defaultInsertPoint, freeInsertPoint } from './itemEdit';

export const SOME_FILES_FAILED = '部分文件未能导入，请重试。';
/** Files larger than this are not read into the page; the file dialog imports them by path. */
export const MAX_DROPPED_FILE_BYTES = 128 * 1024 * 1024;

/** The toast after media were added (and some files skipped), with the one-item wording. */
export function collectedText(added: number, skipped = 0): string {
  if (skipped === 0) return translate(added === 1 ? '已收集 1 个素材' : '已收集 {v0} 个素材', { v0: added });
  return translate(
    added === 1
      ? skipped === 1
        ? '已收集 1 个素材，跳过 1 个无法导入的文件。'
        : '已收集 1 个素材，跳过 {skipped} 个无法导入的文件。'
      : skipped === 1
        ? '已收集 {added} 个素材，跳过 1 个无法导入的文件。'
        : '已收集 {added} 个素材，跳过 {skipped} 个无法导入的文件。',
    { added, skipped },
  );
}

/**
 * One notice for the failures of a batch: the texts a user can read as they stand, in order, and
 * for the others (internal English texts such as "Workspace is changing") the fallback once, with
 * their texts as the detail.
 */
export function failuresNotice(failures: readonly unknown[], fallback: string = SOME_FILES_FAILED): Notice {
  const messages: string[] = [];
  const details: string[] = [];
  for (const failure of failures) {
    const notice = errorNotice(failure, fallback);
    if (notice.detail !== undefined || notice.message === translate(fallback)) details.push(notice.detail ?? '');
    else messages.push(notice.message);
  }
  if (details.length > 0) messages.push(translate(fallback));
  const notice: Notice = { message: messages.join('\n') };
  const detail = details.filter((text) => text !== '').join('\n');
  if (detail !== '') notice.detail = detail;
  return notice;
}

/**
 * Why a dropped file is not imported (too large to read into the page, not media, or, on an account
 * canvas (`cloud`), over the cloud's limit), or null.
 */
export function fileRefusal(file: { name: string; size: number; type?: string }, cloud: boolean): string | null {
  if (file.size > MAX_DROPPED_FILE_BYTES) return translate('这个文件较大，请用顶部「导入素材」直接选择原文件。');
  if (!mediaKind(file.name, file.type)) return translate('不支持这个文件格式：{v0}', { v0: file.name });
  if (cloud && overCloudLimit(file.size)) return overCloudLimitText();
  return null;
}

/** What an addition tells besides its items: an error notice, and an information text. */
export interface AdditionNotices {
  error?: Notice;
  info?: string;
}

/**
 * Which additions count the media they collected: an import always, a paste of files or of a
 * picture when files were skipped, anything else never.
 */
export type Counting = 'always' | 'skipped' | 'never';

/**
 * The notices of an addition, as one toast: its failures as an error notice, followed by the count
 * of media collected meanwhile when the addition counts; without failures the count alone, as
 * information, when it counts.
 */
export function additionNotices(outcome: { added: number; failures?: readonly unknown[]; skipped?: number; counting: Counting }): AdditionNotices {
  const failures = outcome.failures ?? [];
  const skipped = outcome.skipped ?? 0;
  const counted = outcome.counting !== 'never' ? collectedText(outcome.added, skipped) : null;
  if (failures.length > 0) {
    const error = failuresNotice(failures);
    if (counted !== null && outcome.added > 0) error.message = `${error.message}\n${counted}`;
    return { error };
  }
  const counts = outcome.counting === 'always' ? outcome.added > 0 : outcome.counting === 'skipped' && skipped > 0;
  return counts && counted !== null ? { info: counted } : {};
}

/** What the native side found on the clipboard: this program's own items, files it imported, or neither. */
export type PasteSource =
  | { kind: 'items'; items: CanvasItem[] }
  | { kind: 'files'; assets: ImportedAsset[]; skipped: number }
  | { kind: 'none' };

/** The reply of `read_clipboard_selection` read as a paste source. */
export function pasteSource(reply: unknown): PasteSource {
  const found = (typeof reply === 'object' && reply !== null ? reply : {}) as { kind?: unknown; items?: unknown; assets?: unknown; skipped?: unknown };
  if (found.kind === 'items' && Array.isArray(found.items)) return { kind: 'items', items: found.items as CanvasItem[] };
  if (found.kind === 'files' && Array.isArray(found.assets)) {
    const skipped = typeof found.skipped === 'number' && Number.isFinite(found.skipped) && found.skipped > 0 ? found.skipped : 0;
    return { kind: 'files', assets: found.assets as ImportedAsset[], skipped };
  }
  return { kind: 'none' };
}

/** The paths the system file dialog answered with. */
export function chosenPaths(chosen: string | string[] | null): string[] {
  return chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
}

/**
 * Where pasted and imported content lands: the middle of the board's view of the canvas (the
 * window's size less the sidebar and top bar while the board has none), moved off items already
 * there.
 */
export function insertPointOn(canvas: Canvas | undefined, board: { width: number; height: number } | undefined, window: { width: number; height: number }): Point {
  const size = board && board.width > 0 ? board : { width: window.width - 230, height: window.height - 64 };
  return freeInsertPoint(defaultInsertPoint(canvas?.viewport, size), canvas?.items ?? [], canvas?.viewport.zoom);
}
