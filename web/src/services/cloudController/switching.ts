// Moving the interface between the local workspace and the account workspace: the one switch,
// the copy of a local canvas into the account (a switch too), the catalogue of the workspace not
// shown, the content fingerprint of a canvas, and the local-storage records that remember which
// local canvases went to the cloud.
import type { NativeBridge } from '../../base/bridge/nativeBridge';
import { failureText } from '../../base/bridge/nativeBridge';
import { scopeKeyOf, type GenerationGuard, type WorkspaceMode } from '../../base/bridge/generationGuard';
import type { ClientSession } from '../cloudSync/client';
import { isCloudIdentifier, type OperationContext } from '../live/cloudPort';
import { CLOUD_CANVAS_BYTES, cloudCanvasBytes, type Canvas } from '../../base/model/document';
import type { LoadedWorkspace } from '../workspace/store';

export const SWITCH_ERRORS = {
  alreadyChanging: 'Workspace is already changing',
  signInFirst: 'Sign in first',
  accountChanged: 'Account changed',
  chooseLocal: 'Choose a local canvas first',
  workspaceChanged: 'Workspace changed',
  invalidCanvas: 'Invalid cloud canvas content',
  tooLarge: 'Cloud canvas description exceeds the size limit',
  invalidReply: 'Invalid workspace switch response',
} as const;

const ENVIRONMENT = 'production';

/** The reply of a workspace select: the new workspace's load result with where it now stands. */
export interface SelectReply extends LoadedWorkspace {
  generation: number;
  mode: WorkspaceMode;
  accountId: string | null;
  /** The account workspace's live bindings, read with it (unchecked as sent). */
  liveBindings?: unknown;
}

/** The reply of a local canvas copy. */
export interface CopyReply {
  project: Canvas;
  loadResult: LoadedWorkspace;
  generation: number;
  accountId: string;
}

/** One canvas of the workspace that is not shown. */
export interface CatalogueEntry {
  id: string;
  name: string;
  updatedAt: string;
  itemCount: number;
  binding?: string | null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

async function rawCall(bridge: NativeBridge, command: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return await bridge.raw(command, args);
  } catch (error) {
    throw error instanceof Error ? error : new Error(failureText(error));
  }
}

/**
 * Runs a switch alone: refuses a second one, holds back new library work, waits for the library
 * work in flight (the first failure among it ends the wait and the switch), and always clears the
 * flag afterwards.
 */
export async function serialisedSwitch<T>(guard: GenerationGuard, run: () => Promise<T>): Promise<T> {
  if (guard.switching) throw new Error(SWITCH_ERRORS.alreadyChanging);
  guard.switching = true;
  try {
    if (guard.inFlight.size > 0) await Promise.all([...guard.inFlight]);
    return await run();
  } finally {
    guard.switching = false;
  }
}

/** Switches to the local workspace or to the session's account workspace; resolves the select reply. */
export async function selectWorkspace(bridge: NativeBridge, session: ClientSession | null, mode: WorkspaceMode): Promise<SelectReply> {
  if (mode === 'cloud' && session === null) throw new Error(SWITCH_ERRORS.signInFirst);
  const guard = bridge.guard;
  return serialisedSwitch(guard, async () => {
    await bridge.ensureSessionMetadata();
    const reply = await rawCall(bridge, 'cloud_workspace_select', { expectedGeneration: guard.knownGeneration, mode });
    if (!isObject(reply)) throw new Error(SWITCH_ERRORS.invalidReply);
    if (mode === 'cloud' && reply.accountId !== session?.accountId) throw new Error(SWITCH_ERRORS.accountChanged);
    guard.acceptSessionMetadata(reply);
    guard.applyWorkspaceSwitch({
      generation: reply.generation as number,
      mode,
      accountId: mode === 'cloud' ? (reply.accountId as string) : null,
      assetsDir: typeof reply.assetsDir === 'string' ? reply.assetsDir : '',
    });
    return reply as unknown as SelectReply;
  });
}

/** Copies a canvas of the local workspace into the account workspace, which becomes the active one. */
export async function copyLocalCanvas(
  bridge: NativeBridge,
  canvas: Canvas,
  session: ClientSession,
  context: OperationContext,
  destinationId?: string,
): Promise<CopyReply> {
  context.assertCurrent();
  const guard = bridge.guard;
  if (!isCloudIdentifier(session.accountId)) throw new Error('Invalid cloud account');
  if (destinationId !== undefined && !isCloudIdentifier(destinationId)) throw new Error('Invalid cloud identifier');
  if (guard.workspaceMode !== 'local' || context.session.accountId !== session.accountId) throw new Error(SWITCH_ERRORS.chooseLocal);
  return serialisedSwitch(guard, async () => {
    await bridge.ensureSessionMetadata();
    const args: Record<string, unknown> = { expectedGeneration: guard.knownGeneration, project: canvas };
    if (destinationId !== undefined) args.destinationId = destinationId;
    const reply = await rawCall(bridge, 'cloud_copy_local_project', args);
    if (!isObject(reply) || !isObject(reply.loadResult)) throw new Error(SWITCH_ERRORS.invalidReply);
    if (reply.accountId !== session.accountId) throw new Error(SWITCH_ERRORS.accountChanged);
    guard.acceptSessionMetadata(reply);
    guard.applyWorkspaceSwitch({
      generation: reply.generation as number,
      mode: 'cloud',
      accountId: session.accountId,
      assetsDir: typeof reply.loadResult.assetsDir === 'string' ? reply.loadResult.assetsDir : '',
    });
    context.assertCurrent();
    return reply as unknown as CopyReply;
  });
}

