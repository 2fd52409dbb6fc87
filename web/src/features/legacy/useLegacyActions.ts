// The main view's actions on older canvases: viewing one read-only (with the way back to the cloud
// canvas that was open), converting, exporting and deleting one. Each runs as a canvas operation;
// failures end as toasts (or, for the list, pass on to become the row's result).
import { useCallback, useRef, useState } from 'react';
import { translate } from '../../base/i18n/translate';
import { convertLegacyCanvas, LEGACY_ROW_PREFIX, type LegacyRow, type Slots } from './legacyState';

/** What the actions need of the cloud controller. */
export interface LegacyController {
  viewLocal(): Promise<void>;
  /** Resolves whether the file was written (false: the save dialog was cancelled). */
  exportLocal(canvasId: string): Promise<boolean>;
  deleteLocal(canvasId: string): Promise<void>;
  upload(canvasId: string, origin: 'local', rethrow: true): Promise<void>;
  openCanvas(rowId: string): Promise<unknown>;
}

export interface LegacyActionsOptions {
  controller: LegacyController;
  /** Remaining cloud-canvas slots (undefined while the quota is unknown). */
  slots: Slots | undefined;
  /** The row id of the cloud canvas open now, if any. */
  openCloudRow(): string | null;
  /** The cloud rows' ids in the sidebar's order. */
  cloudRows(): readonly string[];
  setCanvasOperation(on: boolean): void;
  clearSelection(): void;
  closeDialog(): void;
  notify(message: string, error?: boolean): void;
  /** The message of a failed legacy action (`legacyReason` with the controller's messages). */
  reason(error: unknown): string;
}

/** The canvas being viewed and the cloud row to go back to. */
export interface LegacyView {
  id: string;
  back: string | null;
}

export interface LegacyActions {
  view: LegacyView | null;
  /** Shows a legacy canvas read-only. */
  show(row: Pick<LegacyRow, 'id'>): Promise<void>;
  /** Leaves the viewer for the remembered cloud canvas, else the first one. */
  back(): Promise<void>;
  /** Converts one canvas (failures pass on). */
  convert(row: Pick<LegacyRow, 'id'>): Promise<void>;
  /** Exports one canvas; resolves whether it was written (failures pass on). */
  exportOne(row: Pick<LegacyRow, 'id'>): Promise<boolean>;
  /** Deletes one canvas, leaving the viewer when it showed it (failures pass on). */
  remove(row: Pick<LegacyRow, 'id'>): Promise<void>;
  /** The viewer's buttons: toasts instead of failures passed on. */
  convertViewed(): Promise<void>;
  exportViewed(): Promise<void>;
  deleteViewed(): Promise<void>;
}

function canvasIdOf(row: Pick<LegacyRow, 'id'>): string {
  return row.id.startsWith(LEGACY_ROW_PREFIX) ? row.id.slice(LEGACY_ROW_PREFIX.length) : row.id;
}

export function useLegacyActions(options: LegacyActionsOptions): LegacyActions {
  const [view, setView] = useState<LegacyView | null>(null);
  const latest = useRef(options);
  latest.current = options;
  const viewRef = useRef(view);
  viewRef.current = view;

  const asOperation = useCallback(async <T>(work: () => Promise<T>): Promise<T> => {
    latest.current.setCanvasOperation(true);
    try {
      return await work();
    } finally {
      latest.current.setCanvasOperation(false);
    }
  }, []);

  const back = useCallback(async () => {
    const o = latest.current;
    const remembered = viewRef.current?.back ?? null;
    setView(null);
    const rows = o.cloudRows();
    const target = remembered !== null && rows.includes(remembered) ? remembered : rows[0];
    if (target === undefined) return;
    try {
      await asOperation(() => o.controller.openCanvas(target));
    } catch (error) {
      o.notify(o.reason(error), true);
    }
  }, [asOperation]);

  const show = useCallback(
    async (row: Pick<LegacyRow, 'id'>) => {
      const o = latest.current;
      const next = { id: canvasIdOf(row), back: viewRef.current?.back ?? o.openCloudRow() };
      o.closeDialog();
      o.clearSelection();
      setView(next);
      try {
        await asOperation(() => o.controller.viewLocal());
      } catch (error) {
        setView((current) => (current === next ? null : current));
        o.notify(o.reason(error), true);
      }
    },
    [asOperation],
  );

  const convert = useCallback(
    (row: Pick<LegacyRow, 'id'>) =>
      asOperation(() => convertLegacyCanvas(row, latest.current.slots, (id) => latest.current.controller.upload(id, 'local', true))),
    [asOperation],
  );

  const exportOne = useCallback(
    (row: Pick<LegacyRow, 'id'>) => asOperation(() => latest.current.controller.exportLocal(canvasIdOf(row))),
    [asOperation],
  );

  const remove = useCallback(
    async (row: Pick<LegacyRow, 'id'>) => {
      const id = canvasIdOf(row);
      await asOperation(() => latest.current.controller.deleteLocal(id));
      if (viewRef.current?.id === id) await back();
    },
    [asOperation, back],
  );

  const viewedRow = () => (viewRef.current ? { id: viewRef.current.id } : null);

  const convertViewed = useCallback(async () => {
    const row = viewedRow();
    if (!row) return;
    try {
      await convert(row);
      setView(null);
      latest.current.notify(translate('已转为云画布，这台设备上的原画布已保留。'));
    } catch (error) {
      latest.current.notify(latest.current.reason(error), true);
    }
  }, [convert]);

  const exportViewed = useCallback(async () => {
    const row = viewedRow();
    if (!row) return;
    try {
      if (await exportOne(row)) latest.current.notify(translate('画布已导出'));
    } catch (error) {
      latest.current.notify(latest.current.reason(error), true);
    }
  }, [exportOne]);

  const deleteViewed = useCallback(async () => {
    const row = viewedRow();
    if (!row) return;
    latest.current.closeDialog();
    try {
      await remove(row);
    } catch (error) {
      latest.current.notify(latest.current.reason(error), true);
    }
  }, [remove]);

  return { view, show, back, convert, exportOne, remove, convertViewed, exportViewed, deleteViewed };
}
