// What the sidebar, the top bar and the canvas dialogs do when confirmed: creating, renaming,
// deleting and opening canvases, and making the welcome canvas. The main view hands in a host that
// reaches its store, its cloud controller and its busy label; nothing here keeps state of its own.
import type { AccountQuota } from '../../services/cloudSync/client';
import { technicalLine } from '../../services/cloudSync/diagnostics';
import type { CanvasMaker } from '../../services/cloudController/types';
import { errorNotice } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import { createCanvas, nowIso, type Canvas, type Workspace } from '../../base/model/document';
import { newCanvas } from '../../base/defaults/newItems';

export const NAME_LIMIT = 80;

/** What decides whether a cloud canvas can be made now. */
export interface CreationState {
  signedIn: boolean;
  available: boolean;
  online: boolean;
  quota: Pick<AccountQuota, 'liveCanvasLimit' | 'liveCanvasCount'> | null;
  /** The controller runs no operation. */
  idle: boolean;
}

/** Whether the account has used all of its live canvases. */
function limitReached(quota: CreationState['quota']): boolean {
  const limit = quota?.liveCanvasLimit;
  return typeof limit === 'number' && (quota?.liveCanvasCount ?? 0) >= limit;
}

/** Why no cloud canvas can be made now (translated), or null when one can. */
export function creationBlockedReason(state: CreationState): string | null {
  if (state.signedIn && state.available && state.online && state.quota && !limitReached(state.quota) && state.idle) return null;
  if (!state.online) return translate('当前离线，联网后才能新建或导入画布。');
  if (limitReached(state.quota)) return translate('云画布名额已用完，请先删除不需要的云画布。');
  // A cloud operation is running (the first sign-in on a device opens and downloads the account's
  // canvases): nothing is wrong, creating waits until it ends.
  if (state.signedIn && state.available && !state.idle) return translate('正在同步云画布，稍后即可新建。');
  return translate('云画布名额已满或暂时无法连接，请刷新后重试。');
}

/** The busy label of the main view; "" is idle. */
export interface BusyOptions {
  settling?: boolean;
  canvasOperation?: boolean;
}

/** The controller's operations the actions use (the cloud controller fits). */
export interface ActionController {
  openCanvas(rowId: string): Promise<boolean>;
  addLocalCanvas(make: CanvasMaker): Promise<boolean>;
  upload(canvasId: string, origin: 'account', rethrow?: boolean): Promise<void>;
  deleteCloudCanvas(rowId: string): Promise<boolean>;
  isLiveCanvas(canvasId: string): boolean;
}

/** The parts of the main view the actions act through. */
export interface ActionHost {
  controller: ActionController;
  /** The controller runs an operation. */
  controllerBusy(): boolean;
  /** The signed-in account, if any. */
  accountId(): string | null;
  /** The workspace switches. */
  switching(): boolean;
  busyText(): string;
  /** Sets the busy label; "" clears it with its options. */
  setBusy(text: string, options?: BusyOptions): void;
  workspace(): Workspace | null;
  change(edit: (workspace: Workspace) => Workspace): void;
  flush(): Promise<void>;
  checkpoint(): Promise<void>;
  notify(message: string, error?: boolean, detail?: string): void;
  clearSelection(): void;
  clearSearch(): void;
  openSettings(page: string): void;
}

function detailOf(error: unknown): string | undefined {
  return technicalLine(error) ?? errorNotice(error).detail;
}

function hasCanvas(host: ActionHost, canvasId: string): boolean {
  return host.workspace()?.projects.some((canvas) => canvas.id === canvasId) ?? false;
}

async function withBusy<T>(host: ActionHost, text: string, options: BusyOptions, run: () => Promise<T>): Promise<T> {
  host.setBusy(text, options);
  try {
    return await run();
  } finally {
    host.setBusy('');
  }
}

/** Opens a sidebar row; clears selection and search when it opened. */
export async function openRow(host: ActionHost, rowId: string): Promise<boolean> {
  let opened: boolean;
  try {
    opened = await host.controller.openCanvas(rowId);
  } catch {
    opened = false;
  }
  if (opened) {
    host.clearSelection();
    host.clearSearch();
  } else if (!host.switching()) {
    host.notify(translate('操作未完成，本机内容已保留。请检查网络后重试。'), true);
  }
  return opened;
}

/**
 * Renaming from a row: refused silently while busy; a canvas not yet loaded is opened first.
 * Resolves whether the name dialog should open for it.
 */
export async function prepareRename(host: ActionHost, canvasId: string): Promise<boolean> {
  if (host.busyText() !== '' || host.switching() || host.controllerBusy()) return false;
  if (hasCanvas(host, canvasId)) return true;
  let opened: boolean;
  try {
    opened = await host.controller.openCanvas(canvasId);
  } catch {
    opened = false;
  }
  if (!opened || !hasCanvas(host, canvasId)) {
    host.notify(translate('操作未完成，本机内容已保留。请检查网络后重试。'), true);
    return false;
  }
  host.clearSelection();
  host.clearSearch();
  return true;
}