/** The canvases of the workspace that is not active, read without switching. */
export async function inactiveCatalogue(bridge: NativeBridge, context: OperationContext): Promise<CatalogueEntry[]> {
  context.assertCurrent();
  const guard = bridge.guard;
  const scope = guard.currentScopeKey();
  if (scope !== 'local' && scope !== scopeKeyOf('cloud', context.session.accountId)) throw new Error(SWITCH_ERRORS.accountChanged);
  const reply = await bridge.callCloud<unknown>('cloud_inactive_canvas_catalog', {}, context.session.accountId);
  if (!isObject(reply) || reply.accountId !== context.session.accountId) throw new Error(SWITCH_ERRORS.accountChanged);
  context.assertCurrent();
  if (guard.currentScopeKey() !== scope) throw new Error(SWITCH_ERRORS.workspaceChanged);
  if (!Array.isArray(reply.projects)) throw new Error(SWITCH_ERRORS.invalidReply);
  return (reply.projects as unknown[]).filter(isObject).map((entry) => {
    const summary: CatalogueEntry = {
      id: String(entry.id),
      name: typeof entry.name === 'string' ? entry.name : '',
      updatedAt: typeof entry.updatedAt === 'string' ? entry.updatedAt : '',
      itemCount: typeof entry.itemCount === 'number' ? entry.itemCount : 0,
    };
    if (typeof entry.binding === 'string') summary.binding = entry.binding;
    return summary;
  });
}

// ---------------------------------------------------------------------------------------------
// Description snapshots and fingerprints

/** JSON with object keys in ascending order and no whitespace. */
export function canonicalJson(value: unknown): string {
  if (Array.isArray(value)) return `[${value.map((entry) => canonicalJson(entry === undefined ? null : entry)).join(',')}]`;
  if (isObject(value)) {
    const keys = Object.keys(value)
      .filter((key) => value[key] !== undefined)
      .sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${keys.map((key) => `${JSON.stringify(key)}:${canonicalJson(value[key])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

async function sha256Hex(text: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');
}

export interface DescriptionSnapshot {
  project: Canvas;
  contentFingerprint: string;
  serializedBytes: number;
}

/** The canvas with its size and the fingerprint of its content (view and update time left out). */
export async function describeCanvas(canvas: Canvas): Promise<DescriptionSnapshot> {
  const serializedBytes = cloudCanvasBytes(canvas);
  if (serializedBytes === null) throw new Error(SWITCH_ERRORS.invalidCanvas);
  if (serializedBytes > CLOUD_CANVAS_BYTES) throw new Error(SWITCH_ERRORS.tooLarge);
  const content: Record<string, unknown> = { ...canvas };
  delete content.viewport;
  delete content.updatedAt;
  return { project: canvas, contentFingerprint: await sha256Hex(canonicalJson(content)), serializedBytes };
}

// ---------------------------------------------------------------------------------------------
// Records in local storage

export interface LiveSourceRecord {
  destination: string;
  fingerprint: string;
  updatedAt: string;
}

export interface DeviceCopyRecord {
  at: string;
  copy: string;
}

export function liveSourceKey(accountId: string, localCanvasId: string): string {
  return `kelpdawn-live-source:${ENVIRONMENT}:${accountId}:${localCanvasId}`;
}

export function deviceCopyKey(accountId: string, cloudCanvasId: string): string {
  return `kelpdawn-device-copy:${ENVIRONMENT}:${accountId}:${cloudCanvasId}`;
}

function readJson(storage: Storage | undefined, key: string): unknown {
  try {
    const text = storage?.getItem(key);
    return text == null ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

const DESTINATION = /^[0-9A-Fa-f-]{36}$/;
const FINGERPRINT = /^[0-9A-Fa-f]{64}$/;

/** The live-source record of a local canvas; a malformed or unreadable one counts as absent. */
export function readLiveSource(storage: Storage | undefined, accountId: string, localCanvasId: string): LiveSourceRecord | undefined {
  const value = readJson(storage, liveSourceKey(accountId, localCanvasId));
  if (!isObject(value)) return undefined;
  const { destination, fingerprint, updatedAt } = value;
  if (typeof destination !== 'string' || !DESTINATION.test(destination)) return undefined;
  if (typeof fingerprint !== 'string' || !FINGERPRINT.test(fingerprint)) return undefined;
  if (typeof updatedAt !== 'string') return undefined;
  return { destination, fingerprint, updatedAt };
}

/** Stores a live-source record; a storage that refuses is ignored. */
export function writeLiveSource(storage: Storage | undefined, accountId: string, localCanvasId: string, record: LiveSourceRecord): void {
  try {
    storage?.setItem(liveSourceKey(accountId, localCanvasId), JSON.stringify(record));
  } catch {
    // the conversion works without the record; only the next one may pick a new destination
  }
}

/** The device-copy record of an account canvas; a malformed or unreadable one counts as absent. */
export function readDeviceCopy(storage: Storage | undefined, accountId: string, cloudCanvasId: string): DeviceCopyRecord | undefined {
  const value = readJson(storage, deviceCopyKey(accountId, cloudCanvasId));
  if (!isObject(value) || typeof value.at !== 'string' || typeof value.copy !== 'string') return undefined;
  return { at: value.at, copy: value.copy };
}
