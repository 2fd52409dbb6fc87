// The cloud routes answered from the stand-in's state: account data, canvases and commits, sharing,
// upload sessions, parts, asset descriptors and ranged downloads. The live routes are in live.ts.
import type { Exchange } from "./auth.ts";
import {
  MAX_ASSET_BYTES,
  PART_BYTES,
  descriptor,
  partCount,
  partSize,
  partView,
  referencedAssets,
  type Asset,
  type Binding,
  type CloudCanvas,
  type Role,
  type Upload,
  type Visibility,
} from "./cloud_state.ts";
import { header, parseJsonBody, sendError, sendJson, sendText } from "./http_util.ts";
import { isCanonicalUuid, newRevision, opaqueToken, sha256Bytes, uuid } from "./ids.ts";
import { isAcceptedCanvas } from "./canvas_check.ts";
import type { Account, State } from "./state.ts";

export type Json = Record<string, unknown>;

export interface CloudExchange extends Exchange {
  account: Account;
}

export function isObject(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function isSafeCount(value: unknown): value is number {
  return typeof value === "number" && Number.isSafeInteger(value) && value >= 0;
}

// The request body as a JSON object; answers 400 itself and gives null when it is not one, or when
// any text in it is not valid UTF-8. An empty body counts as {} where `emptyOk`.
export function jsonObject(x: Exchange, emptyOk = false): Json | null {
  if (x.body.length === 0 && emptyOk) return {};
  const value = parseJsonBody(x.body);
  if (value === undefined) {
    sendError(x.res, 400, "invalid_request", "body is not JSON in UTF-8");
    return null;
  }
  if (!isObject(value)) {
    sendError(x.res, 400, "invalid_request", "body is not an object");
    return null;
  }
  return value;
}

export function noQuery(x: Exchange): boolean {
  if (x.query === null) return true;
  sendError(x.res, 400, "invalid_request", "no query expected");
  return false;
}

function noBody(x: Exchange): boolean {
  if (x.body.length === 0) return true;
  sendError(x.res, 400, "invalid_request", "no body expected");
  return false;
}

// Access rules: the owner does everything; named members read (editors also post live changes)
// while the canvas is shared with them; "link" lets every signed-in account read.
export function canRead(canvas: CloudCanvas, account: Account): boolean {
  if (canvas.ownerId === account.accountId) return true;
  const { visibility, members } = canvas.sharing;
  if (visibility === "private") return false;
  if (visibility === "link") return true;
  return members.some((m) => m.email === account.email);
}

export function canEdit(canvas: CloudCanvas, account: Account): boolean {
  if (canvas.ownerId === account.accountId) return true;
  if (canvas.sharing.visibility === "private") return false;
  return canvas.sharing.members.some((m) => m.email === account.email && m.role === "editor");
}

// The canvas a request names, when the account may read it; answers 404 or 410 itself otherwise.
export function readableCanvas(x: CloudExchange, canvasId: string): CloudCanvas | null {
  const canvas = x.state.cloud.canvases.get(canvasId);
  if (canvas === undefined || !canRead(canvas, x.account)) {
    sendError(x.res, 404, "not_found");
    return null;
  }
  if (canvas.removed) {
    sendError(x.res, 410, "canvas_removed");
    return null;
  }
  return canvas;
}

export function ownedCanvas(x: CloudExchange, canvasId: string): CloudCanvas | null {
  const canvas = readableCanvas(x, canvasId);
  if (canvas === null) return null;
  if (canvas.ownerId !== x.account.accountId) {
    sendError(x.res, 403, "forbidden", "only the owner may do this");
    return null;
  }
  return canvas;
}

export function canReadAsset(state: State, asset: Asset, account: Account): boolean {
  if (asset.ownerId === account.accountId) return true;
  for (const canvas of state.cloud.canvases.values()) {
    if (canvas.removed || !canRead(canvas, account)) continue;
    if (canvas.assets.some((b) => b.assetId === asset.assetId) || canvas.known.some((b) => b.assetId === asset.assetId)) {
      return true;
    }
  }
  return false;
}

function isBindingShape(value: unknown): value is Binding {
  if (!isObject(value)) return false;
  return (
    typeof value.localAssetId === "string" &&
    value.localAssetId !== "" &&
    value.localAssetId.length <= 180 &&
    isCanonicalUuid(value.assetId as string) &&
    isSafeCount(value.bytes) &&
    value.bytes >= 1 &&
    value.bytes <= MAX_ASSET_BYTES
  );
}

// Checks asset bindings the account hands in: well-formed, each local asset id once, each naming a
// completed asset of that size that the account may read (its own upload, or one bound by a canvas
// it can read). Gives the code to refuse with, or null.
export function checkBindings(state: State, account: Account, value: unknown, canvas: CloudCanvas | null): string | null {
  if (!Array.isArray(value) || !value.every(isBindingShape)) return "invalid_bindings";
  const seen = new Set<string>();
  for (const binding of value) {
    if (seen.has(binding.localAssetId)) return "invalid_bindings";
    seen.add(binding.localAssetId);
    const asset = state.cloud.assets.get(binding.assetId);
    if (asset === undefined || asset.bytes !== binding.bytes) return "invalid_bindings";
    const boundHere = canvas !== null && [...canvas.assets, ...canvas.known].some((b) => b.assetId === binding.assetId);
    if (!boundHere && !canReadAsset(state, asset, account)) return "invalid_bindings";
  }
  return null;
}

// The bindings of the assets a project references, taken from `pool` (later entries win), in the
// order items first name them; null when one is missing.
export function bindingsFor(project: Json, pool: readonly Binding[]): Binding[] | null {
  const byLocal = new Map<string, Binding>();
  for (const b of pool) byLocal.set(b.localAssetId, b);
  const out: Binding[] = [];
  for (const id of referencedAssets(project)) {
    const b = byLocal.get(id);
    if (b === undefined) return null;
    out.push({ localAssetId: b.localAssetId, assetId: b.assetId, bytes: b.bytes });
  }
  return out;
}

export function mergeKnown(known: Binding[], added: readonly Binding[]): Binding[] {
  const byLocal = new Map<string, Binding>();
  for (const b of known) byLocal.set(b.localAssetId, b);
  for (const b of added) byLocal.set(b.localAssetId, { localAssetId: b.localAssetId, assetId: b.assetId, bytes: b.bytes });
  return [...byLocal.values()];
}

function listEntry(canvas: CloudCanvas): Json {
  return {
    canvasId: canvas.canvasId,
    revision: canvas.revision,
    name: canvas.project.name,
    updatedAt: canvas.updatedAt,
    live: canvas.live === "on",
    livePaused: canvas.live === "paused",
    generation: canvas.generation,
    seq: canvas.seq,
    slotOccupied: canvas.live !== "off",
  };
}

export function manifestOf(canvas: CloudCanvas): Json {
  return {
    syncProtocolVersion: 1,
    contentSchemaVersion: 3,
    canvasId: canvas.canvasId,
    project: canvas.project,
    assets: canvas.assets,
  };
}

export function liveCanvasCount(state: State, account: Account): number {
  let n = 0;
  for (const c of state.cloud.canvases.values()) if (c.ownerId === account.accountId && !c.removed && c.live !== "off") n++;
  return n;
}

function uploadExpired(state: State, upload: Upload): boolean {
  return upload.state === "open" && upload.expiresAt <= state.now();
}

function usage(state: State, account: Account): { used: number; reserved: number } {
  let used = 0;
  let reserved = 0;
  for (const a of state.cloud.assets.values()) if (a.ownerId === account.accountId) used += a.bytes;
  for (const u of state.cloud.uploads.values()) {
    if (u.ownerId !== account.accountId) continue;
    if ((u.state === "open" && !uploadExpired(state, u)) || u.state === "completing") reserved += u.bytes;
  }
  return { used, reserved };
}

// ---- account

function quota(x: CloudExchange): void {
  if (!noQuery(x) || !noBody(x)) return;
  const { used, reserved } = usage(x.state, x.account);
  sendJson(x.res, 200, {
    usedBytes: used,
    reservedBytes: reserved,
    quotaBytes: x.account.quotaBytes,
    historyDays: x.account.historyDays,
    liveCanvasLimit: x.account.liveCanvasLimit,
    liveCanvasCount: liveCanvasCount(x.state, x.account),
    accountEmail: x.account.email,
  });
}

function profileReply(account: Account): Json {
  const reply: Json = { profile: { name: account.profile.name, jobTitle: account.profile.jobTitle } };
  if (account.welcomeCanvasId !== null) reply.welcomeCanvasId = account.welcomeCanvasId;
  return reply;
}

function profile(x: CloudExchange): void {
  if (!noQuery(x) || !noBody(x)) return;
  sendJson(x.res, 200, profileReply(x.account));
}

function welcomeComplete(x: CloudExchange): void {
  if (!noQuery(x)) return;
  if (jsonObject(x, true) === null) return;
  if (x.account.welcomeCanvasId !== null) {
    x.account.welcomeCanvasId = null;
    x.state.changed();
  }
  sendJson(x.res, 200, profileReply(x.account));
}

// ---- canvases and commits

function parseListQuery(query: string | null): { limit: number; cursor: string | null } | null {
  let limit = 100;
  let cursor: string | null = null;
  if (query === null) return { limit, cursor };
  const seen = new Set<string>();
  for (const part of query.split("&")) {
    const eq = part.indexOf("=");
    if (eq < 0) return null;
    const key = part.slice(0, eq);
    const value = part.slice(eq + 1);
    if (seen.has(key)) return null;
    seen.add(key);
    if (key === "limit") {
      if (!/^[0-9]{1,3}$/.test(value)) return null;
      limit = Number(value);
      if (limit < 1 || limit > 100) return null;
    } else if (key === "cursor") {
      if (!isCanonicalUuid(value)) return null;
      cursor = value;
    } else {
      return null;
    }
  }
  return { limit, cursor };
}

function listCanvases(x: CloudExchange): void {
  const q = parseListQuery(x.query);
  if (q === null) return sendError(x.res, 400, "invalid_request", "limit 1..100 and a canonical cursor only");
  if (!noBody(x)) return;
  const owned = [...x.state.cloud.canvases.values()]
    .filter((c) => c.ownerId === x.account.accountId && !c.removed)
    .sort((a, b) => (a.canvasId < b.canvasId ? -1 : a.canvasId > b.canvasId ? 1 : 0));
  const start = q.cursor === null ? 0 : owned.findIndex((c) => c.canvasId > q.cursor!);
  const page = start < 0 ? [] : owned.slice(start, start + q.limit);
  const more = start >= 0 && start + q.limit < owned.length;
  sendJson(x.res, 200, { canvases: page.map(listEntry), nextCursor: more ? page[page.length - 1]!.canvasId : null });
}

function manifest(x: CloudExchange, canvasId: string): void {
  if (!noQuery(x) || !noBody(x)) return;
  const canvas = readableCanvas(x, canvasId);
  if (canvas === null) return;
  sendJson(x.res, 200, manifestOf(canvas), { ETag: `"${canvas.revision}"` });
}

// Checks a commit manifest; gives the project and its bindings, or the code to refuse with.
function checkManifest(x: CloudExchange, canvasId: string, value: unknown, canvas: CloudCanvas | null): { project: Json; assets: Binding[] } | string {
  if (!isObject(value)) return "invalid_manifest";
  if (value.syncProtocolVersion !== 1 || value.contentSchemaVersion !== 3 || value.canvasId !== canvasId) return "invalid_manifest";
  const project = value.project;
  if (!isAcceptedCanvas(project) || project.id !== canvasId) return "invalid_manifest";
  const bindingError = checkBindings(x.state, x.account, value.assets, canvas);
  if (bindingError !== null) return bindingError;
  const given = value.assets as Binding[];
  const referenced = referencedAssets(project as unknown as Json);
  if (given.length !== referenced.length || !referenced.every((id) => given.some((b) => b.localAssetId === id))) {
    return "invalid_bindings";
  }
  return { project: project as unknown as Json, assets: bindingsFor(project as unknown as Json, given)! };
}

export function newCanvas(state: State, ownerId: string, canvasId: string, project: Json, assets: Binding[]): CloudCanvas {
  const now = state.now();
  return {
    canvasId,
    ownerId,
    revision: newRevision(),
    createdAt: now,
    updatedAt: now,
    removed: false,
    project,
    assets,
    known: [...assets],
    live: "off",
    generation: 0,
    seq: 0,
    changes: [],
    checkpoints: [],
    sharing: { visibility: "private", version: 1, members: [], token: null },
    collaborators: {},
  };
}

function commit(x: CloudExchange, canvasId: string): void {
  if (!noQuery(x)) return;
  const body = jsonObject(x);
  if (body === null) return;
  const { mutationId, baseRevision } = body;
  if (typeof mutationId !== "string" || !isCanonicalUuid(mutationId)) return sendError(x.res, 400, "invalid_request", "mutationId");
  if (baseRevision !== undefined && baseRevision !== null && typeof baseRevision !== "string") {
    return sendError(x.res, 400, "invalid_request", "baseRevision");
  }
  const ifMatch = header(x.req, "if-match");
  const ifNoneMatch = header(x.req, "if-none-match");
  if (ifMatch === null && ifNoneMatch === null) return sendError(x.res, 428, "precondition_required");
  let expected: string | null = null;
  if (ifMatch !== null) {
    const m = /^"([^"]+)"$/.exec(ifMatch);
    if (ifNoneMatch !== null || m === null || m[1] !== baseRevision) {
      return sendError(x.res, 400, "invalid_request", "If-Match must quote baseRevision");
    }
    expected = m[1]!;
  } else if (ifNoneMatch !== "*" || (baseRevision !== undefined && baseRevision !== null)) {
    return sendError(x.res, 400, "invalid_request", "If-None-Match must be * for a canvas without base revision");
  }

  const cloud = x.state.cloud;
  const bodyHash = sha256Bytes(x.body);
  const known = cloud.mutations.get(mutationId);
  if (known !== undefined) {
    if (known.accountId === x.account.accountId && known.canvasId === canvasId && known.bodyHash === bodyHash) {
      return sendJson(x.res, 200, { canvasId, mutationId, revision: known.revision });
    }
    return sendError(x.res, 409, "mutation_reused", "this mutationId was used with other content");
  }

  let canvas = cloud.canvases.get(canvasId) ?? null;
  const checked = checkManifest(x, canvasId, body.manifest, canvas);
  if (typeof checked === "string") return sendError(x.res, 422, checked);

  if (expected === null) {
    if (canvas !== null) {
      if (canvas.removed && canRead(canvas, x.account)) return sendError(x.res, 410, "canvas_removed");
      return sendError(x.res, 412, "canvas_exists");
    }
    canvas = newCanvas(x.state, x.account.accountId, canvasId, checked.project, checked.assets);
    cloud.canvases.set(canvasId, canvas);
  } else {
    if (canvas === null || !canRead(canvas, x.account)) return sendError(x.res, 404, "not_found");
    if (canvas.removed) return sendError(x.res, 410, "canvas_removed");
    if (canvas.ownerId !== x.account.accountId) return sendError(x.res, 403, "forbidden", "only the owner commits");
    if (canvas.live !== "off") return sendError(x.res, 412, "canvas_live", "live canvases change through live operations");
    if (canvas.revision !== expected) return sendError(x.res, 412, "revision_mismatch");
    canvas.project = checked.project;
    canvas.assets = checked.assets;
    canvas.known = mergeKnown(canvas.known, checked.assets);
    canvas.revision = newRevision();
    canvas.updatedAt = x.state.now();
  }
  cloud.mutations.set(mutationId, {
    mutationId,
    accountId: x.account.accountId,
    canvasId,
    revision: canvas.revision,
    bodyHash,
    createdAt: x.state.now(),
  });
  x.state.changed();
  sendJson(x.res, 200, { canvasId, mutationId, revision: canvas.revision }, { ETag: `"${canvas.revision}"` });
}

