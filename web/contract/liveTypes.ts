// Shapes shared by the live operations, the journal and the protocol. Pure types only, so the
// stand-in cloud service can use them from Node.
import type { Canvas, CanvasItem } from './canvas';

/** Field map of a "set": field names of the live fields to new values; null deletes the field. */
export type LiveFields = Readonly<Record<string, unknown>>;

export type RenameOp = { readonly type: 'rename'; readonly name: string };
export type RemoveOp = { readonly type: 'remove'; readonly id: string };
export type AddOp = { readonly type: 'add'; readonly item: CanvasItem };
export type SetOp = { readonly type: 'set'; readonly id: string; readonly fields: LiveFields };
export type OrderOp = { readonly type: 'order'; readonly ids: readonly string[] };

/** One live operation. */
export type LiveOp = RenameOp | RemoveOp | AddOp | SetOp | OrderOp;

/** An asset id used by a canvas's items, bound to the cloud asset that holds its bytes. */
export interface AssetBinding {
  localAssetId: string;
  assetId: string;
  bytes: number;
}

/** What a commit sends; frozen into the draft once built, so every resend is the same. */
export interface LiveCommitBody {
  mutationId: string;
  baseSeq: number;
  ops: LiveOp[];
  assets: AssetBinding[];
  /** Only when the journal's generation is not 0. */
  generation?: number;
}

/** One pending local edit of a live canvas. */
export interface LiveDraft {
  mutationId: string;
  ops: LiveOp[];
  /** The items named by the draft's "set" and "remove" operations, as they were before the edit. */
  originals: CanvasItem[];
  /** With a "rename": the canvas name before the edit. */
  oldName?: string;
  /** With an "order": every item id of the canvas before the edit, in order. */
  order?: string[];
  /** The server sequence number the draft was made against. */
  observedSeq?: number;
  payload?: LiveCommitBody;
  /** A later server change added or removed an item the draft refers to. */
  identityChanged?: boolean;
}

/** One applied commit as the server reports it. */
export interface LiveChange {
  seq: number;
  mutationId: string;
  ops: LiveOp[];
  assets: AssetBinding[];
}

export type BlockedReason = 'conflict' | 'permanent';

/** The journal record of one live canvas. */
export interface LiveRecord {
  seq: number;
  generation?: number;
  canonical?: Canvas;
  assets: AssetBinding[];
  knownAssets?: AssetBinding[];
  drafts: LiveDraft[];
  blocked?: string;
  blockedReason?: BlockedReason;
  /** With a "permanent" block: the code of the failure that caused it, when it had one. */
  blockedCode?: string;
  recovery?: Canvas;
  version?: number;
}

/** A canvas as the live routes carry it, with a binding for every asset id its items use. */
export interface LiveManifest {
  canvasId: string;
  project: Canvas;
  assets: AssetBinding[];
}

/** The reply of opening, reading or enabling a live canvas. */
export interface LiveOpening {
  seq: number;
  generation: number;
  baseRevision: string;
  manifest: LiveManifest;
  live: boolean;
}
