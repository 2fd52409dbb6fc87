// What comes onto the board and leaves it through the native side: files dropped or chosen,
// content dropped or pasted, the selection copied to the clipboard. Each import lands in the canvas
// that was active when it began; the busy text shows while it runs and the outcome is told.
import { useCallback, useEffect, useMemo, useRef, type RefObject } from 'react';
import type { NativeDroppedFile } from '../../base/bridge/fileDrop';
import { currentShell } from '../../base/bridge/flag';
import type { LibraryBridge } from '../../base/bridge/nativeBridge';
import { errorNotice } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import type { Canvas, CanvasItem, Point } from '../../base/model/document';
import { MEDIA_TYPES, mediaKind } from '../../base/model/media';
import { assetAsPng, renderSelectionPng } from '../surface/renderSelectionPng';
import { base64Of, copiesOriginal, copyErrorText, selectionClipboardKind, selectionHtml, selectionPlainText } from './clipboard';
import { cloudLimitedImporter, overCloudLimit, overCloudLimitText, withinCloudLimit } from './cloudLimit';
import { mediaItemsFor, pastePlacement, pasteText, placeContentEntries, type ContentEntry, type EntryImporter, type ImportedAsset } from './drop';
import { defaultInsertPoint, freeInsertPoint } from './itemEdit';
import { collectedText, failuresNotice, SOME_FILES_FAILED } from './transferRules';

/** Shows a toast; `detail` is the technical detail of an error. */
export type Notify = (message: string, kind: 'error' | 'info', detail?: string) => void;

/** The board side as the transfers read it when they run (always the latest). */
export interface TransferState {
  props: { busy?: (text: string | null) => void; notify: Notify };
  canvas: Canvas | undefined;
  selection: string[];
}

export function errorText(error: unknown): string {
  return typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
}

/**
 * Tells a failure: its own text when the user can read it (the Chinese texts imports report), else
 * the fallback with the text (an English guard text such as "Workspace is changing") as detail.
 */
export function notifyFailure(notify: Notify, error: unknown, fallback?: string): void {
  const notice = errorNotice(error, fallback);
  notify(notice.message, 'error', notice.detail);
}

/** A failure toast that also says what was added meanwhile. */
function withCollected(failure: string, added: number, skipped = 0): string {
  return added > 0 ? `${failure}\n${collectedText(added, skipped)}` : failure;
}