function mutation(x: CloudExchange, mutationId: string): void {
  if (!noQuery(x) || !noBody(x)) return;
  const known = x.state.cloud.mutations.get(mutationId);
  if (known === undefined || known.accountId !== x.account.accountId) return sendError(x.res, 404, "not_found");
  sendJson(x.res, 200, { mutationId, operation: "commit_manifest", canvasId: known.canvasId, resultId: known.revision });
}

// ---- sharing and collaborations

function sharingReply(canvas: CloudCanvas): Json {
  const reply: Json = {
    canvasId: canvas.canvasId,
    visibility: canvas.sharing.visibility,
    version: canvas.sharing.version,
    members: canvas.sharing.members.map((m) => ({ email: m.email, role: m.role })),
  };
  if (canvas.sharing.token !== null) reply.token = canvas.sharing.token;
  return reply;
}

const VISIBILITIES: readonly string[] = ["private", "restricted", "link"];
const ROLES: readonly string[] = ["viewer", "editor"];

function sharing(x: CloudExchange, canvasId: string): void {
  if (!noQuery(x)) return;
  if (x.method === "GET") {
    if (!noBody(x)) return;
    const canvas = ownedCanvas(x, canvasId);
    if (canvas !== null) sendJson(x.res, 200, sharingReply(canvas));
    return;
  }
  const body = jsonObject(x);
  if (body === null) return;
  const { visibility, version, members } = body;
  const rotate = body.rotate ?? false;
  if (typeof visibility !== "string" || !VISIBILITIES.includes(visibility)) return sendError(x.res, 400, "invalid_request", "visibility");
  if (!isSafeCount(version)) return sendError(x.res, 400, "invalid_request", "version");
  if (typeof rotate !== "boolean") return sendError(x.res, 400, "invalid_request", "rotate");
  if (!Array.isArray(members) || members.length > 100) return sendError(x.res, 400, "invalid_request", "members");
  const list: { email: string; role: Role }[] = [];
  for (const m of members) {
    if (!isObject(m) || typeof m.email !== "string" || !m.email.includes("@") || m.email.length > 254) {
      return sendError(x.res, 400, "invalid_request", "member email");
    }
    if (typeof m.role !== "string" || !ROLES.includes(m.role)) return sendError(x.res, 400, "invalid_request", "member role");
    if (list.some((e) => e.email === m.email)) return sendError(x.res, 400, "invalid_request", "member listed twice");
    list.push({ email: m.email, role: m.role as Role });
  }
  const canvas = ownedCanvas(x, canvasId);
  if (canvas === null) return;
  if (version !== canvas.sharing.version) return sendError(x.res, 409, "share_changed");
  for (const m of list) {
    const account = x.state.accounts.get(m.email);
    if (account === undefined || account.accountId === canvas.ownerId) return sendError(x.res, 422, "share_account_unavailable", m.email);
  }
  const sh = canvas.sharing;
  sh.visibility = visibility as Visibility;
  sh.members = list;
  if (sh.visibility !== "private" && sh.token === null) sh.token = opaqueToken();
  else if (rotate && sh.token !== null) sh.token = opaqueToken();
  sh.version += 1;
  x.state.changed();
  sendJson(x.res, 200, sharingReply(canvas));
}

