// What the controller shows of the account's canvases: the rows (the server's list merged with the
// canvases held on this device), the legacy rows of the local workspace, and the status of the
// active canvas. Pure functions of the controller's state.
import type { CanvasListEntry, OutboxCanvas } from '../cloudSync/client';
import type { SyncState } from '../cloudSync/engine';
import { translate } from '../../base/i18n/translate';
import type { Language } from '../../base/i18n';
import { parseBinding } from '../live/protocol';
import type { LiveStatus } from '../live/session';
import { isUntouchedCanvas, type Canvas } from '../../base/model/document';
import type { SaveStatus } from '../workspace/store';
import type { DeviceCopyRecord, LiveSourceRecord } from './switching';
import type { CanvasRow, CanvasStatus, CurrentCanvas, LegacyRow } from './types';

/** One canvas as the rows see it. */
export interface CanvasSummary {
  id: string;
  name: string;
  updatedAt: string;
  itemCount: number;
  pristineWelcome?: boolean;
  binding?: string | null;
}

/** The summary of a held canvas; `binding` is its live binding text in the account workspace. */
export function summaryOf(canvas: Canvas, pristineWelcome: boolean, binding?: string): CanvasSummary {
  const summary: CanvasSummary = { id: canvas.id, name: canvas.name, updatedAt: canvas.updatedAt, itemCount: canvas.items.length, pristineWelcome };
  if (binding !== undefined) summary.binding = binding;
  return summary;
}

/** A canvas that is empty and still carries a default first-canvas name. */
export function isDefaultEmptyCanvas(canvas: Pick<Canvas, 'items' | 'name' | 'createdAt'>): boolean {
  return canvas.items.length === 0 && isUntouchedCanvas({ ...(canvas as Canvas), updatedAt: canvas.createdAt });
}

// One formatter per language: making one loads the language's calendar data, which costs far more
// than formatting, and the rows are built again on every change of the controller's state.
const timeFormats = new Map<Language, Intl.DateTimeFormat | null>();

function timeFormat(language: Language): Intl.DateTimeFormat | null {
  let format = timeFormats.get(language);
  if (format === undefined) {
    try {
      format = new Intl.DateTimeFormat(language, { dateStyle: 'medium', timeStyle: 'short' });
    } catch {
      format = null;
    }
    timeFormats.set(language, format);
  }
  return format;
}

/** The time for the interface language; "" when unknown. Numbers are Unix seconds. */
export function displayTime(value: unknown, language: Language): string {
  let date: Date | undefined;
  if (typeof value === 'number' && Number.isFinite(value)) date = new Date(value * 1000);
  else if (typeof value === 'string' && value !== '') date = new Date(value);
  if (date === undefined || Number.isNaN(date.getTime())) return '';
  const format = timeFormat(language);
  if (format === null) return date.toISOString();
  try {
    return format.format(date);
  } catch {
    return date.toISOString();
  }
}

/**
 * A row's time as `displayTime` writes it, written when first read: only the canvas manager shows
 * it, and the first formatter of a language costs more than building every row of a start.
 */
function writtenOnRead(value: unknown, language: Language): () => string {
  let written: string | undefined;
  return () => (written ??= displayTime(value, language));
}

export interface RowInput {
  /** The workspace shown is the local one or this account's. */
  thisUsers: boolean;
  signedIn: boolean;
  /** The account workspace is the active one. */
  accountActive: boolean;
  activeCanvasId: string | null;
  /** Local summaries when known (active workspace or cache). */
  local: CanvasSummary[] | undefined;
  /** Account summaries when known. */
  account: CanvasSummary[] | undefined;
  /** The server list when it belongs to this account. */
  server: CanvasListEntry[] | undefined;
  /** The active record's base revision and block, when it counts. */
  activeRecord: Pick<OutboxCanvas, 'baseRevision' | 'blocked'> | undefined;
  status: CanvasStatus | undefined;
  /** The status of a canvas's live session when it has one (rows other than the active one). */
  sessionStatus(canvasId: string): CanvasStatus | undefined;
  /**
   * What this device's outbox says of a canvas of the account workspace: true when it is linked to
   * a canvas the cloud holds (`inCloud`), false when it is not, undefined while not read.
   */
  outboxInCloud(canvasId: string): boolean | undefined;
  deviceCopy(canvasId: string): DeviceCopyRecord | undefined;
  language: Language;
}

