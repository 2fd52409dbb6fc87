// The live journal: per account and live canvas, the server's copy at a known sequence number, the
// asset bindings its media need, the pending local edits, a block and a recovery copy, kept in the
// web view's IndexedDB. Every change is one read-modify-write transaction of the one object store,
// so writers never lose each other's changes and a failed change writes nothing.
import { canvasAssetIds, type Canvas } from '../../base/model/document';
import { composeProject, diffCanvas, makeDraft } from '@kelpdawn/contract';
import type { AssetBinding, LiveDraft, LiveOpening, LiveRecord } from '@kelpdawn/contract';

export const LIVE_DATABASE = 'kelpdawn-live-production-v1';
export const LIVE_DATABASE_VERSION = 1;
export const LIVE_STORE = 'canvases';

/** [accountId, canvasId]: two accounts on one device never share a journal. */
export type LiveJournalKey = readonly [accountId: string, canvasId: string];

export type LiveMutator = (record: LiveRecord) => void;

export interface LiveJournalOptions {
  /** The database factory; the page's `indexedDB` when not given. */
  factory?: IDBFactory;
}

export function emptyLiveRecord(): LiveRecord {
  return { seq: 0, assets: [], drafts: [] };
}

function pageFactory(): IDBFactory {
  const factory = (globalThis as { indexedDB?: IDBFactory }).indexedDB;
  if (factory === undefined) throw new Error('Live journal unavailable');
  return factory;
}

export class LiveJournal {
  readonly key: LiveJournalKey;
  private readonly factory: IDBFactory | undefined;
  private connection: Promise<IDBDatabase> | null = null;

  constructor(key: LiveJournalKey, options: LiveJournalOptions = {}) {
    this.key = [key[0], key[1]];
    this.factory = options.factory;
  }

  /**
   * The connection, opened once. A failed opening and a connection that closed under us (the
   * browser's storage went away) are forgotten, so the next call opens again.
   */
  db(): Promise<IDBDatabase> {
    if (this.connection !== null) return this.connection;
    const opening = new Promise<IDBDatabase>((resolve, reject) => {
      const request = (this.factory ?? pageFactory()).open(LIVE_DATABASE, LIVE_DATABASE_VERSION);
      request.onupgradeneeded = (event) => {
        if (event.oldVersion === 0) request.result.createObjectStore(LIVE_STORE);
      };
      request.onsuccess = () => {
        const db = request.result;
        db.onclose = () => this.forget(opening);
        db.onversionchange = () => {
          db.close();
          this.forget(opening);
        };
        resolve(db);
      };
      request.onerror = () => reject(request.error ?? new Error('Live journal unavailable'));
    });
    this.connection = opening;
    opening.catch(() => this.forget(opening));
    return opening;
  }

  private forget(connection: Promise<IDBDatabase>): void {
    if (this.connection === connection) this.connection = null;
  }

  /** A transaction on the store; a connection that refuses one is forgotten. */
  private async transaction(mode: IDBTransactionMode): Promise<IDBTransaction> {
    const connection = this.db();
    const db = await connection;
    try {
      return db.transaction(LIVE_STORE, mode);
    } catch (error) {
      this.forget(connection);
      throw error;
    }
  }

  /** The stored record, or a new empty one (nothing is written). */
  async read(): Promise<LiveRecord> {
    const transaction = await this.transaction('readonly');
    return new Promise<LiveRecord>((resolve, reject) => {
      const request = transaction.objectStore(LIVE_STORE).get(this.key as unknown as IDBValidKey);
      request.onsuccess = () => resolve((request.result as LiveRecord | undefined) ?? emptyLiveRecord());
      request.onerror = () => reject(request.error ?? new Error('Live journal read failed'));
      transaction.onabort = () => reject(transaction.error ?? new Error('Live journal read failed'));
    });
  }

  /**
   * One read-modify-write transaction: the mutator changes the record in place, `version` advances,
   * the record is stored. Resolves with the written record once the transaction completed; when the
   * mutator throws or the transaction aborts, nothing is written and the promise rejects.
   */
  async change(mutator: LiveMutator): Promise<LiveRecord> {
    const transaction = await this.transaction('readwrite');
    return new Promise<LiveRecord>((resolve, reject) => {
      let written: LiveRecord | undefined;
      let failure: { error: unknown } | undefined;
      const fail = (error: unknown) => {
        failure = { error };
        try {
          transaction.abort();
        } catch {
          // Already finishing: the abort or error event reports it.
        }
      };
      const store = transaction.objectStore(LIVE_STORE);
      const request = store.get(this.key as unknown as IDBValidKey);
      request.onsuccess = () => {
        const record = (request.result as LiveRecord | undefined) ?? emptyLiveRecord();
        try {
          mutator(record);
          record.version = (record.version ?? 0) + 1;
          store.put(record, this.key as unknown as IDBValidKey);
          written = record;
        } catch (error) {
          fail(error);
        }
      };
      transaction.oncomplete = () => {
        if (written !== undefined) resolve(written);
        else reject(new Error('Live journal write failed'));
      };
      transaction.onabort = () => {
        reject(failure !== undefined ? failure.error : (transaction.error ?? new Error('Live journal write failed')));
      };
    });
  }

