// The cloud data the stand-in serves: canvases with their live state, assets, upload sessions and
// the commits it has seen. Asset bytes stay Buffers, one per 8 MiB part, hashed once on arrival.

export const PART_BYTES = 8 * 1024 * 1024;
export const MAX_ASSET_BYTES = 512 * 1024 * 1024;

export interface StoredPart {
  partNumber: number;
  bytes: number;
  sha256: string;
  data: Buffer;
}

export interface Asset {
  assetId: string;
  ownerId: string;
  bytes: number;
  parts: StoredPart[];
  createdAt: number;
}

export type UploadState = "open" | "completing" | "complete" | "aborted";

export interface Upload {
  uploadId: string;
  assetId: string;
  ownerId: string;
  mutationId: string;
  bytes: number;
  state: UploadState;
  expiresAt: number;
  parts: Map<number, StoredPart>;
  createdAt: number;
}

export interface Binding {
  localAssetId: string;
  assetId: string;
  bytes: number;
}

export interface LiveChange {
  seq: number;
  mutationId: string;
  ops: unknown[];
  assets: Binding[];
  accountId: string;
  // SHA-256 of the request body, so a resend with other content is told from a true resend.
  bodyHash: string;
}

export interface Checkpoint {
  seq: number;
  createdAt: number;
  project: Record<string, unknown>;
  assets: Binding[];
}

export type Visibility = "private" | "restricted" | "link";
export type Role = "viewer" | "editor";

export interface Sharing {
  visibility: Visibility;
  version: number;
  members: { email: string; role: Role }[];
  token: string | null;
}

export type LiveMode = "off" | "on" | "paused";

export interface CloudCanvas {
  canvasId: string;
  ownerId: string;
  revision: string;
  createdAt: number;
  updatedAt: number;
  removed: boolean;
  project: Record<string, unknown>;
  // The bindings of the assets the project references, in the order its items first name them.
  assets: Binding[];
  // Every binding the canvas has been given (by commits and live changes), by local asset id.
  known: Binding[];
  live: LiveMode;
  generation: number;
  seq: number;
  // The changes and checkpoints of the current generation.
  changes: LiveChange[];
  checkpoints: Checkpoint[];
  sharing: Sharing;
  // Accounts other than the owner that made a live change, with the time of their first one.
  collaborators: Record<string, number>;
}

export interface Mutation {
  mutationId: string;
  accountId: string;
  canvasId: string;
  revision: string;
  bodyHash: string;
  createdAt: number;
}

export class CloudData {
  canvases = new Map<string, CloudCanvas>();
  assets = new Map<string, Asset>();
  uploads = new Map<string, Upload>();
  mutations = new Map<string, Mutation>();
  // Live waiters by canvas id (not kept): each is called once on the next change of the canvas.
  waiters = new Map<string, Set<() => void>>();

  clear(): void {
    for (const set of this.waiters.values()) for (const wake of [...set]) wake();
    this.canvases.clear();
    this.assets.clear();
    this.uploads.clear();
    this.mutations.clear();
    this.waiters.clear();
  }

  wake(canvasId: string): void {
    const set = this.waiters.get(canvasId);
    if (set === undefined) return;
    this.waiters.delete(canvasId);
    for (const wake of set) wake();
  }

  addWaiter(canvasId: string, wake: () => void): () => void {
    let set = this.waiters.get(canvasId);
    if (set === undefined) {
      set = new Set();
      this.waiters.set(canvasId, set);
    }
    set.add(wake);
    return () => {
      this.waiters.get(canvasId)?.delete(wake);
    };
  }
}

export function partCount(bytes: number): number {
  return Math.ceil(bytes / PART_BYTES);
}

export function partSize(bytes: number, partNumber: number): number {
  return Math.min(PART_BYTES, bytes - (partNumber - 1) * PART_BYTES);
}

export function partView(part: StoredPart): { bytes: number; partNumber: number; sha256: string } {
  return { bytes: part.bytes, partNumber: part.partNumber, sha256: part.sha256 };
}

export function descriptor(asset: Asset): Record<string, unknown> {
  return {
    assetId: asset.assetId,
    bytes: asset.bytes,
    partBytes: PART_BYTES,
    partCount: asset.parts.length,
    parts: asset.parts.map(partView),
  };
}

// The item asset ids a project references, each once, in the order items first name them.
export function referencedAssets(project: Record<string, unknown>): string[] {
  const seen = new Set<string>();
  const items = Array.isArray(project.items) ? project.items : [];
  for (const item of items as Record<string, unknown>[]) {
    const id = item.assetId;
    if (typeof id === "string" && id !== "" && !seen.has(id)) seen.add(id);
  }
  return [...seen];
}
