// The sync of the account workspace while it is shown: when the outbox watch (syncWatch.ts) runs,
// the outbox record and sync state of the active canvas, the canvases in conflict, the background
// download of canvases changed elsewhere, and the flows that open a listed canvas on this device,
// resolve a conflict and resume a paused sync.
import type { CanvasListEntry, ClientSession, CloudClient, OutboxCanvas } from '../cloudSync/client';
import type { Clock } from '../cloudSync/clock';
import type { SyncState } from '../cloudSync/engine';
import { sourceText } from '../../base/i18n/translate';
import { recoveryCopy } from '../live/recovery';
import { canvasJsonBytes } from '../../base/model/canvasBytes';
import { CLOUD_CANVAS_BYTES } from '../../base/model/document';
import { generationOf, sameLiveEntry } from './accountData';
import type { Changes, Lifetime } from './life';
import type { LiveMode } from './liveMode';
import { CANVAS_TOO_LARGE_CODE, CancellationError, codedFailure } from './messages';
import type { Operations } from './operations';
import { selectWorkspace } from './switching';
import { inCloud } from './rows';
import type { CanvasRow } from './types';
import { accountShown, LOCAL_WORK_RUNNING, localShown, selectAccount, transition, usersOwn, type WorkspacePorts } from './workspaces';

export const DOWNLOAD_RETRY_MS = 60_000;

/** Its transitions' ports, and the watch's client and clock, the running operation, live mode and the signals. */
export interface CanvasSyncPorts extends WorkspacePorts {
  client: CloudClient;
  clock: Clock;
  operations: Operations;
  live: LiveMode;
  changes: Changes;
  life: Lifetime;
}

export class CanvasSync {
  private activeRecord: { scope: string; canvasId: string; record: OutboxCanvas | undefined } | null = null;
  private recordKey = '';
  private lastSaveStatus: string = 'saved';
  /** Counts the saves begun; a record read begun after the last one, with the store saved, is current. */
  private savesBegun = 0;
  private behindSave = false;
  private syncState: SyncState | null = null;
  private readonly conflicts = new Set<string>();
  private readonly downloadAttempts = new Map<string, number>();
  /** What the outbox said of the account workspace's canvases: canvas id → in the cloud. */
  private outboxRead: { accountId: string; inCloud: Map<string, boolean> } | null = null;
  private outboxKey = '';

  constructor(private readonly ports: CanvasSyncPorts) {}

  /** The watch's last sync state. */
  get state(): SyncState | null {
    return this.syncState;
  }

  inConflict(canvasId: string): boolean {
    return this.conflicts.has(canvasId);
  }

  /** Another session was adopted: nothing of the last one's sync is kept. */
  forget(): void {
    this.activeRecord = null;
    this.recordKey = '';
    this.behindSave = false;
    this.syncState = null;
    this.conflicts.clear();
    this.downloadAttempts.clear();
    this.outboxRead = null;
    this.outboxKey = '';
  }

  /** The user stopped the running work: the watch stops and sync stays paused. */
  pause(): void {
    this.ports.watch.stop();
    this.ports.watch.pause();
    this.syncState = null;
  }

  // -------------------------------------------------------------------------------------------
  // The watch and the active record

  /**
   * Runs the watch exactly while the account workspace is shown, idle and not paused, once the
   * view's first screen has `painted` (its first pass reads the whole outbox and the server list).
   */
  reconcileWatch(painted: boolean): void {
    const { store, session, watch, operations, life } = this.ports;
    const state = store.getState();
    const wanted = painted && operations.enabled && session.current !== null && accountShown(this.ports) && !watch.paused && !state.switching && !life.closed;
    if (wanted && !watch.running) this.startWatch();
    else if (!wanted && watch.running) watch.stop();
  }

  private startWatch(): void {
    const { client, session, data, operations, changes, watch } = this.ports;
    const abort = new AbortController();
    try {
      const context = session.context(abort);
      const accountId = context.session.accountId;
      const stop = client.watch(
        context,
        (state) => {
          if (state === this.syncState) return;
          this.syncState = state;
          changes.signal();
          void this.readActiveRecord();
        },
        (changedList, all) => {
          if (operations.running === null && session.current?.accountId === accountId) {
            data.takeList(all, accountId);
            changes.signal();
          }
          void this.remoteCheck(changedList);
        },
      );
      watch.hold(abort, stop);
    } catch {
      abort.abort();
      watch.pause();
      operations.fail(sourceText('云端同步尚未启动，本机更改会继续保存。'));
    }
  }