function ownerName(state: State, canvas: CloudCanvas): string {
  const owner = state.accountById(canvas.ownerId);
  if (owner === undefined) return "";
  return (owner.profile.name || owner.email).slice(0, 320);
}

function collaborations(x: CloudExchange): void {
  if (!noQuery(x) || !noBody(x)) return;
  const rows: Json[] = [];
  for (const canvas of x.state.cloud.canvases.values()) {
    const first = canvas.collaborators[x.account.accountId];
    if (first === undefined || canvas.removed || canvas.sharing.token === null) continue;
    if (canvas.ownerId === x.account.accountId || !canRead(canvas, x.account)) continue;
    rows.push({
      token: canvas.sharing.token,
      canvasId: canvas.canvasId,
      name: String(canvas.project.name).slice(0, 512),
      ownerName: ownerName(x.state, canvas),
      updatedAt: canvas.updatedAt,
      firstEditedAt: first,
    });
  }
  rows.sort((a, b) => (a.firstEditedAt as number) - (b.firstEditedAt as number));
  sendJson(x.res, 200, { canvases: rows.slice(0, 100) });
}

function leave(x: CloudExchange, token: string): void {
  if (!noQuery(x)) return;
  if (jsonObject(x, true) === null) return;
  const canvas = [...x.state.cloud.canvases.values()].find((c) => !c.removed && c.sharing.token === token);
  const member = canvas?.sharing.members.some((m) => m.email === x.account.email) ?? false;
  const collaborator = canvas !== undefined && canvas.collaborators[x.account.accountId] !== undefined;
  if (canvas === undefined || (!member && !collaborator && canvas.ownerId !== x.account.accountId)) {
    return sendError(x.res, 404, "not_found");
  }
  if (canvas.ownerId === x.account.accountId) return sendError(x.res, 403, "forbidden", "the owner cannot leave");
  delete canvas.collaborators[x.account.accountId];
  if (member) {
    canvas.sharing.members = canvas.sharing.members.filter((m) => m.email !== x.account.email);
    canvas.sharing.version += 1;
  }
  x.state.changed();
  sendJson(x.res, 200, { left: true });
}

