// The canvas manager's logic apart from its view: rows, filtering and running an action over
// several canvases one after another.
import type { CanvasStatus } from '../account/status';

/** A canvas row as the manager uses it (the cloud controller's rows carry more). */
export interface ManagerRow {
  id: string;
  title: string;
  kind: 'cloud' | 'local';
  cached: boolean;
  updatedAt: string;
  active: boolean;
  paused?: boolean;
  status?: CanvasStatus;
}

export type BatchKind = 'export' | 'delete' | 'rename';

export interface BatchFailure {
  id: string;
  title: string;
  reason: string;
}

export interface BatchResult {
  succeeded: number;
  failed: BatchFailure[];
  notStarted: { id: string; title: string }[];
}

export interface BatchOptions<Row> {
  /** Asked before each row; true ends the batch, the rest not started. */
  shouldStop: () => boolean;
  /** Told before each row runs (index from 0). */
  onProgress: (index: number, total: number, row: Row) => void;
  /** The text of a failure. */
  reason: (error: unknown) => string;
}

/**
 * Runs the operation on each row in order, each after the previous one ended. A failure is
 * collected and the batch goes on; a stop request leaves the row it is asked before, and all after
 * it, not started.
 */
export async function runBatch<Row extends { id: string; title: string }>(
  rows: readonly Row[],
  operation: (row: Row) => Promise<unknown>,
  options: BatchOptions<Row>,
): Promise<BatchResult> {
  const result: BatchResult = { succeeded: 0, failed: [], notStarted: [] };
  for (let index = 0; index < rows.length; index += 1) {
    const row = rows[index];
    if (options.shouldStop()) {
      result.notStarted = rows.slice(index).map(({ id, title }) => ({ id, title }));
      break;
    }
    options.onProgress(index, rows.length, row);
    try {
      await operation(row);
      result.succeeded += 1;
    } catch (error) {
      result.failed.push({ id: row.id, title: row.title, reason: options.reason(error) });
    }
  }
  return result;
}

/** Rows whose lower-cased title contains the trimmed, lower-cased search text. */
export function filterRows<Row extends { title: string }>(rows: readonly Row[], search: string): Row[] {
  const needle = search.trim().toLowerCase();
  if (needle === '') return [...rows];
  return rows.filter((row) => row.title.toLowerCase().includes(needle));
}

/** A row can be acted on unless it belongs to another account. */
export function isActionable(row: ManagerRow): boolean {
  return displayStatus(row) !== 'other_account';
}

/** The status shown for a row: its own, else "synced" for a cloud row, else "local_only". */
export function displayStatus(row: ManagerRow): CanvasStatus {
  return row.status ?? (row.kind === 'cloud' ? 'synced' : 'local_only');
}

/** The chosen ids that still name a row. */
export function keepExisting(chosen: ReadonlySet<string>, rows: readonly { id: string }[]): Set<string> {
  const ids = new Set(rows.map((row) => row.id));
  return new Set([...chosen].filter((id) => ids.has(id)));
}

/**
 * The name a rename commits: undefined when nothing should change (an empty trimmed name or the
 * unchanged name).
 */
export function renameTarget(current: string, typed: string): string | undefined {
  const name = typed.trim();
  if (name === '' || name === current) return undefined;
  return name;
}
