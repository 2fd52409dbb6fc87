// What a drop on the collector adds: files given by path, or the content entries the collector
// read (files as data URLs, pictures, links, text), placed in a grid at the middle of the active
// canvas's view. The items are added the way a drop on the board adds them (one undo step that
// leaves them selected) and the workspace is saved at once.
import { MAX_DATA_IMAGE_BYTES, gridPoint, mediaItemsFor, placeContentEntries, type ContentEntry, type ImportedAsset } from '../board/editing/drop';
import { cloudLimitedImporter, withinCloudLimit } from '../board/editing/cloudLimit';
import { insertPointOn } from '../board/editing/transferRules';
import { UserFacingError } from '../base/i18n/errorNotice';
import { translate } from '../base/i18n/translate';
import { mimeOf } from '../base/model/media';
import type { CanvasItem, Workspace } from '../base/model/document';

export interface CollectorImportHost {
  /** The canvas is ready, no switch runs, no other media work runs and no update holds the window. */
  ready(): boolean;
  /** The local workspace (read-only legacy canvases) is shown. */
  localScope(): boolean;
  scopeKey(): string;
  workspace(): Workspace | null;
  importFiles(paths: string[]): Promise<ImportedAsset[]>;
  importBytes(bytes: Uint8Array, name: string): Promise<ImportedAsset>;
  importRemoteImage(url: string): Promise<ImportedAsset>;
  /**
   * Adds the items to the canvas as one undo step that selects them; false when the canvas is no
   * longer in the workspace.
   */
  addItems(canvasId: string, items: CanvasItem[]): boolean;
  flush(): Promise<void>;
  /** The board's size on screen, for the insert point (none while the board is not shown). */
  boardSize(): { width: number; height: number } | undefined;
}

const UNSUPPORTED = '支持图片、视频、音频文件，以及网页链接和文字。';

function isStringArray(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((entry) => typeof entry === 'string');
}

function contentOf(payload: unknown): ContentEntry[] | null {
  if (typeof payload !== 'object' || payload === null || Array.isArray(payload)) return null;
  const content = (payload as { content?: unknown }).content;
  if (!Array.isArray(content)) return null;
  return content.filter((entry): entry is ContentEntry => {
    if (typeof entry !== 'object' || entry === null) return false;
    const kind = (entry as { kind?: unknown }).kind;
    if (kind === 'text') return typeof (entry as { text?: unknown }).text === 'string';
    if (kind === 'link' || kind === 'image') return typeof (entry as { url?: unknown }).url === 'string';
    if (kind === 'file') return typeof (entry as { name?: unknown }).name === 'string' && typeof (entry as { dataUrl?: unknown }).dataUrl === 'string';
    return false;
  });
}

/** The bytes of a dropped file: a base64 data URL within the size limit. */
export function fileBytes(name: string, dataUrl: string): Uint8Array {
  const comma = dataUrl.indexOf(',');
  const head = comma === -1 ? '' : dataUrl.slice(0, comma);
  if (!/^data:[^,]*;base64$/i.test(head)) throw new UserFacingError(translate('文件读取失败：{v0}', { v0: name }));
  const payload = dataUrl.slice(comma + 1).replace(/\s+/g, '');
  if (payload.length > Math.ceil(MAX_DATA_IMAGE_BYTES / 3) * 4) throw new UserFacingError(translate('文件读取失败：{v0}', { v0: name }));
  let binary: string;
  try {
    binary = atob(payload);
  } catch {
    throw new UserFacingError(translate('文件读取失败：{v0}', { v0: name }));
  }
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** Adds a collector drop to the active canvas; fails with a text the user can read. */
export async function collectorDropImport(host: CollectorImportHost, payload: unknown): Promise<CanvasItem[]> {
  if (!host.ready()) throw new UserFacingError(translate('请等待画布准备就绪后再拖入素材。'));
  if (host.localScope()) throw new UserFacingError(translate('请先打开一张云画布，再拖入素材。'));
  const start = host.workspace();
  const canvas = start?.projects.find((project) => project.id === start.activeProjectId);
  if (!start || !canvas) throw new UserFacingError(translate('请等待画布准备就绪后再拖入素材。'));
  const scope = host.scopeKey();
  const point = insertPointOn(canvas, host.boardSize(), { width: window.innerWidth, height: window.innerHeight });

  // The collector adds only to canvases of the account: files over the cloud's limit stay out.
  const importer = cloudLimitedImporter(host, () => true);
  let items: CanvasItem[] = [];
  if (isStringArray(payload)) {
    if (payload.length === 0 || payload.some((path) => mimeOf(path) === undefined)) throw new UserFacingError(translate(UNSUPPORTED));
    const { kept, refused } = withinCloudLimit(await host.importFiles(payload), true);
    items = await mediaItemsFor(kept, point);
    if (refused !== null) {
      addTo(host, scope, canvas.id, items);
      if (items.length > 0) await host.flush();
      throw new UserFacingError(refused);
    }
  } else {
    const entries = contentOf(payload);
    if (!entries || entries.length === 0) throw new UserFacingError(translate(UNSUPPORTED));
    if (entries.some((entry) => entry.kind === 'file' && mimeOf(entry.name) === undefined)) throw new UserFacingError(translate(UNSUPPORTED));
    // Entries are placed in order up to the first failure; what was placed before it is still added.
    let failure: { error: unknown } | null = null;
    for (const [n, entry] of entries.entries()) {
      const at = gridPoint(point, n);
      try {
        if (entry.kind === 'file') {
          const asset = await importer.importBytes(fileBytes(entry.name, entry.dataUrl), entry.name);
          items.push(...(await mediaItemsFor([asset], at)));
        } else {
          const placed = await placeContentEntries([entry], at, importer);
          items.push(...placed.items);
          if (placed.messages.length > 0) throw new UserFacingError(placed.messages[0]);
        }
      } catch (error) {
        failure = { error };
        break;
      }
    }
    if (failure) {
      if (items.length > 0) {
        addTo(host, scope, canvas.id, items);
        await host.flush();
      }
      throw failure.error;
    }
  }
  addTo(host, scope, canvas.id, items);
  await host.flush();
  return items;
}

function addTo(host: CollectorImportHost, scope: string, canvasId: string, items: CanvasItem[]): void {
  const switched = () => new UserFacingError(translate('画布已切换，请重新拖入素材。'));
  const now = host.workspace();
  if (host.scopeKey() !== scope || !now?.projects.some((project) => project.id === canvasId)) throw switched();
  if (items.length === 0) return;
  if (!host.addItems(canvasId, items)) throw switched();
}