// ---- uploads and assets

function uploadReply(state: State, upload: Upload): Json {
  return {
    uploadId: upload.uploadId,
    assetId: upload.assetId,
    state: upload.state,
    expiresAt: upload.expiresAt,
    bytes: upload.bytes,
    partBytes: PART_BYTES,
    partCount: partCount(upload.bytes),
    parts: [...upload.parts.values()].sort((a, b) => a.partNumber - b.partNumber).map(partView),
    ...(uploadExpired(state, upload) ? { expired: true } : {}),
  };
}

function reserve(x: CloudExchange): void {
  if (!noQuery(x)) return;
  const body = jsonObject(x);
  if (body === null) return;
  const { mutationId, bytes } = body;
  if (typeof mutationId !== "string" || !isCanonicalUuid(mutationId)) return sendError(x.res, 400, "invalid_request", "mutationId");
  if (!isSafeCount(bytes)) return sendError(x.res, 400, "invalid_request", "bytes");
  if (bytes < 1 || bytes > MAX_ASSET_BYTES) return sendError(x.res, 422, "invalid_upload_size");
  const cloud = x.state.cloud;
  for (const upload of cloud.uploads.values()) {
    if (upload.mutationId !== mutationId) continue;
    if (upload.ownerId !== x.account.accountId || upload.bytes !== bytes) {
      return sendError(x.res, 409, "mutation_reused", "this mutationId reserved another upload");
    }
    return sendJson(x.res, 200, uploadReply(x.state, upload));
  }
  const { used, reserved } = usage(x.state, x.account);
  if (used + reserved + bytes > x.account.quotaBytes) return sendError(x.res, 403, "quota_exceeded");
  const upload: Upload = {
    uploadId: uuid(),
    assetId: uuid(),
    ownerId: x.account.accountId,
    mutationId,
    bytes,
    state: "open",
    expiresAt: x.state.now() + x.state.config.uploadTtlSeconds,
    parts: new Map(),
    createdAt: x.state.now(),
  };
  cloud.uploads.set(upload.uploadId, upload);
  x.state.changed();
  sendJson(x.res, 201, uploadReply(x.state, upload));
}