  /**
   * Reads the active canvas's record again once a save or a change of the active canvas finished;
   * before the view's first screen has `painted` only the saves are followed, and the read waits.
   */
  reconcileRecord(painted: boolean): void {
    const state = this.ports.store.getState();
    const wasSaved = this.lastSaveStatus === 'saved';
    this.lastSaveStatus = state.status;
    if (wasSaved && state.status !== 'saved') {
      // Until the record is read again, it cannot show what this save queues.
      this.savesBegun += 1;
      this.behindSave = true;
    }
    if (state.status !== 'saved' || state.switching || !painted) return;
    const key = `${state.scopeKey}|${state.workspace?.activeProjectId ?? ''}|${this.ports.session.current?.accountId ?? ''}`;
    // A finished save may have queued a change of the active canvas.
    if (key === this.recordKey && wasSaved) return;
    this.recordKey = key;
    void this.readActiveRecord();
  }

  async readActiveRecord(): Promise<void> {
    const { store, client, session, changes } = this.ports;
    const state = store.getState();
    const canvasId = state.workspace?.activeProjectId;
    if (!accountShown(this.ports) || canvasId === undefined) {
      if (this.activeRecord !== null) {
        this.activeRecord = null;
        changes.signal();
      }
      return;
    }
    const abort = new AbortController();
    const saves = this.savesBegun;
    const afterSave = state.status === 'saved';
    try {
      const record = await client.getCanvasState(canvasId, session.context(abort));
      const now = store.getState();
      if (now.scopeKey !== state.scopeKey || now.workspace?.activeProjectId !== canvasId) return;
      this.activeRecord = { scope: state.scopeKey, canvasId, record };
      if (afterSave && saves === this.savesBegun) this.behindSave = false;
      if (record !== undefined && record.pending == null && record.blocked == null) this.conflicts.delete(canvasId);
      changes.signal();
    } catch {
      // read again at the next change
    } finally {
      abort.abort();
    }
  }

  /**
   * Reads this device's outbox once per load of the account workspace while the server's canvas
   * list is unknown: without that list, its records tell which canvases reached the cloud. Waits
   * for the view's first screen; until then nothing counts as unsent.
   */
  reconcileOutbox(painted: boolean): void {
    const { store, session, data } = this.ports;
    const state = store.getState();
    const accountId = session.current?.accountId;
    if (!painted || accountId === undefined || state.switching || !accountShown(this.ports) || data.listKnown()) return;
    const key = `${accountId}|${state.scopeKey}|${state.generation}`;
    if (key === this.outboxKey) return;
    this.outboxKey = key;
    void this.readOutbox(accountId);
  }

  private async readOutbox(accountId: string): Promise<void> {
    const { client, session, changes } = this.ports;
    const abort = new AbortController();
    try {
      const records = await client.outbox(session.context(abort)).list();
      if (session.current?.accountId !== accountId) return;
      const linked = new Map<string, boolean>();
      for (const record of records) linked.set(typeof record.localProjectId === 'string' ? record.localProjectId : record.canvasId, inCloud(record));
      this.outboxRead = { accountId, inCloud: linked };
      changes.signal();
    } catch {
      // Unknown stays unknown: read again at the next load of the workspace.
    } finally {
      abort.abort();
    }
  }

  /** The outbox's word on a canvas of the account workspace: in the cloud, not, or unknown (not read). */
  outboxInCloud(canvasId: string): boolean | undefined {
    const read = this.outboxRead;
    if (read === null || read.accountId !== this.ports.session.current?.accountId) return undefined;
    return read.inCloud.get(canvasId) ?? false;
  }

  /** A save began after the active record was read: a change it queued is not in the record yet. */
  get recordBehindSave(): boolean {
    return this.behindSave;
  }

  /** The active record when it belongs to the active canvas of the shown workspace. */
  currentRecord(): OutboxCanvas | undefined {
    const state = this.ports.store.getState();
    const kept = this.activeRecord;
    const canvasId = state.workspace?.activeProjectId;
    if (kept === null || kept.scope !== state.scopeKey || kept.canvasId !== canvasId || kept.record === undefined) return undefined;
    const local = kept.record.localProjectId;
    if (local !== undefined && local !== null && local !== canvasId) return undefined;
    return kept.record;
  }