/** Gives the canvas its new name; an empty (trimmed) name changes nothing. Returns whether it renamed. */
export function renameCanvas(host: ActionHost, canvasId: string, name: string): boolean {
  const trimmed = name.trim();
  if (trimmed === '' || !hasCanvas(host, canvasId)) return false;
  const updatedAt = nowIso();
  host.change((workspace) => ({
    ...workspace,
    projects: workspace.projects.map((canvas) => (canvas.id === canvasId ? { ...canvas, name: trimmed, updatedAt } : canvas)),
  }));
  return true;
}

/** Adds a canvas to the account and uploads it; resolves whether the dialog may close. */
async function addAndUpload(host: ActionHost, make: () => Canvas, busy: string, failure: (added: boolean) => string): Promise<boolean> {
  let added = false;
  try {
    return await withBusy(host, busy, { settling: true, canvasOperation: true }, async () => {
      let canvasId = '';
      added = await host.controller.addLocalCanvas(() => {
        const canvas = make();
        canvasId = canvas.id;
        return canvas;
      });
      if (!added) return false;
      host.clearSelection();
      await host.controller.upload(canvasId, 'account', true);
      return true;
    });
  } catch (error) {
    host.notify(failure(added), true, detailOf(error));
    return false;
  }
}

/** The "new canvas" dialog's submit: resolves whether the dialog closes. */
export async function createNamedCanvas(host: ActionHost, name: string): Promise<boolean> {
  const trimmed = name.trim();
  if (trimmed === '' || host.busyText() !== '') return false;
  const closes = await addAndUpload(host, () => newCanvas(trimmed), translate('正在保存'), (added) => {
    host.openSettings('canvases');
    return added ? translate('云端保存未完成，待上传内容已保留。请重试。') : translate('保存未完成，请重试。');
  });
  return closes;
}

/**
 * Makes the welcome canvas for the account; `build` imports its pictures and lays it out. It runs
 * once the account workspace is selected: pictures imported before would be stored with the other
 * workspace's media, where the upload does not look for them.
 */
export async function openWelcomeCanvas(host: ActionHost, blockedReason: string | null, build: () => Promise<Canvas>): Promise<boolean> {
  if (host.busyText() !== '') return false;
  if (blockedReason) {
    host.notify(blockedReason, true);
    return false;
  }
  try {
    return await withBusy(host, translate('正在准备欢迎画布…'), { settling: true, canvasOperation: true }, async () => {
      let canvasId = '';
      const added = await host.controller.addLocalCanvas(async () => {
        const canvas = await build();
        canvasId = canvas.id;
        return canvas;
      });
      if (!added) return false;
      host.clearSelection();
      await host.controller.upload(canvasId, 'account', true);
      return true;
    });
  } catch (error) {
    host.notify(translate('欢迎画布没有准备好，请检查网络后重试。'), true, detailOf(error));
    return false;
  }
}

/** The document without the canvas: a default canvas fills an empty document; the first remaining becomes active. */
export function withoutCanvas(workspace: Workspace, canvasId: string, makeDefault: () => Canvas = () => createCanvas(translate('我的第一个画布'))): Workspace {
  if (!workspace.projects.some((canvas) => canvas.id === canvasId)) return workspace;
  let projects = workspace.projects.filter((canvas) => canvas.id !== canvasId);
  if (projects.length === 0) projects = [makeDefault()];
  const activeProjectId = workspace.activeProjectId === canvasId || !projects.some((c) => c.id === workspace.activeProjectId) ? projects[0].id : workspace.activeProjectId;
  return { ...workspace, activeProjectId, projects };
}

/** The title menu's delete, once confirmed: resolves whether the dialog closes. */
export async function deleteProject(host: ActionHost, canvasId: string): Promise<boolean> {
  if (host.busyText() !== '') return false;
  if (host.controller.isLiveCanvas(canvasId)) {
    host.notify(translate('请在设置的画布管理中处理这张云画布。'), true);
    return false;
  }
  try {
    await withBusy(host, translate('正在删除画布…'), {}, async () => {
      await host.flush();
      await host.checkpoint();
      host.change((workspace) => withoutCanvas(workspace, canvasId));
      await host.flush();
    });
  } catch (error) {
    const notice = errorNotice(error);
    host.notify(notice.message, true, notice.detail);
    return false;
  }
  host.clearSelection();
  host.notify(translate('画布已删除'));
  return true;
}

/**
 * A row menu's delete of a cloud canvas, once confirmed. `openedBy` is the account that opened
 * the dialog; `rowExists` whether the row is still listed. Resolves whether the dialog closes.
 */
export async function deleteCloudRow(host: ActionHost, rowId: string, openedBy: string | null, rowExists: boolean): Promise<boolean> {
  if (host.accountId() !== openedBy || host.switching() || host.busyText() !== '') return false;
  if (!rowExists) return true;
  let deleted: boolean;
  try {
    deleted = await withBusy(host, translate('正在删除画布…'), { canvasOperation: true }, () => host.controller.deleteCloudCanvas(rowId));
  } catch {
    deleted = false;
  }
  if (!deleted) {
    host.notify(translate('操作未完成，本机内容已保留。请检查网络后重试。'), true);
    return false;
  }
  host.clearSelection();
  host.notify(translate('云画布已删除。'));
  return true;
}
