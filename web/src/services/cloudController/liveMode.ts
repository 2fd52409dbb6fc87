// Live mode of the account's canvases: opening a server canvas live, taking over or switching on
// the server's live mode, following the server's mode for the active canvas, switching a listed
// canvas on or removing it from the cloud, and the live history with its restored copies.
import type { CanvasListEntry, ClientSession, CloudClient } from '../cloudSync/client';
import { sourceText, translate } from '../../base/i18n/translate';
import type { OperationContext } from '../live/cloudPort';
import { readLiveSummary, resetLiveJournal } from '../live/journal';
import { diffCanvas } from '@kelpdawn/contract';
import { bindingText, markLiveBinding, parseBinding, readLiveBindings } from '../live/protocol';
import { recoveryCopy, recoveryCopyName } from '../live/recovery';
import { mergeLiveCanvas } from '../live/registry';
import type { LiveOpening } from '@kelpdawn/contract';
import { createCanvas, cutToCodePoints, type Canvas, type Workspace } from '../../base/model/document';
import { generationOf } from './accountData';
import type { Changes } from './life';
import { CancellationError, codedFailure } from './messages';
import type { Operations } from './operations';
import { selectWorkspace } from './switching';
import { accountShown, atLeastThree, bindingBridge, ensureAccount, saveDocument, transition, usersOwn, type WorkspacePorts } from './workspaces';

const HISTORY_NAME_CHARACTERS = 100;

const noop = () => undefined;

/** Its transitions' ports, and the client, the running operation, the change signal and new ids. */
export interface LiveModePorts extends WorkspacePorts {
  client: CloudClient;
  operations: Operations;
  changes: Changes;
  newId: () => string;
}

/** The loaded live history of one canvas of one account. */
export interface LoadedHistory {
  id: string;
  scope: string;
  points: { seq: number; createdAt: number }[];
}

export class LiveMode {
  private loaded: LoadedHistory | null = null;
  private readonly followed = new Set<string>();

  constructor(private readonly ports: LiveModePorts) {}

  /** The loaded history when it belongs to the signed-in account. */
  get history(): LoadedHistory | null {
    const loaded = this.loaded;
    return loaded !== null && loaded.scope === this.ports.session.current?.accountId ? loaded : null;
  }

  /** Another session was adopted: its history is dropped. */
  forget(): void {
    this.loaded = null;
  }

  /** The canvas is live in the account workspace shown (the list's word, else the binding's). */
  isLive(canvasId: string): boolean {
    if (!accountShown(this.ports)) return false;
    const entry = this.ports.data.entryOf(canvasId);
    return entry !== undefined ? entry.live === true : this.ports.registry.isBound(canvasId);
  }

  /** Opens a server canvas live at a revision, keeping unsynced local edits as a recovery copy. */
  async openLive(canvasId: string, revision: string, context: OperationContext): Promise<void> {
    const { client, bridge, data, watch, operations } = this.ports;
    if (typeof client.liveApi !== 'function') throw new Error('Live canvas unavailable');
    const session = this.ports.session.current as ClientSession;
    const bindings = bindingBridge(this.ports);
    let recovered = false;
    await transition(
      this.ports,
      async () => {
        const reply = await selectWorkspace(bridge, session, 'cloud');
        const known = await readLiveBindings(context, bindings);
        const stored = reply.workspace;
        const held = stored?.projects.find((canvas) => canvas.id === canvasId);
        const record = await client.getCanvasState(canvasId, context);
        const existing = known[canvasId];
        const bound = existing !== undefined && parseBinding(existing).enabled;
        const liveCanvas = bound && held !== undefined ? held : (await client.liveApi(canvasId, context).open(revision)).manifest.project;
        const base: Workspace = stored ?? { schemaVersion: 3, projects: [], activeProjectId: canvasId };
        const merged = mergeLiveCanvas(base, liveCanvas, record, bound, recoveryCopyName(held?.name ?? liveCanvas.name));
        recovered = merged.recovered;
        const workspace = atLeastThree(merged.workspace);
        await markLiveBinding(workspace, canvasId, existing ?? revision, record, context, bindings);
        return { ...reply, workspace };
      },
      canvasId,
    );
    watch.resume();
    data.patchEntry(canvasId, { live: true }, revision);
    operations.info(sourceText(recovered ? '云画布已打开。此设备未同步的修改已另存为恢复副本。' : '云画布已打开。'));
  }