  // -------------------------------------------------------------------------------------------
  // Canvases changed elsewhere

  private storeIdle(): boolean {
    const { store } = this.ports;
    const state = store.getState();
    return !state.switching && state.status === 'saved' && store.canClose();
  }

  /** A live entry the server list already shows as it is needs nothing. */
  private knownLiveEntry(entry: CanvasListEntry): boolean {
    if (entry.live !== true && entry.livePaused !== true && this.ports.registry.getBinding(entry.canvasId) === undefined) return false;
    const known = this.ports.data.lastEntryOf(entry.canvasId);
    return known !== undefined && sameLiveEntry(known, entry);
  }

  /**
   * Downloads the canvases the watch found changed on the server, each revision at most once a
   * minute; a canvas with a pending change here is a conflict instead. Live canvases only update
   * the list: their sessions follow the server themselves.
   */
  async remoteCheck(changedList: CanvasListEntry[]): Promise<void> {
    const { store, operations } = this.ports;
    if (changedList.length === 0 || operations.running !== null || localShown(store) || !this.storeIdle()) return;
    if (changedList.every((entry) => this.knownLiveEntry(entry))) return;
    const { bridge, client, clock, registry, session, data, changes } = this.ports;
    await operations.run(
      'refreshing',
      async (abort) => {
        const context = session.context(abort);
        const held = session.current as ClientSession;
        const accountId = held.accountId;
        const toDownload: CanvasListEntry[] = [];
        for (const entry of changedList) {
          const id = entry.canvasId;
          if (entry.live === true || entry.livePaused === true || registry.getBinding(id) !== undefined) {
            data.replaceEntry(entry);
            continue;
          }
          const key = `${accountId}:${id}:${entry.revision}`;
          const tried = this.downloadAttempts.get(key);
          if (tried !== undefined && clock.now() - tried < DOWNLOAD_RETRY_MS) continue;
          const record = await client.getCanvasState(id, context);
          if (record?.pending != null) {
            this.conflicts.add(id);
            continue;
          }
          toDownload.push(entry);
        }
        let failure: unknown;
        if (toDownload.length > 0 && this.storeIdle()) {
          // Each adoption makes its canvas the stored active one; the canvas on screen stays.
          const shown = store.current?.activeProjectId ?? null;
          await transition(
            this.ports,
            async () => {
              for (const entry of toDownload) {
                this.downloadAttempts.set(`${accountId}:${entry.canvasId}:${entry.revision}`, clock.now());
                try {
                  await client.downloadCanvas(entry.canvasId, context);
                } catch (error) {
                  failure = error;
                  break;
                }
              }
              if (session.current !== held) throw new CancellationError('account session changed');
              return selectWorkspace(bridge, held, 'cloud');
            },
            shown,
          );
        }
        await this.readActiveRecord();
        changes.signal();
        if (failure !== undefined) operations.fail(sourceText('部分云端更改尚未下载，本机内容已保留。稍后会再次检查。'));
      },
      false,
      true,
    );
  }

  // -------------------------------------------------------------------------------------------
  // Opening, resolving, resuming

  /** Opens a row of the account's canvases; true when its canvas is then active in the account workspace. */
  async open(row: CanvasRow | undefined, rowId: string): Promise<boolean> {
    const { store, session, operations } = this.ports;
    if (row === undefined || !usersOwn(this.ports) || session.current === null || operations.running !== null || store.getState().switching) return false;
    const document = store.current;
    if (accountShown(this.ports) && document?.projects.some((canvas) => canvas.id === rowId)) {
      if (document.activeProjectId !== rowId) store.change((workspace) => ({ ...workspace, activeProjectId: rowId }));
      return store.current?.activeProjectId === rowId;
    }
    if (row.cached && localShown(store)) {
      await operations.run('refreshing', () => selectAccount(this.ports, rowId));
    } else if (!row.cached && session.online) {
      await this.download(rowId);
    }
    return accountShown(this.ports) && store.current?.activeProjectId === rowId;
  }