  /** Closes the connection if one was opened and forgets it. */
  close(): void {
    const connection = this.connection;
    this.connection = null;
    connection?.then((db) => db.close()).catch(() => undefined);
  }
}

// ---------------------------------------------------------------------------------------------
// Asset bindings

/**
 * The known bindings of the asset ids the canvas references, in the order of the known list; every
 * referenced id must have one ("Missing live asset binding").
 */
export function requiredBindings(known: readonly AssetBinding[], canvas: Pick<Canvas, 'items'>): AssetBinding[] {
  const referenced = canvasAssetIds(canvas);
  const wanted = new Set(referenced);
  const bindings = known.filter((binding) => wanted.has(binding.localAssetId));
  if (bindings.length !== referenced.length) throw new Error('Missing live asset binding');
  return bindings;
}

/**
 * The known bindings with the new ones added, one per local asset id: existing bindings keep their
 * order and new ones follow. A local asset id bound again to other bytes is refused ("Live asset
 * identity changed").
 */
export function mergeBindings(known: AssetBinding[], incoming: readonly AssetBinding[] | undefined): AssetBinding[] {
  if (incoming === undefined || incoming.length === 0) return known;
  const merged = [...known];
  const byLocal = new Map<string, AssetBinding>();
  for (const binding of known) if (!byLocal.has(binding.localAssetId)) byLocal.set(binding.localAssetId, binding);
  for (const binding of incoming) {
    const existing = byLocal.get(binding.localAssetId);
    if (existing === undefined) {
      const copy = { localAssetId: binding.localAssetId, assetId: binding.assetId, bytes: binding.bytes };
      byLocal.set(copy.localAssetId, copy);
      merged.push(copy);
    } else if (existing.assetId !== binding.assetId || existing.bytes !== binding.bytes) {
      throw new Error('Live asset identity changed');
    }
  }
  return merged;
}

// ---------------------------------------------------------------------------------------------
// Short-lived journals of the cloud controller

export interface LiveSummary {
  /** What the user sees, when edits are pending. */
  draft?: Canvas;
  canonical?: Canvas;
  seq: number;
  generation: number;
}

async function withJournal<T>(accountId: string, canvasId: string, options: LiveJournalOptions, run: (journal: LiveJournal) => Promise<T>): Promise<T> {
  const journal = new LiveJournal([accountId, canvasId], options);
  try {
    return await run(journal);
  } finally {
    journal.close();
  }
}

export function readLiveSummary(accountId: string, canvasId: string, options: LiveJournalOptions = {}): Promise<LiveSummary> {
  return withJournal(accountId, canvasId, options, async (journal) => {
    const record = await journal.read();
    const summary: LiveSummary = { seq: record.seq, generation: record.generation ?? 0 };
    if (record.drafts.length > 0) {
      const draft = composeProject(record);
      if (draft !== null) summary.draft = draft;
    }
    if (record.canonical !== undefined) summary.canonical = record.canonical;
    return summary;
  });
}

/**
 * Starts the journal over from the server's state after live mode was switched on or resumed, and
 * carries the differences of a local canvas forward as one draft.
 */
export function resetLiveJournal(
  accountId: string,
  canvasId: string,
  reply: Pick<LiveOpening, 'seq' | 'generation' | 'manifest'>,
  local?: Canvas,
  options: LiveJournalOptions = {},
): Promise<LiveRecord> {
  return withJournal(accountId, canvasId, options, (journal) =>
    journal.change((record) => {
      const project = reply.manifest.project;
      const drafts: LiveDraft[] = [];
      if (local !== undefined) {
        const ops = diffCanvas(project, local);
        if (ops.length > 0) drafts.push({ ...makeDraft(project, ops), observedSeq: reply.seq });
      }
      record.seq = reply.seq;
      record.generation = reply.generation ?? 0;
      record.canonical = project;
      record.assets = [...reply.manifest.assets];
      record.knownAssets = [...reply.manifest.assets];
      record.drafts = drafts;
      delete record.blocked;
      delete record.blockedReason;
      delete record.blockedCode;
      delete record.recovery;
    }),
  );
}