/** An outbox record of a canvas the cloud holds: a confirmed revision, not removed there since. */
export function inCloud(record: Pick<OutboxCanvas, 'baseRevision' | 'blocked'>): boolean {
  return !!record.baseRevision && record.blocked !== 'remote_deleted';
}

function serverName(entry: CanvasListEntry | undefined): string {
  return entry !== undefined && typeof entry.name === 'string' ? entry.name : '';
}

/** The account canvas rows; none unless the workspace is this user's. */
export function buildRows(input: RowInput): CanvasRow[] {
  if (!input.thisUsers || !input.signedIn) return [];
  const server = input.server;
  const byId = new Map((server ?? []).map((entry) => [entry.canvasId, entry]));
  const localIds = new Set((input.local ?? []).map((summary) => summary.id));
  const rows: CanvasRow[] = [];
  const held = new Set<string>();
  const titled = (name: string) => name || translate('云画布 {number}', { number: rows.length + 1 });

  for (const summary of input.account ?? []) {
    const entry = byId.get(summary.id);
    const active = input.accountActive && input.activeCanvasId === summary.id;
    if (server !== undefined && entry === undefined && !active) {
      const copy = input.deviceCopy(summary.id);
      if (copy !== undefined && copy.at === summary.updatedAt && localIds.has(copy.copy)) continue;
    }
    held.add(summary.id);
    const binding = typeof summary.binding === 'string' && summary.binding !== '' ? summary.binding : undefined;
    const parsed = parseBinding(binding);
    const record = active ? input.activeRecord : undefined;
    // Without the server's list, a canvas counts as kept only on this device when this device
    // knows it never reached the cloud (no binding, and the outbox holds no record of it there);
    // an unknown is not taken for unsent.
    const cloud =
      entry !== undefined ||
      (server === undefined && (binding !== undefined || (record !== undefined ? inCloud(record) : input.outboxInCloud(summary.id) !== false)));
    const shownAt = writtenOnRead(entry !== undefined && entry.updatedAt !== undefined ? entry.updatedAt : summary.updatedAt, input.language);
    const live = entry !== undefined ? entry.live === true : binding !== undefined && parsed.enabled;
    const paused = entry !== undefined ? entry.livePaused === true : binding !== undefined && !parsed.enabled;
    const row: CanvasRow = {
      id: summary.id,
      title: titled(summary.name || serverName(entry)),
      origin: 'account',
      kind: cloud ? 'cloud' : 'local',
      cached: true,
      itemCount: summary.itemCount,
      get updatedAt() {
        return shownAt();
      },
      active,
      live,
      paused,
      canHistory: entry !== undefined ? entry.live === true || entry.livePaused === true : cloud && binding !== undefined,
      slotOccupied: entry?.slotOccupied === true,
    };
    const status = active ? input.status : input.sessionStatus(summary.id);
    if (status !== undefined) row.status = status;
    rows.push(row);
  }
  for (const entry of server ?? []) {
    if (held.has(entry.canvasId)) continue;
    const shownAt = writtenOnRead(entry.updatedAt, input.language);
    rows.push({
      id: entry.canvasId,
      title: titled(serverName(entry)),
      origin: 'account',
      kind: 'cloud',
      cached: false,
      get updatedAt() {
        return shownAt();
      },
      active: false,
      live: entry.live === true,
      paused: entry.livePaused === true,
      canHistory: entry.live === true || entry.livePaused === true,
      slotOccupied: entry.slotOccupied === true,
    });
  }
  return rows;
}