export function useBoardTransfer(
  bridge: LibraryBridge,
  notify: Notify,
  latest: RefObject<TransferState>,
  /** Appends items to a canvas as one undo step (false when it is gone). */
  addItems: (items: CanvasItem[], canvasId?: string) => boolean,
  /** The items of a canvas of the workspace, undefined when it is gone. */
  present: (canvasId: string) => CanvasItem[] | undefined,
) {
  const insertPoint = useCallback((): Point => {
    const board = document.querySelector('.board-canvas');
    const rect = board?.getBoundingClientRect();
    const size = rect && rect.width > 0 ? rect : { width: window.innerWidth - 230, height: window.innerHeight - 64 };
    const canvas = latest.current.canvas;
    return freeInsertPoint(defaultInsertPoint(canvas?.viewport, size), canvas?.items ?? [], canvas?.viewport.zoom);
  }, [latest]);

  // The aspect ratio of an imported image the import could not size: loaded from its asset, 3 s at most.
  const measureImage = useCallback(
    (asset: ImportedAsset) =>
      new Promise<number | undefined>((resolve) => {
        const src = bridge.assetUrl(asset.id);
        if (!src) return resolve(undefined);
        const image = new Image();
        const timer = setTimeout(() => resolve(undefined), 3_000);
        image.onload = () => {
          clearTimeout(timer);
          resolve(image.naturalHeight > 0 ? image.naturalWidth / image.naturalHeight : undefined);
        };
        image.onerror = () => {
          clearTimeout(timer);
          resolve(undefined);
        };
        image.src = src;
      }),
    [bridge],
  );

  // Additions to an account canvas leave out files over the cloud's limit.
  const cloud = useCallback(() => bridge.accountWorkspace?.() === true, [bridge]);
  const importer: EntryImporter = useMemo(
    () =>
      cloudLimitedImporter(
        {
          importRemoteImage: (url) => bridge.callLibrary<ImportedAsset>('import_remote_image', { url }),
          importBytes: (bytes, name) => bridge.callLibrary<ImportedAsset>('import_bytes', bytes, { headers: { 'x-name': encodeURIComponent(name) } }),
          measure: measureImage,
        },
        cloud,
      ),
    [bridge, measureImage, cloud],
  );

  // Drops of content run one after another, each into the canvas active when it arrived.
  const dropChain = useRef<Promise<void>>(Promise.resolve());
  const dropContent = useCallback(
    (entries: ContentEntry[], point: Point) => {
      const canvasId = latest.current.canvas?.id;
      dropChain.current = dropChain.current.then(async () => {
        latest.current.props.busy?.(translate('正在收集素材…'));
        try {
          const { items, messages } = await placeContentEntries(entries, point, importer);
          if (canvasId && present(canvasId)) addItems(items, canvasId);
          if (messages.length > 0) latest.current.props.notify(messages.join('\n'), 'error');
        } finally {
          latest.current.props.busy?.(null);
        }
      });
    },
    [latest, addItems, importer, present],
  );

  const importFiles = useCallback(
    async (files: File[], point: Point) => {
      const canvasId = latest.current.canvas?.id;
      latest.current.props.busy?.(translate('正在导入素材…'));
      const assets: ImportedAsset[] = [];
      const failures: unknown[] = [];
      try {
        for (const file of files) {
          try {
            if (file.size > 128 * 1024 * 1024) throw new Error(translate('这个文件较大，请用顶部「导入素材」直接选择原文件。'));
            if (!mediaKind(file.name, file.type)) throw new Error(translate('不支持这个文件格式：{v0}', { v0: file.name }));
            if (cloud() && overCloudLimit(file.size)) throw new Error(overCloudLimitText());
            const bytes = new Uint8Array(await file.arrayBuffer());
            assets.push(await bridge.callLibrary<ImportedAsset>('import_bytes', bytes, { headers: { 'x-name': encodeURIComponent(file.name) } }));
          } catch (error) {
            failures.push(error);
          }
        }
        const items = await mediaItemsFor(assets, point, measureImage);
        if (canvasId) addItems(items, canvasId);
        // One toast: a later one would replace the failures.
        if (failures.length > 0) {
          const notice = failuresNotice(failures);
          notify(withCollected(notice.message, items.length), 'error', notice.detail);
        } else if (items.length > 0) notify(collectedText(items.length), 'info');
      } catch (error) {
        notifyFailure(notify, error);
      } finally {
        latest.current.props.busy?.(null);
      }
    },
    [latest, addItems, bridge, notify, measureImage, cloud],
  );

  // Files dropped from another program come by path: the same rules as dropped files, then one
  // import of the accepted paths.
  const importPaths = useCallback(
    async (files: readonly NativeDroppedFile[], refused: readonly string[], point: Point) => {
      const canvasId = latest.current.canvas?.id;
      const failures = refused.map((name) => translate('不支持这个文件格式：{v0}', { v0: name }));
      const paths: string[] = [];
      for (const file of files) {
        if (file.size > 128 * 1024 * 1024) failures.push(translate('这个文件较大，请用顶部「导入素材」直接选择原文件。'));
        else if (!mediaKind(file.name)) failures.push(translate('不支持这个文件格式：{v0}', { v0: file.name }));
        else if (cloud() && overCloudLimit(file.size)) failures.push(overCloudLimitText());
        else paths.push(file.path);
      }
      latest.current.props.busy?.(translate('正在导入素材…'));
      try {
        const imported = paths.length > 0 ? await bridge.callLibrary<ImportedAsset[]>('import_files', { paths }) : [];
        const { kept: assets, refused } = withinCloudLimit(imported, cloud());
        if (refused !== null) failures.push(refused);
        const items = await mediaItemsFor(assets, point, measureImage);
        if (canvasId) addItems(items, canvasId);
        if (failures.length > 0) notify(withCollected(failures.join('\n'), items.length), 'error');
        else if (items.length > 0) notify(collectedText(items.length), 'info');
      } catch (error) {
        notifyFailure(notify, error, SOME_FILES_FAILED);
      } finally {
        latest.current.props.busy?.(null);
      }
    },
    [latest, addItems, bridge, notify, measureImage, cloud],
  );

  const copying = useRef(false);
  const copySelection = useCallback(async () => {
    const { canvas: c, selection: ids } = latest.current;
    if (!c || copying.current) return;
    const chosen = new Set(ids);
    const items = c.items.filter((item) => chosen.has(item.id));
    if (items.length === 0) return;
    copying.current = true;
    const kind = selectionClipboardKind(items);
    const payload = { kind, items, text: selectionPlainText(items), html: selectionHtml(items), png: '' };
    try {
      if (copiesOriginal(items)) {
        const assetId = items[0].assetId as string;
        // The native side copies the original file: wait for a download of it in progress first.
        await bridge.waitForDownload(assetId);
        try {
          await bridge.callLibrary('copy_selection', { ...payload, asset: assetId });
        } catch (error) {
          throw new Error(copyErrorText(errorText(error)), { cause: error });
        }
      } else {
        const readAsset = async (id: string) => {
          try {
            return await bridge.callLibrary<Uint8Array>('read_asset_bytes', { id });
          } catch (error) {
            throw new Error(copyErrorText(errorText(error)), { cause: error });
          }
        };
        let png: Uint8Array | null = null;
        const single = items.length === 1 ? items[0] : undefined;
        if (single?.type === 'image' && single.assetId) {
          await bridge.waitForDownload(single.assetId);
          png = await assetAsPng(await readAsset(single.assetId));
        } else if (kind === 'image') {
          const rendered = await renderSelectionPng(items, async (id) => new Blob([(await readAsset(id)) as BlobPart]));
          png = new Uint8Array(await rendered.arrayBuffer());
        }
        await bridge.callLibrary('copy_selection', { ...payload, png: png ? base64Of(png) : '' });
      }
      notify(translate('已复制到剪贴板'), 'info');
    } catch (error) {
      notifyFailure(notify, error, '复制失败，请重试。');
    } finally {
      copying.current = false;
    }
  }, [latest, bridge, notify]);

  // A paste is media work like a drop: while it reads the clipboard and imports what it holds, the
  // busy text shows and a workspace transition waits, so that what it adds lands on the canvas
  // that was active at Ctrl+V.
  const paste = useCallback(async () => {
    const point = insertPoint();
    const canvasId = latest.current.canvas?.id;
    latest.current.props.busy?.(translate('正在导入素材…'));
    try {
      const reply = await bridge.callLibrary<{ kind?: string; items?: CanvasItem[]; assets?: ImportedAsset[]; skipped?: number } | null>('read_clipboard_selection');
      if (reply?.kind === 'items' && Array.isArray(reply.items)) {
        addItems(pastePlacement(reply.items, point), canvasId);
        return;
      }
      if (reply?.kind === 'files' && Array.isArray(reply.assets)) {
        const { kept, refused } = withinCloudLimit(reply.assets, cloud());
        const items = await mediaItemsFor(kept, point);
        addItems(items, canvasId);
        if (refused !== null) notify(withCollected(refused, items.length, reply.skipped), 'error');
        else if (reply.skipped) notify(collectedText(items.length, reply.skipped), 'info');
        return;
      }
      // Nothing of ours and no files: the clipboard's image through the shell, else its text.
      const clipboard = currentShell()?.clipboard;
      const image = clipboard ? await clipboard.readImage().catch(() => null) : null;
      if (image && image.width > 0 && image.height > 0) {
        const asset = await bridge.callLibrary<ImportedAsset>('import_rgba', image.rgba, {
          headers: { 'x-width': String(image.width), 'x-height': String(image.height) },
        });
        const { kept, refused } = withinCloudLimit([asset], cloud());
        if (refused !== null) throw new Error(refused);
        addItems(await mediaItemsFor(kept, point), canvasId);
        return;
      }
      let text: string | null;
      try {
        text = clipboard ? await clipboard.readText() : await navigator.clipboard.readText();
      } catch {
        notify(translate('无法读取剪贴板。可以将图片、视频或音频文件直接拖入画布。'), 'error');
        return;
      }
      const item = pasteText(text ?? '', point);
      if (item) addItems([item], canvasId);
    } catch (error) {
      notifyFailure(notify, error);
    } finally {
      latest.current.props.busy?.(null);
    }
  }, [latest, addItems, bridge, insertPoint, notify, cloud]);

  // Files chosen in the system file dialog are imported by path.
  const importChosenFiles = useCallback(async () => {
    const dialogs = currentShell()?.dialog;
    if (!dialogs) return;
    const canvasId = latest.current.canvas?.id;
    let chosen: null | string | string[];
    try {
      chosen = await dialogs.open({ multiple: true, filters: [{ name: translate('图片、视频和音频'), extensions: Object.keys(MEDIA_TYPES) }] });
    } catch (error) {
      notifyFailure(notify, error);
      return;
    }
    const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
    if (paths.length === 0) return;
    const point = insertPoint();
    latest.current.props.busy?.(translate('正在导入素材…'));
    try {
      const { kept, refused } = withinCloudLimit(await bridge.callLibrary<ImportedAsset[]>('import_files', { paths }), cloud());
      const items = await mediaItemsFor(kept, point);
      if (canvasId) addItems(items, canvasId);
      if (refused !== null) notify(withCollected(refused, items.length), 'error');
      else if (items.length > 0) notify(collectedText(items.length), 'info');
    } catch (error) {
      notifyFailure(notify, error);
    } finally {
      latest.current.props.busy?.(null);
    }
  }, [latest, addItems, bridge, insertPoint, notify, cloud]);

  // Drops outside the board are refused; the browser never handles a drop itself.
  useEffect(() => {
    const over = (event: DragEvent) => {
      if (!(event.target as Element | null)?.closest?.('.board-canvas')) {
        event.preventDefault();
        if (event.dataTransfer) event.dataTransfer.dropEffect = 'none';
      }
    };
    const drop = (event: DragEvent) => event.preventDefault();
    window.addEventListener('dragover', over);
    window.addEventListener('drop', drop);
    return () => {
      window.removeEventListener('dragover', over);
      window.removeEventListener('drop', drop);
    };
  }, []);

  return { insertPoint, dropContent, importFiles, importPaths, copySelection, paste, importChosenFiles };
}