  /** Takes over the server's live mode of a canvas (follow), or switches it on (enable). */
  async followOrEnable(entry: CanvasListEntry, mode: 'enable' | 'follow', activate: boolean, context: OperationContext): Promise<void> {
    const { client, bridge, data, watch, operations, options } = this.ports;
    const session = this.ports.session.current as ClientSession;
    const accountId = session.accountId;
    const canvasId = entry.canvasId;
    const bindings = bindingBridge(this.ports);
    await ensureAccount(this.ports, activate ? canvasId : undefined);
    let recovered = false;
    await transition(
      this.ports,
      async () => {
        const reply = await selectWorkspace(bridge, session, 'cloud');
        const api = client.liveApi(canvasId, context);
        if (typeof api.snapshot !== 'function' || typeof api.enable !== 'function') throw new Error('Canvas toggle unavailable');
        const known = await readLiveBindings(context, bindings);
        const text = known[canvasId];
        const binding = text !== undefined ? parseBinding(text) : undefined;
        const summary = await readLiveSummary(accountId, canvasId, options.journal);
        context.assertCurrent();
        const snapshot = await api.snapshot();
        const stored: Workspace = reply.workspace ?? { schemaVersion: 3, projects: [], activeProjectId: canvasId };
        const held = stored.projects.find((canvas) => canvas.id === canvasId);
        const record = await client.getCanvasState(canvasId, context);
        const g = snapshot.generation ?? 0;
        if (mode === 'enable' && g !== generationOf(entry)) throw codedFailure('Live generation changed', 'live_generation_changed');
        for (const asset of snapshot.manifest.assets) await api.hydrate(asset);
        let cursor: LiveOpening = snapshot;
        if (mode === 'enable' && !snapshot.live) cursor = await api.enable(entry.revision, g);
        context.assertCurrent();
        const live = cursor.live;
        const m = cursor.generation ?? 0;
        const resumeInPlace =
          mode === 'enable' &&
          binding !== undefined &&
          !binding.enabled &&
          binding.generation === g &&
          snapshot.seq === summary.seq &&
          summary.generation === g &&
          summary.draft === undefined;
        const inStep = (binding !== undefined && binding.generation === m && binding.enabled === live) || (live && summary.canonical !== undefined && summary.generation === m);
        const localContent = summary.draft ?? held;
        const localChanges =
          summary.draft !== undefined ||
          record?.pending != null ||
          record?.blocked != null ||
          (binding === undefined && held !== undefined) ||
          (summary.canonical !== undefined && held !== undefined && diffCanvas(summary.canonical, held).length > 0) ||
          (binding !== undefined && !binding.enabled);
        const projects = [...stored.projects];
        if (!resumeInPlace && !inStep && localChanges && localContent !== undefined && diffCanvas(localContent, cursor.manifest.project).length > 0) {
          projects.push(recoveryCopy(localContent));
          recovered = true;
        }
        const chosen = (resumeInPlace || inStep) && held !== undefined ? held : cursor.manifest.project;
        const placed: Canvas = held !== undefined ? { ...chosen, viewport: held.viewport } : chosen;
        const index = projects.findIndex((canvas) => canvas.id === canvasId);
        if (index >= 0) projects[index] = placed;
        else projects.unshift(placed);
        const keepActive = !activate && projects.some((canvas) => canvas.id === stored.activeProjectId);
        const workspace = atLeastThree({ ...stored, projects, activeProjectId: keepActive ? stored.activeProjectId : canvasId });
        if (live && !inStep) {
          await markLiveBinding(workspace, canvasId, bindingText(cursor.baseRevision, m, false), record, context, bindings);
          await resetLiveJournal(accountId, canvasId, cursor, resumeInPlace ? held : undefined, options.journal);
          await markLiveBinding(workspace, canvasId, bindingText(cursor.baseRevision, m, true), null, context, bindings);
        } else {
          await markLiveBinding(workspace, canvasId, bindingText(cursor.baseRevision, m, live), record, context, bindings);
          if (!inStep) await resetLiveJournal(accountId, canvasId, cursor, undefined, options.journal);
        }
        data.patchEntry(canvasId, { live, livePaused: !live, slotOccupied: live, generation: m, seq: cursor.seq });
        return { ...reply, workspace };
      },
      activate ? canvasId : undefined,
    );
    watch.resume();
    if (recovered) operations.info(sourceText('云画布已更新。本机未同步的内容已保留为恢复副本。'));
    await data.refresh(context).catch(noop);
  }

