// The older local canvases (the local workspace the account list offers for conversion): showing
// that workspace, and exporting or deleting one of its canvases from either workspace, going back
// to the account workspace afterwards when it was shown. Nothing here outlives a call.
import { translate } from '../../base/i18n/translate';
import { createCanvas, normalizeWorkspace } from '../../base/model/document';
import { codedFailure } from './messages';
import type { Operations } from './operations';
import { selectWorkspace } from './switching';
import { accountShown, localShown, saveDocument, selectAccount, transition, type WorkspacePorts } from './workspaces';

/** Its transitions' ports (the view options among them: the package export), and the running operation. */
export interface OlderCanvasPorts extends WorkspacePorts {
  operations: Operations;
}

/** Shows the local workspace. */
export async function viewLocal(ports: OlderCanvasPorts): Promise<void> {
  const { store, bridge, session, operations } = ports;
  await operations.run(
    'refreshing',
    async () => {
      if (!localShown(store)) await transition(ports, () => selectWorkspace(bridge, session.current, 'local'));
    },
    true,
  );
}

/** Runs a step in the local workspace and goes back to the account workspace afterwards when it was shown. */
async function inLocal<T>(ports: OlderCanvasPorts, step: () => Promise<T>): Promise<T> {
  const { store, bridge } = ports;
  const session = ports.session.current;
  const wasAccount = accountShown(ports);
  const previous = store.current?.activeProjectId;
  if (wasAccount) await transition(ports, () => selectWorkspace(bridge, session, 'local'));
  try {
    return await step();
  } finally {
    if (wasAccount && ports.session.current === session && localShown(store)) await selectAccount(ports, previous);
  }
}

/** Resolves whether the package file was written (false: its save dialog was cancelled). */
export async function exportLocal(ports: OlderCanvasPorts, canvasId: string): Promise<boolean> {
  const { store, operations, options } = ports;
  const written = await operations.run(
    'refreshing',
    () =>
      inLocal(ports, async () => {
        const document = store.current;
        const canvas = document?.projects.find((entry) => entry.id === canvasId);
        if (document === null || canvas === undefined) throw codedFailure('Local canvas is gone', 'missing_local_canvas');
        const exportPackage = options.exportPackage;
        if (exportPackage === undefined) throw new Error('Package export unavailable');
        return (await exportPackage(canvas, document)) === true;
      }),
    true,
  );
  return written === true;
}

/** Deletes a canvas of the local workspace; the last one is replaced by a new empty canvas. */
export async function deleteLocal(ports: OlderCanvasPorts, canvasId: string): Promise<void> {
  const { store, bridge, operations } = ports;
  await operations.run(
    'refreshing',
    () =>
      inLocal(ports, async () => {
        await store.checkpoint(store.current);
        const document = store.current;
        if (document === null || !document.projects.some((canvas) => canvas.id === canvasId)) {
          throw codedFailure('Local canvas is gone', 'missing_local_canvas');
        }
        // The media folder stays the local library's: the reload below does not switch.
        const assetsDir = bridge.guard.assetsDir;
        await transition(ports, async () => {
          let projects = document.projects.filter((canvas) => canvas.id !== canvasId);
          if (projects.length === 0) projects = [createCanvas(translate('我的第一个画布'))];
          const activeProjectId = projects.some((canvas) => canvas.id === document.activeProjectId) ? document.activeProjectId : projects[0].id;
          const workspace = normalizeWorkspace({ ...document, projects, activeProjectId });
          await saveDocument(bridge, workspace);
          return { workspace, recovered: false, assetsDir, backupAvailable: false };
        });
      }),
    true,
  );
}
