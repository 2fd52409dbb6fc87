// What comes onto the board and leaves it through the native side: files dropped or chosen,
// content dropped or pasted, the selection copied to the clipboard. Every addition takes one road
// (`add`): it is media work under its busy text (so a workspace transition waits for it), its
// items land in the canvas that was active when it began, and its outcome is told by the rules of
// transferRules.ts. On an account canvas files over the cloud's limit stay out (cloudLimit.ts).
import { useCallback, useEffect, useMemo, useRef, type RefObject } from 'react';
import type { NativeDroppedFile } from '../../base/bridge/fileDrop';
import { currentShell, type ClipboardImage } from '../../base/bridge/flag';
import type { LibraryBridge } from '../../base/bridge/nativeBridge';
import { errorNotice } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import type { Canvas, CanvasItem, Point } from '../../base/model/document';
import { MEDIA_TYPES } from '../../base/model/media';
import { cloudLimitedImporter, withinCloudLimit } from './cloudLimit';
import { copyItems } from './copyOut';
import { mediaItemsFor, pastePlacement, pasteText, placeContentEntries, type ContentEntry, type EntryImporter, type ImportedAsset } from './drop';
import { additionNotices, chosenPaths, fileRefusal, insertPointOn, pasteSource, SOME_FILES_FAILED, type AdditionNotices, type Counting } from './transferRules';

/** Shows a toast; `detail` is the technical detail of an error. */
export type Notify = (message: string, kind: 'error' | 'info', detail?: string) => void;

/** The board side as the transfers read it when they run (always the latest). */
export interface TransferState {
  /** `settling`: an operation still makes or uploads the canvas on screen; it takes no addition until it ends. */
  props: { busy?: (text: string | null) => void; notify: Notify; settling?: boolean };
  canvas: Canvas | undefined;
  selection: string[];
}

/**
 * Tells a failure: its own text when the user can read it (the Chinese texts imports report), else
 * the fallback with the text (an English guard text such as "Workspace is changing") as detail.
 */
export function notifyFailure(notify: Notify, error: unknown, fallback?: string): void {
  const notice = errorNotice(error, fallback);
  notify(notice.message, 'error', notice.detail);
}

/** What an addition puts on its canvas, and what it tells. */
interface Addition extends AdditionNotices {
  items: CanvasItem[];
}

/** One addition on the road: its busy text, the canvas it lands in, and how it reads what it adds. */
interface Transfer {
  label: string;
  canvasId: string | undefined;
  /** The fallback of a failure whose text the user cannot read. */
  fallback?: string;
  read(): Promise<Addition>;
}

// The aspect ratio of an imported image the import could not size: loaded from its address, 3 s at most.
function measureImage(src: string): Promise<number | undefined> {
  return new Promise((resolve) => {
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
  });
}