  /** Opens a listed canvas live: follows a paused or earlier live mode, else opens its revision. */
  async openListed(entry: CanvasListEntry, mode: 'enable' | 'follow', activate: boolean, context: OperationContext): Promise<void> {
    if (entry.livePaused === true || generationOf(entry) > 0) await this.followOrEnable(entry, mode, activate, context);
    else await this.openLive(entry.canvasId, entry.revision, context);
  }

  /** Switches on live mode of a canvas the server lists. */
  async enableListed(canvasId: string, abort: AbortController): Promise<void> {
    const { client, session, data } = this.ports;
    if (typeof client.liveApi !== 'function') throw new CancellationError('live routes unavailable');
    if (session.current === null) throw new CancellationError('account session changed');
    if (!session.online) throw new CancellationError('offline');
    if (!usersOwn(this.ports)) throw new CancellationError('workspace is not the account');
    const context = session.context(abort);
    const { list } = await data.loadQuotaAndList(context);
    const entry = list.find((item) => item.canvasId === canvasId);
    if (entry === undefined) throw codedFailure('Canvas is no longer in this account', 'missing_cloud_canvas');
    data.requireSlot(entry);
    await ensureAccount(this.ports, canvasId);
    await this.openListed(entry, 'enable', true, context);
    await data.refresh(context).catch(noop);
  }

  /** Removes a canvas from the cloud and from the account workspace; unsent changes refuse it. */
  async removeCloudCanvas(canvasId: string, abort: AbortController): Promise<void> {
    const { client, bridge, data, operations, options } = this.ports;
    const context = this.ports.session.context(abort);
    const session = this.ports.session.current as ClientSession;
    const api = client.liveApi(canvasId, context);
    if (typeof api.snapshot !== 'function' || typeof api.remove !== 'function') throw new Error('Removal unavailable');
    await ensureAccount(this.ports);
    await transition(this.ports, async () => {
      const reply = await selectWorkspace(bridge, session, 'cloud');
      client.assertAccountWorkspace(context);
      const summary = await readLiveSummary(session.accountId, canvasId, options.journal);
      const record = await client.getCanvasState(canvasId, context);
      if (summary.draft !== undefined || record?.pending != null || record?.blocked != null) {
        throw codedFailure('Unsent changes of the canvas', 'live_busy_draft');
      }
      const snapshot = await api.snapshot();
      await api.remove(snapshot.baseRevision, snapshot.generation ?? 0, snapshot.seq);
      let projects = (reply.workspace?.projects ?? []).filter((canvas) => canvas.id !== canvasId);
      if (projects.length === 0) projects = [createCanvas(translate('我的第一个画布'))];
      const workspace = atLeastThree({ schemaVersion: 3, projects, activeProjectId: projects[0].id });
      await saveDocument(bridge, workspace);
      data.dropEntry(canvasId);
      if (this.loaded?.id === canvasId) this.loaded = null;
      return { ...reply, workspace };
    });
    await data.refresh(context).catch(noop);
    operations.info(sourceText('云画布已删除。'));
  }

