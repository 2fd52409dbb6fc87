// Canvases an older version kept in this device's local workspace: the rows the views list, the
// remaining cloud-canvas slots, which rows the conversion prompt may check, the prompt's record in
// local storage, and the messages of failed legacy actions.
import { errorNotice, UserFacingError } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import { DEFAULT_CANVAS_NAMES, type Canvas, type Workspace } from '../../base/model/document';

/** A canvas of the local workspace as the lists show it. */
export interface LegacyRow {
  /** "local:" and the canvas id. */
  id: string;
  title: string;
  itemCount: number;
  updatedAt: string;
  /** The canvas was converted and this row is the original kept on the device. */
  hasCloudCopy?: boolean;
}

export const LEGACY_ROW_PREFIX = 'local:';

/** The canvas id of a legacy row. */
export function legacyCanvasId(row: Pick<LegacyRow, 'id'>): string {
  return row.id.startsWith(LEGACY_ROW_PREFIX) ? row.id.slice(LEGACY_ROW_PREFIX.length) : row.id;
}

/** A row for a canvas of the local workspace. */
export function legacyRowOf(canvas: Canvas, hasCloudCopy = false): LegacyRow {
  const row: LegacyRow = { id: `${LEGACY_ROW_PREFIX}${canvas.id}`, title: canvas.name, itemCount: canvas.items.length, updatedAt: canvas.updatedAt };
  if (hasCloudCopy) row.hasCloudCopy = true;
  return row;
}

/** How many more cloud canvases the account may hold: a count, or "unlimited". */
export type Slots = number | 'unlimited';

export interface QuotaLike {
  liveCanvasLimit?: number | null;
  liveCanvasCount?: number | null;
}

/** The account's live canvas limit minus its live canvas count, at least 0; unlimited without a limit. */
export function remainingSlots(quota: QuotaLike): Slots {
  const limit = quota.liveCanvasLimit;
  if (limit === null || limit === undefined) return 'unlimited';
  return Math.max(0, limit - (quota.liveCanvasCount ?? 0));
}

/** Whether `count` more canvases fit into the slots. */
export function fits(count: number, slots: Slots): boolean {
  return slots === 'unlimited' || count <= slots;
}

/** The slot count as the lists show it. */
export function slotsText(slots: Slots): string {
  return slots === 'unlimited' ? translate('不限') : String(slots);
}

/** The prompt's first checks: every row without a cloud copy when they all fit, else none. */
export function initialChecks(rows: readonly LegacyRow[], slots: Slots): Set<string> {
  const open = rows.filter((row) => !row.hasCloudCopy).map((row) => row.id);
  return fits(open.length, slots) ? new Set(open) : new Set();
}

/** Whether a row's box can be used now. */
export function checkable(
  row: LegacyRow,
  state: { checked: ReadonlySet<string>; converted: ReadonlySet<string>; converting: boolean; slots: Slots },
): boolean {
  if (state.converting || row.hasCloudCopy || state.converted.has(row.id)) return false;
  if (state.checked.has(row.id)) return true;
  return state.slots === 'unlimited' || state.checked.size < state.slots;
}

// ---- The prompt's record ----

export const MIGRATION_KEY_PREFIX = 'kelpdawn.guest-migration.v1:';
const SEEN = 'seen';

function pageStorage(): Storage | undefined {
  try {
    return globalThis.localStorage ?? undefined;
  } catch {
    return undefined;
  }
}

/** Whether the prompt was already offered to this account on this device. */
export function promptSeen(accountId: string, storage: Storage | undefined = pageStorage()): boolean {
  try {
    return storage?.getItem(MIGRATION_KEY_PREFIX + accountId) === SEEN;
  } catch {
    return false;
  }
}

/** Records that the prompt was offered (or nothing was left to offer) to this account. */
export function markPromptSeen(accountId: string, storage: Storage | undefined = pageStorage()): void {
  try {
    storage?.setItem(MIGRATION_KEY_PREFIX + accountId, SEEN);
  } catch {
    // A storage that refuses the record only means the prompt may be offered again.
  }
}

// ---- Failure messages ----