// The account's upload named by the request; answers 404 or 410 itself otherwise.
function ownUpload(x: CloudExchange, uploadId: string): Upload | null {
  const upload = x.state.cloud.uploads.get(uploadId);
  if (upload === undefined || upload.ownerId !== x.account.accountId) {
    sendError(x.res, 404, "not_found");
    return null;
  }
  if (uploadExpired(x.state, upload)) {
    sendError(x.res, 410, "upload_expired");
    return null;
  }
  return upload;
}

function uploadSession(x: CloudExchange, uploadId: string): void {
  if (!noQuery(x) || !noBody(x)) return;
  const upload = ownUpload(x, uploadId);
  if (upload !== null) sendJson(x.res, 200, uploadReply(x.state, upload));
}

function putPart(x: CloudExchange, uploadId: string, partNumber: number): void {
  if (!noQuery(x)) return;
  const digest = header(x.req, "x-content-sha256");
  if (digest === null || !/^[0-9a-f]{64}$/.test(digest)) return sendError(x.res, 400, "invalid_request", "X-Content-SHA256");
  const upload = ownUpload(x, uploadId);
  if (upload === null) return;
  if (upload.state === "aborted") return sendError(x.res, 409, "upload_aborted");
  if (upload.state !== "open") return sendError(x.res, 409, "upload_complete");
  if (partNumber < 1 || partNumber > partCount(upload.bytes)) return sendError(x.res, 400, "invalid_request", "part number");
  if (x.body.length !== partSize(upload.bytes, partNumber)) return sendError(x.res, 422, "part_size_mismatch");
  const sha256 = sha256Bytes(x.body);
  if (sha256 !== digest) return sendError(x.res, 422, "digest_mismatch");
  upload.parts.set(partNumber, { partNumber, bytes: x.body.length, sha256, data: x.body });
  x.state.changed();
  sendJson(x.res, 200, { partNumber, bytes: x.body.length, sha256 });
}