  /**
   * What the window opens by itself: while the local workspace is shown and this device keeps the
   * account's workspace, that workspace as it was left, with the canvas that was in use; else the
   * row. True when a canvas of the account workspace is then active.
   */
  async openByItself(row: CanvasRow | undefined, rowId: string): Promise<boolean> {
    const { store, session, operations } = this.ports;
    if (row?.cached !== true || !localShown(store) || session.current === null || operations.running !== null || store.getState().switching) {
      return this.open(row, rowId);
    }
    await operations.run('refreshing', () => selectAccount(this.ports));
    const document = store.current;
    return accountShown(this.ports) && document !== null && document.projects.some((canvas) => canvas.id === document.activeProjectId);
  }

  private async download(canvasId: string): Promise<void> {
    const { bridge, client, session, data, live, watch, operations } = this.ports;
    await operations.run('downloading', async (abort) => {
      const context = session.context(abort);
      const held = session.current as ClientSession;
      const entry = data.entryOf(canvasId);
      if (entry !== undefined && (entry.livePaused === true || generationOf(entry) > 0)) {
        await live.followOrEnable(entry, 'follow', true, context);
        return;
      }
      if (entry?.live === true) {
        await live.openLive(canvasId, entry.revision, context);
        return;
      }
      let kept: unknown;
      await transition(this.ports, async () => {
        if (bridge.guard.workspaceMode !== 'cloud') await selectWorkspace(bridge, held, 'cloud');
        try {
          await client.downloadCanvas(canvasId, context);
        } catch (error) {
          kept = error;
        }
        if (session.current !== held) throw new CancellationError('account session changed');
        return selectWorkspace(bridge, held, 'cloud');
      });
      if (kept !== undefined) throw kept;
      watch.resume();
      await this.readActiveRecord();
      operations.info(sourceText('云画布已在这台设备上打开。'));
    });
  }

  /** Keeps a local copy of the active canvas and takes the server's version. */
  async resolveConflict(): Promise<void> {
    const { store, bridge, client, registry, session, watch, operations } = this.ports;
    await operations.run('resolving', async (abort) => {
      const context = session.context(abort);
      const held = session.current as ClientSession;
      const canvasId = store.current?.activeProjectId;
      if (!accountShown(this.ports) || canvasId === undefined) return;
      if (registry.isBound(canvasId)) {
        const live = registry.session;
        if (live === undefined) throw new Error('Live room unavailable');
        const recovery = await live.getRecovery();
        if (recovery === null) throw new Error('No recoverable edit');
        context.assertCurrent();
        const copy = recoveryCopy(recovery);
        store.change((workspace) => ({ ...workspace, projects: [...workspace.projects, copy] }));
        if (!store.current?.projects.some((entry) => entry.id === copy.id)) {
          // The copy was not taken in (past the cloud's size limit, or the workspace changing): the
          // cloud version is not taken either, so the local one stays in the journal.
          throw canvasJsonBytes(copy) > CLOUD_CANVAS_BYTES ? codedFailure('Recovery copy too large', CANVAS_TOO_LARGE_CODE) : new Error('Recovery copy not kept');
        }
        await store.flush();
        await live.resolveConflict('use-cloud');
      } else {
        const record = await client.getCanvasState(canvasId, context);
        if (record?.blocked !== 'conflict') throw new Error('Only a confirmed version conflict can be resolved.');
        let kept: unknown;
        await transition(this.ports, async () => {
          try {
            await client.resolveConflict(canvasId, context);
          } catch (error) {
            kept = error;
          }
          if (session.current !== held) throw new CancellationError('account session changed');
          return selectWorkspace(bridge, held, 'cloud');
        });
        if (kept !== undefined) throw kept;
        this.conflicts.delete(canvasId);
        watch.resume();
        await this.readActiveRecord();
      }
      operations.info(sourceText('已保留本机冲突副本，并取得云端版本。'));
    });
  }

  /** Ends a paused sync once the local work is saved. */
  async resumeSync(): Promise<void> {
    const { store, watch, operations } = this.ports;
    await operations.run('refreshing', async () => {
      if (!watch.paused || !accountShown(this.ports)) return;
      if (!store.canClose()) throw new Error(LOCAL_WORK_RUNNING);
      const scope = store.getState().scopeKey;
      await store.flush();
      if (store.getState().scopeKey !== scope) return;
      watch.resume();
      operations.info(sourceText('已继续云端同步。'));
    });
  }
}