/** An error carrying one of the cloud controller's failure codes. */
export function codedError(message: string, code: string): Error & { code: string } {
  return Object.assign(new Error(message), { code });
}

function codeOf(error: unknown): unknown {
  return typeof error === 'object' && error !== null ? (error as { code?: unknown }).code : undefined;
}

/**
 * The message of a failed legacy action: the two legacy codes have their own, a user-facing error
 * keeps its message, anything else gets the controller's failure message (`controllerMessage`,
 * when the caller has one) or the generic notice.
 */
export function legacyReason(error: unknown, controllerMessage?: (error: unknown) => string): string {
  const code = codeOf(error);
  if (code === 'invalid_upload_size') return translate('这张画布含有超过 50 MB 的文件，无法转为云画布。可以导出保存。');
  if (code === 'missing_local_canvas') return translate('这张画布已不在这台设备上。');
  if (error instanceof UserFacingError) return error.message;
  if (controllerMessage) return translate(controllerMessage(error));
  return errorNotice(error).message;
}

// ---- Canvases offered before signing in ----

/** An empty canvas that still carries one of the default first-canvas names. */
export function isEmptyDefaultCanvas(canvas: Canvas): boolean {
  return canvas.items.length === 0 && DEFAULT_CANVAS_NAMES.has(canvas.name);
}

/** The local canvases worth offering for export: neither pristine welcome canvases nor empty default ones. */
export function offeredCanvases(workspace: Workspace | null, isPristineWelcome: (canvas: Canvas) => boolean = () => false): Canvas[] {
  if (!workspace) return [];
  return workspace.projects.filter((canvas) => !isPristineWelcome(canvas) && !isEmptyDefaultCanvas(canvas));
}

// ---- Row texts ----

/** The row's second line: "{count} 项内容" or "空画布", and its date when `updatedAt` is one. */
export function rowDetail(row: Pick<LegacyRow, 'itemCount' | 'updatedAt'>, language: string): string {
  const parts = [row.itemCount > 0 ? translate(row.itemCount === 1 ? '1 项内容' : '{count} 项内容', { count: row.itemCount }) : translate('空画布')];
  const time = Date.parse(row.updatedAt);
  if (Number.isFinite(time)) {
    parts.push(new Intl.DateTimeFormat(language, { dateStyle: 'short', timeStyle: 'short' }).format(new Date(time)));
  }
  return parts.join(' · ');
}

// ---- The main view's legacy actions ----

/**
 * Converts one legacy canvas into a cloud canvas through the controller's `upload` from the local
 * workspace; with no slot left it fails first with the code "live_canvas_limit".
 */
export async function convertLegacyCanvas(
  row: Pick<LegacyRow, 'id'>,
  slots: Slots | undefined,
  upload: (canvasId: string, origin: 'local') => Promise<unknown>,
): Promise<void> {
  if (slots === 0) throw codedError('Cloud canvas limit reached', 'live_canvas_limit');
  await upload(legacyCanvasId(row), 'local');
}

/** What the main view knows when it decides whether to offer the conversion prompt. */
export interface PromptOfferState {
  accountId: string | null;
  /** The legacy rows, null while unknown. */
  rows: readonly LegacyRow[] | null;
  onboardingReady: boolean;
  /** The controller runs no operation. */
  idle: boolean;
  quotaKnown: boolean;
  /** The account whose prompt this view already offered, if any. */
  offeredInView: string | null;
}

/**
 * The rows to offer now (null: no prompt now). When every row has a cloud copy already, the
 * prompt counts as offered at once: `markSeen` is set and no rows are offered.
 */
export function promptOffer(state: PromptOfferState, storage?: Storage): { rows: LegacyRow[] | null; markSeen: boolean } {
  const none = { rows: null, markSeen: false };
  const { accountId, rows } = state;
  if (!accountId || !rows || !state.onboardingReady || !state.idle || !state.quotaKnown) return none;
  if (state.offeredInView === accountId || promptSeen(accountId, storage ?? pageStorage())) return none;
  const open = rows.filter((row) => !row.hasCloudCopy);
  if (open.length === 0) return { rows: null, markSeen: true };
  return { rows: open, markSeen: false };
}