function completeUpload(x: CloudExchange, uploadId: string): void {
  if (!noQuery(x)) return;
  if (jsonObject(x, true) === null) return;
  const upload = ownUpload(x, uploadId);
  if (upload === null) return;
  if (upload.state === "aborted") return sendError(x.res, 409, "upload_aborted");
  if (upload.state === "completing") return sendError(x.res, 409, "upload_busy");
  const reply = { uploadId, assetId: upload.assetId, bytes: upload.bytes, state: "complete" };
  if (upload.state === "complete") return sendJson(x.res, 200, reply);
  const count = partCount(upload.bytes);
  const parts = [];
  for (let n = 1; n <= count; n++) {
    const part = upload.parts.get(n);
    if (part === undefined) return sendError(x.res, 409, "upload_incomplete", `part ${n} is missing`);
    parts.push(part);
  }
  upload.state = "complete";
  x.state.cloud.assets.set(upload.assetId, {
    assetId: upload.assetId,
    ownerId: upload.ownerId,
    bytes: upload.bytes,
    parts,
    createdAt: x.state.now(),
  });
  x.state.changed();
  sendJson(x.res, 200, reply);
}

function readableAsset(x: CloudExchange, assetId: string): Asset | null {
  const asset = x.state.cloud.assets.get(assetId);
  if (asset === undefined || !canReadAsset(x.state, asset, x.account)) {
    sendError(x.res, 404, "not_found");
    return null;
  }
  return asset;
}