export interface LegacyInput {
  thisUsers: boolean;
  signedIn: boolean;
  localActive: boolean;
  activeCanvasId: string | null;
  local: (CanvasSummary & { createdAt?: string })[] | undefined;
  cloudRowIds: ReadonlySet<string>;
  liveSource(canvasId: string): LiveSourceRecord | undefined;
  /** Canvases of the local workspace that are empty with a default name. */
  isDefaultEmpty(summary: CanvasSummary): boolean;
}

/** The canvases of the local workspace offered for conversion. */
export function buildLegacyRows(input: LegacyInput): LegacyRow[] {
  if (!input.thisUsers || !input.signedIn) return [];
  const rows: LegacyRow[] = [];
  for (const summary of input.local ?? []) {
    if (summary.pristineWelcome === true || input.isDefaultEmpty(summary)) continue;
    const row: LegacyRow = {
      id: `local:${summary.id}`,
      title: summary.name,
      origin: 'local',
      kind: 'local',
      cached: true,
      itemCount: summary.itemCount,
      updatedAt: summary.updatedAt,
      active: input.localActive && input.activeCanvasId === summary.id,
      live: false,
    };
    const source = input.liveSource(summary.id);
    if (source !== undefined && source.updatedAt === summary.updatedAt && input.cloudRowIds.has(source.destination)) row.hasCloudCopy = true;
    rows.push(row);
  }
  return rows;
}

export interface StatusInput {
  thisUsers: boolean;
  hasActiveCanvas: boolean;
  /** The active canvas is bound live. */
  live: boolean;
  liveStatus: LiveStatus;
  /** The code of the failure that blocked the live session, while it is blocked by one. */
  liveBlockCode?: string;
  online: boolean;
  saveStatus: SaveStatus;
  inConflictSet: boolean;
  record: Pick<OutboxCanvas, 'pending' | 'blocked'> | undefined;
  /** The record was read before the last save, which may have queued a change it does not show yet. */
  recordBehindSave: boolean;
  syncState: SyncState | null;
  activeCanvasId: string | null;
}

const LIVE_STATUS: Record<LiveStatus, CanvasStatus> = {
  connecting: 'queued',
  pending: 'queued',
  synced: 'live',
  offline: 'offline',
  error: 'error',
  conflict: 'conflict',
};

/** The status of the active canvas and whether a conflict can be resolved; null without an active canvas. */
export function currentCanvasStatus(input: StatusInput): CurrentCanvas | null {
  if (!input.hasActiveCanvas) return null;
  const status = deriveStatus(input);
  const canResolveConflict = input.thisUsers && (input.live ? input.liveStatus === 'conflict' : input.record?.blocked === 'conflict');
  return { status, canResolveConflict };
}

/**
 * The status of a live session: a block by a medium over the upload limit says so, a block of any
 * other kind is a conflict, and the session's status otherwise (offline while the browser is).
 */
export function liveCanvasStatus(status: LiveStatus, blockCode: string | undefined, online: boolean): CanvasStatus {
  if (status === 'conflict') return blockCode === 'invalid_upload_size' ? 'upload_too_large' : 'conflict';
  if (!online) return 'offline';
  return LIVE_STATUS[status];
}

function deriveStatus(input: StatusInput): CanvasStatus {
  if (!input.thisUsers) return 'other_account';
  if (input.live) {
    if (input.saveStatus === 'error') return 'error';
    return liveCanvasStatus(input.liveStatus, input.liveBlockCode, input.online);
  }
  if (input.inConflictSet) return 'conflict';
  const record = input.record;
  if (record?.blocked) return record.blocked;
  if (record !== undefined) {
    if (input.saveStatus === 'error') return 'error';
    if (input.saveStatus === 'saving') return input.online ? 'queued' : 'offline';
    if (input.syncState?.status === 'syncing' && input.syncState.canvasId === input.activeCanvasId) return 'uploading';
    if (record.pending != null || input.recordBehindSave) return input.online ? 'queued' : 'offline';
    return 'synced';
  }
  return 'local_only';
}
