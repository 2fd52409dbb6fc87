// Canvas packages and media export: the shell's file dialogs, then the native commands that write
// or read the files. Every native step is a guarded library operation, so none starts while the
// workspace switches and a switch waits for the ones running; the dialogs themselves are not held
// in flight, so a dialog left open never blocks a switch.
import { currentShell, type SaveDialogOptions, type ShellDialogs } from '../../base/bridge/flag';
import { failureText, isMissingMedia, NO_SHELL, pageBridge, type NativeBridge } from '../../base/bridge/nativeBridge';
import { GUARD_ERRORS } from '../../base/bridge/generationGuard';
import { UserFacingError } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import type { Canvas, CanvasItem } from '../../base/model/document';
import { MAX_CLOUD_MEDIA_BYTES } from '../../base/model/media';
import { assetExtension, mediaFileName, packageFileName, PACKAGE_EXTENSION, withPackageExtension } from './fileNames';

/** What the operations use: the bridge for native commands and the shell's file dialogs. */
export interface PackageDeps {
  bridge: NativeBridge;
  dialogs: ShellDialogs | undefined;
}

/** The page's bridge and the shell's dialogs. */
export function pageDeps(): PackageDeps {
  return { bridge: pageBridge(), dialogs: currentShell()?.dialog };
}

/** The result of saving several originals into a folder. */
export interface OriginalsResult {
  saved: number;
  /** Names of the files not on this device yet. */
  missing: string[];
  /** Names of the files that could not be saved for another reason. */
  failed: string[];
}

interface SavedRow {
  name?: unknown;
  saved?: unknown;
  error?: unknown;
}

const LEGACY_PACKAGE_EXTENSION = 'orvel';

/** Refuses to start while the workspace switches, before any dialog opens. */
function dialogsFor(deps: PackageDeps): ShellDialogs {
  if (deps.bridge.guard.switching) throw new Error(GUARD_ERRORS.changing);
  if (!deps.dialogs) throw new Error(NO_SHELL);
  return deps.dialogs;
}

/** A dialog's failure as an error (the shell rejects with a bare string). */
async function ask<T>(dialog: () => Promise<T>): Promise<T> {
  try {
    return await dialog();
  } catch (error) {
    throw error instanceof Error ? error : new Error(failureText(error));
  }
}

function packageFilter() {
  return { name: translate('岚苇画布'), extensions: [PACKAGE_EXTENSION] };
}

/**
 * The save dialog of a package: the shell adds ".kdawn" to a name chosen without it and asks before
 * that replaces an existing file (a refusal counts as cancelled).
 */
export function packageSaveOptions(canvasName: string): SaveDialogOptions {
  return {
    defaultPath: packageFileName(canvasName),
    filters: [packageFilter()],
    extension: PACKAGE_EXTENSION,
    replace: {
      message: translate('「{name}」已存在，要替换它吗？'),
      okLabel: translate('替换'),
      cancelLabel: translate('取消'),
    },
  };
}

/** Writes the canvas as a package file; false when the user cancelled the save dialog. */
export async function exportPackage(canvas: Canvas, deps: PackageDeps = pageDeps()): Promise<boolean> {
  const dialogs = dialogsFor(deps);
  const chosen = await ask(() => dialogs.save(packageSaveOptions(canvas.name)));
  if (typeof chosen !== 'string' || chosen === '') return false;
  const path = withPackageExtension(chosen);
  await deps.bridge.runGuarded(() => deps.bridge.callNative('export_project', { project: canvas, path }));
  return true;
}

function isImportedCanvas(value: unknown): value is Canvas {
  if (typeof value !== 'object' || value === null) return false;
  const canvas = value as Partial<Canvas>;
  return typeof canvas.id === 'string' && typeof canvas.name === 'string' && Array.isArray(canvas.items);
}

/** Reads a package file chosen by the user as a canvas under new ids; null when cancelled. */
export async function importPackage(deps: PackageDeps = pageDeps()): Promise<Canvas | null> {
  const dialogs = dialogsFor(deps);
  const chosen = await ask(() =>
    dialogs.open({ multiple: false, filters: [{ name: translate('岚苇画布'), extensions: [PACKAGE_EXTENSION, LEGACY_PACKAGE_EXTENSION] }] }),
  );
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (typeof path !== 'string' || path === '') return null;
  const canvas = await deps.bridge.runGuarded(() => deps.bridge.callNative<unknown>('import_project', { path }));
  if (!isImportedCanvas(canvas)) throw new Error('Invalid imported canvas');
  return canvas;
}

// The account's media folder does not even read a file above its own limit (512 MiB), so such a
// file is refused by name before its size is known.
const BEYOND_READ_LIMIT = 'Cloud asset exceeds the beta limit';

/**
 * The imported canvas as an account canvas takes it: without the items whose files the cloud would
 * refuse (over 50,000,000 bytes), each file measured once in the account's media folder. The files
 * stay where the import put them. Outside the account the canvas is kept as it is.
 */