function assetDescriptor(x: CloudExchange, assetId: string): void {
  if (!noQuery(x) || !noBody(x)) return;
  const asset = readableAsset(x, assetId);
  if (asset !== null) sendJson(x.res, 200, descriptor(asset));
}

// The bytes first..last of an asset: a view into one part, or a copy when the range spans parts.
export function assetRange(asset: Asset, first: number, last: number): Buffer {
  const i = Math.floor(first / PART_BYTES);
  const j = Math.floor(last / PART_BYTES);
  if (i === j) return asset.parts[i]!.data.subarray(first - i * PART_BYTES, last - i * PART_BYTES + 1);
  const pieces: Buffer[] = [];
  for (let k = i; k <= j; k++) {
    const start = k === i ? first - k * PART_BYTES : 0;
    const end = k === j ? last - k * PART_BYTES + 1 : asset.parts[k]!.bytes;
    pieces.push(asset.parts[k]!.data.subarray(start, end));
  }
  return Buffer.concat(pieces);
}

function download(x: CloudExchange, assetId: string): void {
  if (!noQuery(x) || !noBody(x)) return;
  const range = header(x.req, "range");
  if (range === null) return sendError(x.res, 400, "invalid_request", "a Range header is required");
  const asset = readableAsset(x, assetId);
  if (asset === null) return;
  const m = /^bytes=(.*)$/.exec(range.trim());
  if (m === null) return sendError(x.res, 400, "invalid_request", "Range must be in bytes");
  if (m[1]!.includes(",")) return sendError(x.res, 416, "range_not_satisfiable", "one range only");
  const spec = /^([0-9]*)-([0-9]*)$/.exec(m[1]!.trim());
  if (spec === null || (spec[1] === "" && spec[2] === "")) return sendError(x.res, 400, "invalid_request", "malformed Range");
  let first: number;
  let last: number;
  if (spec[1] === "") {
    const n = Number(spec[2]);
    if (n === 0) return unsatisfiable(x, asset);
    first = Math.max(0, asset.bytes - n);
    last = asset.bytes - 1;
  } else {
    first = Number(spec[1]);
    last = spec[2] === "" ? asset.bytes - 1 : Math.min(Number(spec[2]), asset.bytes - 1);
    if (spec[2] !== "" && Number(spec[2]) < first) return sendError(x.res, 400, "invalid_request", "range ends before it starts");
  }
  if (!Number.isSafeInteger(first) || first >= asset.bytes) return unsatisfiable(x, asset);
  sendText(x.res, 206, assetRange(asset, first, last), "application/octet-stream", {
    "Content-Range": `bytes ${first}-${last}/${asset.bytes}`,
  });
}