  /**
   * Opens the active canvas in the server's live mode when the list shows a mode this device does
   * not hold yet; each listed revision and generation once.
   */
  followServerMode(idle: boolean): void {
    const { session, data, store, registry, operations } = this.ports;
    const held = session.current;
    if (held === null || !session.online || !accountShown(this.ports) || !idle || !data.listKnown()) return;
    const canvasId = store.current?.activeProjectId;
    if (canvasId === undefined) return;
    const entry = data.entryOf(canvasId);
    if (entry === undefined || (entry.live !== true && entry.livePaused !== true)) return;
    const text = registry.getBinding(canvasId);
    const binding = parseBinding(text);
    const g = generationOf(entry);
    const wantOn = entry.live === true && entry.livePaused !== true;
    if (text !== undefined && binding.generation === g && binding.enabled === wantOn) return;
    const key = `${held.accountId}:${canvasId}:${entry.revision}:${g}`;
    if (this.followed.has(key)) return;
    this.followed.add(key);
    void operations.run('refreshing', (abort) => this.openListed(entry, 'follow', false, session.context(abort)));
  }

  // -------------------------------------------------------------------------------------------
  // History

  async loadHistory(canvasId?: string): Promise<void> {
    const { client, store, registry, session, data, operations, changes } = this.ports;
    await operations.run('refreshing', async (abort) => {
      const context = session.context(abort);
      const id = canvasId ?? store.current?.activeProjectId;
      if (id === undefined) return;
      const entry = data.entryOf(id);
      if (!registry.isBound(id) && entry?.live !== true && entry?.livePaused !== true) return;
      const api = client.liveApi(id, context);
      if (typeof api.history !== 'function') throw new Error('History unavailable');
      const points = await api.history();
      context.assertCurrent();
      this.loaded = { id, scope: context.session.accountId, points };
      changes.signal();
    });
  }

  /** Opens a checkpoint of the loaded history as a new live canvas beside the original. */
  async restoreCheckpoint(seq: number, canvasId?: string): Promise<void> {
    const { client, bridge, data, watch, operations, newId } = this.ports;
    await operations.run('downloading', async (abort) => {
      const context = this.ports.session.context(abort);
      const session = this.ports.session.current as ClientSession;
      const history = this.loaded;
      const id = canvasId ?? history?.id;
      if (history === null || id !== history.id || history.scope !== session.accountId) return;
      if (!history.points.some((point) => point.seq === seq)) throw new Error('Checkpoint not in the history');
      const api = client.liveApi(id, context);
      if (typeof api.checkpoint !== 'function') throw new Error('History unavailable');
      if (data.quota() === null) await data.loadQuotaAndList(context);
      data.requireSlot();
      await ensureAccount(this.ports);
      const canvas = await api.checkpoint(seq);
      context.assertCurrent();
      const copy: Canvas = {
        ...canvas,
        id: newId(),
        name: translate('{name}（历史副本）', { name: cutToCodePoints(canvas.name, HISTORY_NAME_CHARACTERS) }),
      };
      await transition(
        this.ports,
        async () => {
          const reply = await selectWorkspace(bridge, session, 'cloud');
          const stored: Workspace = reply.workspace ?? { schemaVersion: 3, projects: [], activeProjectId: copy.id };
          const workspace = atLeastThree({ ...stored, projects: [...stored.projects, copy], activeProjectId: copy.id });
          await saveDocument(bridge, workspace);
          return { ...reply, workspace };
        },
        copy.id,
      );
      const { revision } = await client.uploadProject({ id: copy.id }, context);
      watch.resume();
      await this.openLive(copy.id, revision, context);
      await data.refresh(context).catch(noop);
      operations.info(sourceText('已打开历史副本。原云画布仍可从侧栏打开。'));
    });
  }
}