export async function withinCloudMediaLimit(canvas: Canvas, deps: PackageDeps): Promise<{ canvas: Canvas; refused: boolean }> {
  if (!deps.bridge.accountWorkspace()) return { canvas, refused: false };
  const over = new Set<string>();
  const measured = new Set<string>();
  for (const item of canvas.items) {
    const assetId = item.assetId;
    if (typeof assetId !== 'string' || measured.has(assetId)) continue;
    measured.add(assetId);
    let bytes: unknown;
    try {
      bytes = (await deps.bridge.callCloud<{ bytes?: unknown }>('cloud_asset_info', { assetId, source: 'cloud' }))?.bytes;
    } catch (error) {
      if (failureText(error).includes(BEYOND_READ_LIMIT)) {
        over.add(assetId);
        continue;
      }
      throw error;
    }
    if (typeof bytes !== 'number' || !Number.isSafeInteger(bytes)) throw new Error('Invalid cloud asset information');
    if (bytes < 1 || bytes > MAX_CLOUD_MEDIA_BYTES) over.add(assetId);
  }
  if (over.size === 0) return { canvas, refused: false };
  return { canvas: { ...canvas, items: canvas.items.filter((item) => typeof item.assetId !== 'string' || !over.has(item.assetId)) }, refused: true };
}

function missingMessage(item: Pick<CanvasItem, 'type'>): string {
  return item.type === 'image'
    ? translate('这张图片的原图还没有下载到这台设备，请等同步完成后再试。')
    : translate('这个文件还没有下载到这台设备，请等同步完成后再试。');
}

/** The original text of a bridge failure (the bridge keeps it as the cause of the translated error). */
function originalFailure(error: unknown): unknown {
  return error instanceof Error && error.cause !== undefined ? error.cause : error;
}

/** Saves one item's media file where the user chooses; false without an asset or when cancelled. */
export async function exportMediaFile(item: CanvasItem, deps: PackageDeps = pageDeps()): Promise<boolean> {
  const assetId = item.assetId;
  if (!assetId) return false;
  const dialogs = dialogsFor(deps);
  await deps.bridge.waitForDownload(assetId);
  const extension = assetExtension(assetId);
  const options: SaveDialogOptions = { defaultPath: mediaFileName(item) };
  if (extension !== '') options.filters = [{ name: extension.toUpperCase(), extensions: [extension] }];
  const path = await ask(() => dialogs.save(options));
  if (typeof path !== 'string' || path === '') return false;
  try {
    await deps.bridge.runGuarded(() => deps.bridge.callNative('export_asset', { id: assetId, path }));
  } catch (error) {
    if (isMissingMedia(originalFailure(error)) || isMissingMedia(error)) throw new UserFacingError(missingMessage(item));
    throw error;
  }
  return true;
}

/** Saves the media files of several items into a folder the user chooses; null when cancelled. */
export async function exportOriginals(items: readonly CanvasItem[], deps: PackageDeps = pageDeps()): Promise<OriginalsResult | null> {
  const withAssets = items.filter((item): item is CanvasItem & { assetId: string } => Boolean(item.assetId));
  if (withAssets.length === 0) return { saved: 0, missing: [], failed: [] };
  const dialogs = dialogsFor(deps);
  const chosen = await ask(() => dialogs.open({ directory: true, multiple: false }));
  const folder = Array.isArray(chosen) ? (chosen.length === 1 ? chosen[0] : null) : chosen;
  if (typeof folder !== 'string' || folder === '') return null;
  await Promise.all(withAssets.map((item) => deps.bridge.waitForDownload(item.assetId)));
  const entries = withAssets.map((item) => [item.assetId, mediaFileName(item)]);
  const rows = await deps.bridge.runGuarded(() => deps.bridge.callNative<unknown>('export_originals', { entries, folder }));
  if (!Array.isArray(rows)) throw new Error('Invalid export reply');
  const result: OriginalsResult = { saved: 0, missing: [], failed: [] };
  rows.forEach((row: SavedRow, index) => {
    if (typeof row?.saved === 'string') {
      result.saved += 1;
      return;
    }
    const name = typeof row?.name === 'string' ? row.name : entries[index]?.[1] ?? '';
    if (row?.error === 'missing') result.missing.push(name);
    else result.failed.push(name);
  });
  return result;
}

/** The one toast text of a folder export, and whether it is an error. */
export function originalsMessage(result: OriginalsResult): { message: string; error: boolean } {
  const parts = [translate(result.saved === 1 ? '已保存 1 个原文件。' : '已保存 {v0} 个原文件。', { v0: result.saved })];
  if (result.missing.length > 0) {
    parts.push(translate('{v0} 个还没有下载到这台设备，没有保存：{v1}', { v0: result.missing.length, v1: result.missing.join('、') }));
  }
  if (result.failed.length > 0) {
    parts.push(translate('{v0} 个没能保存：{v1}', { v0: result.failed.length, v1: result.failed.join('、') }));
  }
  return { message: parts.join(' '), error: result.missing.length > 0 || result.failed.length > 0 };
}
