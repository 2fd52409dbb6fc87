// Putting canvases into the cloud: a canvas of either workspace uploaded and opened live (a local
// canvas is copied into the account first, once per content), and a new canvas made in the
// account workspace. Nothing here outlives a call: the state is the owners' it is given.
import type { CanvasListEntry, ClientSession, CloudClient } from '../cloudSync/client';
import { recordDiagnostic, recordOperationFailure } from '../cloudSync/diagnostics';
import type { Canvas } from '../../base/model/document';
import { limitError, liveSlotFree } from './accountData';
import type { LiveMode } from './liveMode';
import { CancellationError } from './messages';
import type { Operations } from './operations';
import { copyLocalCanvas, describeCanvas, readLiveSource, selectWorkspace, writeLiveSource } from './switching';
import type { CanvasMaker, CanvasOrigin } from './types';
import { accountShown, ensureAccount, LOCAL_WORK_RUNNING, localShown, transition, type WorkspacePorts } from './workspaces';

const noop = () => undefined;

/** Its transitions' ports, and the client, the running operation, live mode, the page's storage and new ids. */
export interface UploadPorts extends WorkspacePorts {
  client: CloudClient;
  operations: Operations;
  live: LiveMode;
  storage: Storage | undefined;
  newId: () => string;
}

/** Uploads a canvas of the local or the account workspace and opens it live. */
export async function uploadCanvas(ports: UploadPorts, canvasId: string, origin: CanvasOrigin, abort: AbortController): Promise<void> {
  const { store, bridge, client, data, live, watch, storage, newId } = ports;
  const context = ports.session.context(abort);
  const session = ports.session.current as ClientSession;
  const accountId = session.accountId;
  if ((origin === 'local') !== localShown(store)) {
    await transition(ports, () => selectWorkspace(bridge, session, origin === 'local' ? 'local' : 'cloud'), canvasId);
  }
  if (!store.canClose()) throw new Error(LOCAL_WORK_RUNNING);
  await store.flush();
  let canvas = store.current?.projects.find((entry) => entry.id === canvasId);
  if (canvas === undefined) throw new Error('No current canvas.');
  const local = localShown(store);
  if (local) await client.precheckLocalMedia(canvas, context);
  const { list } = await data.loadQuotaAndList(context);

  let target: CanvasListEntry | undefined;
  let destination: string | undefined;
  if (!local) {
    target = list.find((entry) => entry.canvasId === canvasId);
    data.requireSlot(target);
  } else {
    const { contentFingerprint } = await describeCanvas(canvas);
    const source = readLiveSource(storage, accountId, canvas.id);
    if (source !== undefined && source.fingerprint === contentFingerprint) {
      destination = source.destination;
      target = list.find((entry) => entry.canvasId === destination);
    }
    data.requireSlot(target);
    if (destination !== undefined && target === undefined && (await client.liveApi(destination, context).wasRemoved())) destination = undefined;
    if (destination === undefined) {
      destination = newId();
      writeLiveSource(storage, accountId, canvas.id, { destination, fingerprint: contentFingerprint, updatedAt: canvas.updatedAt });
    }
  }

  if (!local && target === undefined && (await client.liveApi(canvas.id, context).wasRemoved())) {
    const copy: Canvas = { ...canvas, id: newId() };
    store.change((workspace) => ({ ...workspace, projects: [...workspace.projects, copy], activeProjectId: copy.id }));
    if (store.current?.activeProjectId !== copy.id) throw new CancellationError('copy is not active');
    await store.flush();
    canvas = copy;
  }

  if (target !== undefined) {
    await ensureAccount(ports, target.canvasId);
    await live.openListed(target, 'enable', true, context);
    await data.refresh(context).catch(noop);
    return;
  }

  if (local) {
    const source = canvas;
    let copied: Canvas | undefined;
    await transition(
      ports,
      async () => {
        const reply = await copyLocalCanvas(bridge, source, session, context, destination);
        copied = reply.project;
        return reply.loadResult;
      },
      destination,
    );
    canvas = copied ?? { ...source, id: destination as string };
  }
  if (!accountShown(ports)) throw new CancellationError('workspace is not the account');
  const { revision } = await client.uploadProject({ id: canvas.id }, context);
  watch.resume();
  await live.openLive(canvas.id, revision, context);
  await data.refresh(context).catch(noop);
}

/**
 * Makes a new canvas in the account workspace (selected first); refuses while other work runs and
 * when no live slot is free. Resolves whether the maker made one.
 */
export async function addAccountCanvas(ports: UploadPorts, make: CanvasMaker): Promise<boolean> {
  const { store, bridge, data, operations, session } = ports;
  const running = operations.running;
  const refusal =
    running !== null
      ? `Busy with ${running.replace('_', ' ')}`
      : store.getState().switching
        ? 'Workspace is switching'
        : !store.canClose()
          ? 'Local media work is still running'
          : undefined;
  if (refusal !== undefined) {
    recordDiagnostic({ outcome: 'error', op: 'adding_canvas', note: refusal });
    throw new CancellationError(refusal);
  }
  try {
    const held = session.current;
    const quota = data.quota();
    if (held === null || !session.online || quota === null) throw new Error('Cloud canvas quota unavailable');
    if (!liveSlotFree(quota)) throw limitError();
    let made = false;
    await transition(
      ports,
      () => selectWorkspace(bridge, held, 'cloud'),
      undefined,
      async (document) => {
        const canvas = await make(document);
        made = canvas !== null && canvas !== undefined;
        return canvas;
      },
    );
    return made;
  } catch (error) {
    recordOperationFailure('adding_canvas', error);
    throw error;
  }
}