function unsatisfiable(x: CloudExchange, asset: Asset): void {
  x.res.setHeader("Content-Range", `bytes */${asset.bytes}`);
  sendError(x.res, 416, "range_not_satisfiable");
}

// ---- dispatch

// Answers a cloud route from the state; false when the route is none of these.
export function serveCloudRoute(x: CloudExchange, template: string, segments: string[]): boolean {
  const id = segments[1] ?? "";
  switch (`${x.method} ${template}`) {
    case "GET /quota":
      quota(x);
      return true;
    case "GET /account/profile":
      profile(x);
      return true;
    case "POST /account/welcome/complete":
      welcomeComplete(x);
      return true;
    case "GET /canvases":
      listCanvases(x);
      return true;
    case "GET /canvases/{id}/manifest":
      manifest(x, id);
      return true;
    case "POST /canvases/{id}/commits":
      commit(x, id);
      return true;
    case "GET /mutations/{id}":
      mutation(x, id);
      return true;
    case "GET /canvases/{id}/sharing":
    case "POST /canvases/{id}/sharing":
      sharing(x, id);
      return true;
    case "GET /collaborations":
      collaborations(x);
      return true;
    case "POST /shared/{token}/leave":
      leave(x, id);
      return true;
    case "POST /assets/uploads":
      reserve(x);
      return true;
    case "GET /assets/uploads/{id}":
      uploadSession(x, segments[2]!);
      return true;
    case "PUT /assets/uploads/{id}/parts/{N}":
      putPart(x, segments[2]!, Number(segments[4]));
      return true;
    case "POST /assets/uploads/{id}/complete":
      completeUpload(x, segments[2]!);
      return true;
    case "GET /assets/{id}":
      assetDescriptor(x, id);
      return true;
    case "GET /assets/{id}/download":
      download(x, id);
      return true;
    default:
      return false;
  }
}
