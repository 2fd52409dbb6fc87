// What the canvas manager on the settings page does through the main view: open, rename, export
// and delete account canvases, share one, and wait for the main view between batch steps.
import { failureMessageOf } from '../services/cloudController/messages';
import type { CanvasRow } from '../services/cloudController/types';
import { UserFacingError } from '../base/i18n/errorNotice';
import { translate } from '../base/i18n/translate';
import type { CanvasManagerActions, ManagerRow } from '../features/manager';
import type { Canvas } from '../base/model/document';
import { openRow, renameCanvas, withoutCanvas, type ActionHost } from '../features/sidebar/actions';

export const MANAGER_FAILURE = '操作未完成，本机内容已保留。请检查网络后重试。';
const BUSY_TEXT = '正在处理…';
const IDLE_POLL_MS = 100;
const IDLE_LIMIT_MS = 20_000;

/** The manager's row of an account canvas row. */
export function managerRow(row: CanvasRow): ManagerRow {
  return {
    id: row.id,
    title: row.title,
    kind: row.kind,
    cached: row.cached,
    updatedAt: row.updatedAt,
    active: row.active,
    paused: row.paused,
    ...(row.status ? { status: row.status } : {}),
  };
}

export interface ManagerDeps {
  host: ActionHost;
  /** Removes canvases (the host's controller opens them). */
  controller: {
    toggleCanvas(rowId: string, on: boolean, strict?: boolean): Promise<void>;
  };
  /** The account rows now: cloud canvases and those held only on this device. */
  rows(): readonly CanvasRow[];
  /** The store holds the account workspace (not the local one of older canvases). */
  accountScope(): boolean;
  /** Writes a canvas as a package file; resolves whether it was written. */
  exportPackage(canvas: Canvas): Promise<boolean>;
  /** Clears the title menu and closes the settings dialog after a canvas opened. */
  closeSettings(): void;
  /** Opens the share dialog for a row; absent without a session. */
  share?: (row: ManagerRow) => void;
  /** The controller's failure text (with the device hint of the credential help). */
  message?: (error: unknown) => string;
  /** Timers (the page's by default). */
  now?: () => number;
  sleep?: (ms: number) => Promise<void>;
}

export function managerActions(deps: ManagerDeps): CanvasManagerActions {
  const { host } = deps;
  const now = deps.now ?? (() => Date.now());
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));

  const asOperation = async <T>(run: () => Promise<T>): Promise<T> => {
    host.setBusy(translate(BUSY_TEXT), { canvasOperation: true });
    try {
      return await run();
    } finally {
      host.setBusy('');
    }
  };

  const loaded = (id: string): Canvas | undefined =>
    deps.accountScope() ? host.workspace()?.projects.find((canvas) => canvas.id === id) : undefined;

  // The row's canvas in the loaded document, opening the row first when it is not loaded.
  const canvasOf = async (row: ManagerRow): Promise<Canvas> => {
    let canvas = loaded(row.id);
    if (!canvas) {
      const opened = await host.controller.openCanvas(row.id).catch(() => false);
      canvas = opened ? loaded(row.id) : undefined;
    }
    if (!canvas) throw new UserFacingError(translate(MANAGER_FAILURE));
    return canvas;
  };

  return {
    open: (row) =>
      asOperation(async () => {
        const opened = await openRow(host, row.id);
        if (opened) deps.closeSettings();
        return opened;
      }),
    rename: (row, name) =>
      asOperation(async () => {
        renameCanvas(host, (await canvasOf(row)).id, name);
      }),
    exportCanvas: (row) =>
      asOperation(async () => {
        const canvas = await canvasOf(row);
        await host.flush();
        await deps.exportPackage(loaded(canvas.id) ?? canvas);
      }),
    remove: (row) =>
      asOperation(async () => {
        host.clearSelection();
        if (row.kind === 'local') {
          // Held only on this device (a recovery copy, a canvas not uploaded yet): deleted from the
          // document like the title menu's delete, after a restore point.
          if (!loaded(row.id)) throw new UserFacingError(translate(MANAGER_FAILURE));
          await host.flush();
          await host.checkpoint();
          host.change((workspace) => withoutCanvas(workspace, row.id));
          await host.flush();
          return;
        }
        await deps.controller.toggleCanvas(row.id, false, true);
      }),
    ...(deps.share ? { share: deps.share } : {}),
    waitIdle: async () => {
      const end = now() + IDLE_LIMIT_MS;
      while ((host.controllerBusy() || host.switching() || host.busyText() !== '') && now() < end) await sleep(IDLE_POLL_MS);
    },
    latest: (id) => {
      const row = deps.rows().find((each) => each.id === id);
      return row ? managerRow(row) : undefined;
    },
    reason: (error) => (error instanceof UserFacingError ? error.message : (deps.message ?? failureMessageOf)(error)),
  };
}