export function useBoardTransfer(
  bridge: LibraryBridge,
  notify: Notify,
  latest: RefObject<TransferState>,
  /** Appends items to a canvas as one undo step (false when it is gone). */
  addItems: (items: CanvasItem[], canvasId: string) => boolean,
  /** The board's element: its size places pasted content, and drops elsewhere are refused. */
  board: RefObject<HTMLElement | null>,
) {
  const insertPoint = useCallback(
    (): Point => insertPointOn(latest.current.canvas, board.current?.getBoundingClientRect(), { width: window.innerWidth, height: window.innerHeight }),
    [latest, board],
  );

  const measure = useCallback((asset: ImportedAsset) => measureImage(bridge.assetUrl(asset.id)), [bridge]);
  // Additions to an account canvas leave out files over the cloud's limit.
  const cloud = useCallback(() => bridge.accountWorkspace?.() === true, [bridge]);
  const importer: EntryImporter = useMemo(
    () =>
      cloudLimitedImporter(
        {
          importRemoteImage: (url) => bridge.callLibrary<ImportedAsset>('import_remote_image', { url }),
          importBytes: (bytes, name) => bridge.callLibrary<ImportedAsset>('import_bytes', bytes, { headers: { 'x-name': encodeURIComponent(name) } }),
          measure,
        },
        cloud,
      ),
    [bridge, measure, cloud],
  );
  const importPaths = useCallback((paths: string[]) => bridge.callLibrary<ImportedAsset[]>('import_files', { paths }), [bridge]);

  // The one road of every addition.
  const add = useCallback(
    async (transfer: Transfer): Promise<void> => {
      // What reached a canvas still being put into the cloud would be taken for another device's
      // unsent work when it opens live, and kept apart as a recovery copy: nothing is read until then.
      if (latest.current.props.settling === true) {
        notify(translate('请等待画布准备就绪后再拖入素材。'), 'error');
        return;
      }
      latest.current.props.busy?.(transfer.label);
      try {
        const { items, error, info } = await transfer.read();
        if (transfer.canvasId) addItems(items, transfer.canvasId);
        if (error) notify(error.message, 'error', error.detail);
        if (info) notify(info, 'info');
      } catch (failure) {
        notifyFailure(notify, failure, transfer.fallback);
      } finally {
        latest.current.props.busy?.(null);
      }
    },
    [latest, addItems, notify],
  );

  /** Media items for imported assets (those over the cloud's limit left out), with what the addition tells. */
  const fromAssets = useCallback(
    async (assets: readonly ImportedAsset[], point: Point, told: { failures?: unknown[]; skipped?: number; counting: Counting }): Promise<Addition> => {
      const { kept, refused } = withinCloudLimit(assets, cloud());
      const items = await mediaItemsFor(kept, point, measure);
      const failures = refused === null ? told.failures : [...(told.failures ?? []), refused];
      return { items, ...additionNotices({ ...told, failures, added: items.length }) };
    },
    [measure, cloud],
  );

  const importing = translate('正在导入素材…');

  // Drops of content run one after another, each into the canvas active when it arrived.
  const dropChain = useRef<Promise<void>>(Promise.resolve());
  const dropContent = useCallback(
    (entries: ContentEntry[], point: Point) => {
      const canvasId = latest.current.canvas?.id;
      dropChain.current = dropChain.current.then(() =>
        add({
          label: translate('正在收集素材…'),
          canvasId,
          read: async () => {
            const { items, messages } = await placeContentEntries(entries, point, importer);
            return { items, ...additionNotices({ added: items.length, failures: messages, counting: 'never' }) };
          },
        }),
      );
    },
    [latest, add, importer],
  );

  // Files dropped on the board are read into the page and imported one by one.
  const importFiles = useCallback(
    (files: File[], point: Point) =>
      add({
        label: importing,
        canvasId: latest.current.canvas?.id,
        read: async () => {
          const assets: ImportedAsset[] = [];
          const failures: unknown[] = [];
          for (const file of files) {
            const refusal = fileRefusal(file, cloud());
            if (refusal !== null) {
              failures.push(refusal);
              continue;
            }
            try {
              assets.push(await importer.importBytes(new Uint8Array(await file.arrayBuffer()), file.name));
            } catch (error) {
              failures.push(error);
            }
          }
          return fromAssets(assets, point, { failures, counting: 'always' });
        },
      }),
    [latest, add, importer, fromAssets, importing, cloud],
  );

  // Files dropped from another program come by path: the same rules, then one import of the
  // accepted paths.
  const importDroppedPaths = useCallback(
    (files: readonly NativeDroppedFile[], refused: readonly string[], point: Point) =>
      add({
        label: importing,
        canvasId: latest.current.canvas?.id,
        fallback: SOME_FILES_FAILED,
        read: async () => {
          const failures: unknown[] = refused.map((name) => translate('不支持这个文件格式：{v0}', { v0: name }));
          const paths: string[] = [];
          for (const file of files) {
            const refusal = fileRefusal(file, cloud());
            if (refusal !== null) failures.push(refusal);
            else paths.push(file.path);
          }
          return fromAssets(paths.length > 0 ? await importPaths(paths) : [], point, { failures, counting: 'always' });
        },
      }),
    [latest, add, importPaths, fromAssets, importing, cloud],
  );

  // Files chosen in the system file dialog are imported by path.
  const importChosenFiles = useCallback(async () => {
    const dialogs = currentShell()?.dialog;
    if (!dialogs) return;
    const canvasId = latest.current.canvas?.id;
    let paths: string[];
    try {
      paths = chosenPaths(await dialogs.open({ multiple: true, filters: [{ name: translate('图片、视频和音频'), extensions: Object.keys(MEDIA_TYPES) }] }));
    } catch (error) {
      notifyFailure(notify, error);
      return;
    }
    if (paths.length === 0) return;
    const point = insertPoint();
    await add({ label: importing, canvasId, read: async () => fromAssets(await importPaths(paths), point, { counting: 'always' }) });
  }, [latest, add, importPaths, fromAssets, insertPoint, notify, importing]);

  // A paste is media work like a drop: while it reads the clipboard and imports what it holds, a
  // workspace transition waits, so that what it adds lands on the canvas that was active at Ctrl+V.
  // This program's own copy comes back as items, files as imported media; else the clipboard's
  // image through the shell, else its text.
  const paste = useCallback(async () => {
    const point = insertPoint();
    await add({
      label: importing,
      canvasId: latest.current.canvas?.id,
      read: async (): Promise<Addition> => {
        const source = pasteSource(await bridge.callLibrary('read_clipboard_selection'));
        if (source.kind === 'items') return { items: pastePlacement(source.items, point) };
        if (source.kind === 'files') return fromAssets(source.assets, point, { skipped: source.skipped, counting: 'skipped' });
        // A picture that is offered but cannot be read is said so, never taken for text.
        const clipboard = currentShell()?.clipboard;
        let image: ClipboardImage | null;
        try {
          image = clipboard ? await clipboard.readImage() : null;
        } catch {
          return { items: [], error: { message: translate('无法读取剪贴板。可以将图片、视频或音频文件直接拖入画布。') } };
        }
        if (image && image.width > 0 && image.height > 0) {
          const asset = await bridge.callLibrary<ImportedAsset>('import_rgba', image.rgba, {
            headers: { 'x-width': String(image.width), 'x-height': String(image.height) },
          });
          return fromAssets([asset], point, { counting: 'skipped' });
        }
        let text: string | null;
        try {
          text = clipboard ? await clipboard.readText() : await navigator.clipboard.readText();
        } catch {
          return { items: [], error: { message: translate('无法读取剪贴板。可以将图片、视频或音频文件直接拖入画布。') } };
        }
        const item = pasteText(text ?? '', point);
        return { items: item ? [item] : [] };
      },
    });
  }, [latest, add, bridge, fromAssets, insertPoint, importing]);

  // One copy at a time; the selected items in canvas order.
  const copying = useRef(false);
  const copySelection = useCallback(async () => {
    const { canvas, selection } = latest.current;
    if (!canvas || copying.current) return;
    const chosen = new Set(selection);
    const items = canvas.items.filter((item) => chosen.has(item.id));
    if (items.length === 0) return;
    copying.current = true;
    try {
      await copyItems(bridge, items);
      notify(translate('已复制到剪贴板'), 'info');
    } catch (error) {
      notifyFailure(notify, error, '复制失败，请重试。');
    } finally {
      copying.current = false;
    }
  }, [latest, bridge, notify]);

  // Drops outside the board are refused; the browser never handles a drop itself.
  useEffect(() => {
    const over = (event: DragEvent) => {
      const target = event.target instanceof Node ? event.target : null;
      if (!target || !board.current?.contains(target)) {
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
  }, [board]);

  return { insertPoint, dropContent, importFiles, importPaths: importDroppedPaths, copySelection, paste, importChosenFiles };
}
