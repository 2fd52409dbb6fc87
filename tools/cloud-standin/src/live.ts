// The live routes of a canvas: open, snapshot, enable, disable, remove, operations, changes, waits,
// mode, history and checkpoints. A canvas is off (never live), on, or paused; every period of live
// mode has its own generation, whose changes are numbered from 1 and checkpointed at seq 0 and
// every tenth change.
import {
  bindingsFor,
  canEdit,
  canRead,
  checkBindings,
  isSafeCount,
  jsonObject,
  liveCanvasCount,
  mergeKnown,
  noQuery,
  ownedCanvas,
  readableCanvas,
  type CloudExchange,
  type Json,
} from "./cloud_routes.ts";
import type { Binding, CloudCanvas } from "./cloud_state.ts";
import { sendError, sendJson } from "./http_util.ts";
import { isCanonicalUuid, newRevision, sha256Bytes } from "./ids.ts";
import { applyOps, isValidOps } from "./live_ops.ts";
import type { State } from "./state.ts";
import { CLOUD_CANVAS_BYTES } from "@kelpdawn/contract";
import { canvasBytes } from "./canvas_check.ts";

// A checkpoint is kept every this many changes (and at seq 0).
export const CHECKPOINT_EVERY = 10;

function openingReply(canvas: CloudCanvas): Json {
  return {
    seq: canvas.seq,
    generation: canvas.generation,
    baseRevision: canvas.revision,
    manifest: { canvasId: canvas.canvasId, project: canvas.project, assets: canvas.assets },
    live: canvas.live === "on",
  };
}

function modeReply(canvas: CloudCanvas): Json {
  return { generation: canvas.generation, seq: canvas.seq, live: canvas.live === "on" };
}

// Starts a generation: no changes yet, one checkpoint at seq 0.
function startGeneration(state: State, canvas: CloudCanvas, generation: number): void {
  canvas.live = "on";
  canvas.generation = generation;
  canvas.seq = 0;
  canvas.changes = [];
  canvas.checkpoints = [{ seq: 0, createdAt: state.now(), project: canvas.project, assets: canvas.assets }];
}

function afterQuery(query: string | null, key: string): number | null {
  if (query === null) return null;
  const m = new RegExp(`^${key}=(0|[1-9][0-9]{0,15})$`).exec(query);
  if (m === null) return null;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : null;
}

function open(x: CloudExchange, canvas: CloudCanvas, body: Json): void {
  if (typeof body.baseRevision !== "string") return sendError(x.res, 400, "invalid_request", "baseRevision");
  if (canvas.live === "paused") return sendError(x.res, 409, "live_disabled", "enable a paused canvas");
  if (canvas.live === "off") {
    if (body.baseRevision !== canvas.revision) return sendError(x.res, 412, "revision_mismatch");
    const limit = x.account.liveCanvasLimit;
    if (limit !== null && liveCanvasCount(x.state, x.account) >= limit) return sendError(x.res, 409, "live_canvas_limit");
    startGeneration(x.state, canvas, 0);
    x.state.changed();
    x.state.cloud.wake(canvas.canvasId);
  }
  sendJson(x.res, 200, openingReply(canvas));
}

function enable(x: CloudExchange, canvas: CloudCanvas, body: Json): void {
  if (typeof body.baseRevision !== "string") return sendError(x.res, 400, "invalid_request", "baseRevision");
  if (!isSafeCount(body.expectedGeneration)) return sendError(x.res, 400, "invalid_request", "expectedGeneration");
  if (canvas.live === "off") return sendError(x.res, 409, "live_disabled", "open the canvas first");
  if (body.expectedGeneration !== canvas.generation) return sendError(x.res, 409, "live_generation_changed");
  if (canvas.live === "paused") {
    if (body.baseRevision !== canvas.revision) return sendError(x.res, 412, "revision_mismatch");
    startGeneration(x.state, canvas, canvas.generation + 1);
    x.state.changed();
    x.state.cloud.wake(canvas.canvasId);
  }
  sendJson(x.res, 200, openingReply(canvas));
}

function disable(x: CloudExchange, canvas: CloudCanvas, body: Json): void {
  if (body.expectedGeneration !== undefined && !isSafeCount(body.expectedGeneration)) {
    return sendError(x.res, 400, "invalid_request", "expectedGeneration");
  }
  if (canvas.live === "off") return sendError(x.res, 409, "live_disabled");
  if (body.expectedGeneration !== undefined && body.expectedGeneration !== canvas.generation) {
    return sendError(x.res, 409, "live_generation_changed");
  }
  if (canvas.live === "on") {
    canvas.live = "paused";
    x.state.changed();
    x.state.cloud.wake(canvas.canvasId);
  }
  sendJson(x.res, 200, modeReply(canvas));
}

function remove(x: CloudExchange, canvasId: string, body: Json): void {
  const { baseRevision, expectedGeneration, expectedSeq } = body;
  if (typeof baseRevision !== "string" || !isSafeCount(expectedGeneration) || !isSafeCount(expectedSeq)) {
    return sendError(x.res, 400, "invalid_request", "baseRevision, expectedGeneration and expectedSeq");
  }
  const existing = x.state.cloud.canvases.get(canvasId);
  if (existing !== undefined && existing.removed && existing.ownerId === x.account.accountId) {
    return sendJson(x.res, 200, { removed: true, complete: true });
  }
  const canvas = ownedCanvas(x, canvasId);
  if (canvas === null) return;
  if (baseRevision !== canvas.revision || expectedGeneration !== canvas.generation || expectedSeq !== canvas.seq) {
    return sendError(x.res, 409, "removal_changed");
  }
  canvas.removed = true;
  canvas.updatedAt = x.state.now();
  x.state.changed();
  x.state.cloud.wake(canvas.canvasId);
  sendJson(x.res, 200, { removed: true, complete: true });
}

function ops(x: CloudExchange, canvasId: string, body: Json): void {
  const { mutationId, baseSeq, assets } = body;
  const generation = body.generation ?? 0;
  if (typeof mutationId !== "string" || !isCanonicalUuid(mutationId)) return sendError(x.res, 400, "invalid_request", "mutationId");
  if (!isSafeCount(baseSeq) || !isSafeCount(generation)) return sendError(x.res, 400, "invalid_request", "baseSeq and generation");
  if (!Array.isArray(body.ops) || !Array.isArray(assets)) return sendError(x.res, 400, "invalid_request", "ops and assets");
  const canvas = readableCanvas(x, canvasId);
  if (canvas === null) return;
  if (!canEdit(canvas, x.account)) return sendError(x.res, 403, "forbidden", "viewers cannot edit");
  if (canvas.live !== "on") return sendError(x.res, 409, "live_disabled");
  if (generation !== canvas.generation) return sendError(x.res, 409, "live_generation_changed");
  const bodyHash = sha256Bytes(x.body);
  const known = canvas.changes.find((c) => c.mutationId === mutationId);
  if (known !== undefined) {
    if (known.bodyHash !== bodyHash || known.accountId !== x.account.accountId) {
      return sendError(x.res, 409, "mutation_reused", "this mutationId was used with other content");
    }
    return sendJson(x.res, 200, { seq: known.seq });
  }
  if (baseSeq !== canvas.seq) return sendError(x.res, 409, "live_conflict");
  if (!isValidOps(body.ops)) return sendError(x.res, 422, "invalid_ops");
  const bindingError = checkBindings(x.state, x.account, assets, canvas);
  if (bindingError !== null) return sendError(x.res, 422, bindingError);
  const project = applyOps(canvas.project, body.ops);
  const bytes = canvasBytes(project);
  if (bytes === null || project.id !== canvas.canvasId) return sendError(x.res, 422, "invalid_ops", "the result is no valid canvas");
  // A canvas past the limit could be stored by no client: one change must not put it there.
  if (bytes > CLOUD_CANVAS_BYTES) return sendError(x.res, 413, "canvas_too_large", `the result is ${bytes} bytes`);
  const known2 = mergeKnown(canvas.known, assets as Binding[]);
  const bound = bindingsFor(project, known2);
  if (bound === null) return sendError(x.res, 422, "invalid_bindings", "an item names an asset without binding");

  canvas.project = project;
  canvas.assets = bound;
  canvas.known = known2;
  canvas.seq += 1;
  canvas.revision = newRevision();
  canvas.updatedAt = x.state.now();
  canvas.changes.push({
    seq: canvas.seq,
    mutationId,
    ops: body.ops,
    assets: (assets as Binding[]).map((b) => ({ localAssetId: b.localAssetId, assetId: b.assetId, bytes: b.bytes })),
    accountId: x.account.accountId,
    bodyHash,
  });
  if (canvas.seq % CHECKPOINT_EVERY === 0) {
    canvas.checkpoints.push({ seq: canvas.seq, createdAt: x.state.now(), project, assets: bound });
  }
  if (canvas.ownerId !== x.account.accountId && canvas.collaborators[x.account.accountId] === undefined) {
    canvas.collaborators[x.account.accountId] = x.state.now();
  }
  x.state.changed();
  x.state.cloud.wake(canvas.canvasId);
  sendJson(x.res, 200, { seq: canvas.seq });
}

function changes(x: CloudExchange, canvas: CloudCanvas, after: number): void {
  if (canvas.live !== "on") return sendError(x.res, 409, "live_disabled");
  const page = canvas.changes
    .filter((c) => c.seq > after)
    .slice(0, x.state.config.liveChangesPage)
    .map((c) => ({ seq: c.seq, mutationId: c.mutationId, ops: c.ops, assets: c.assets }));
  sendJson(x.res, 200, { seq: canvas.seq, generation: canvas.generation, changes: page });
}

// Holds a request until the canvas changes or the wait time ends, then answers with `answer`.
function hold(x: CloudExchange, canvas: CloudCanvas, answer: () => void): void {
  let done = false;
  const finish = () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    forget();
    answer();
  };
  const forget = x.state.cloud.addWaiter(canvas.canvasId, finish);
  const timer = setTimeout(finish, x.state.config.liveWaitMs);
  x.res.on("close", () => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    forget();
  });
}

function waitAnswer(x: CloudExchange, canvas: CloudCanvas): void {
  if (canvas.removed) return sendError(x.res, 410, "canvas_removed");
  if (canvas.live !== "on") return sendError(x.res, 409, "live_disabled");
  sendJson(x.res, 200, { seq: canvas.seq, generation: canvas.generation });
}

function wait(x: CloudExchange, canvas: CloudCanvas, after: number): void {
  if (canvas.live !== "on" || canvas.seq !== after) return waitAnswer(x, canvas);
  hold(x, canvas, () => waitAnswer(x, canvas));
}

function modeAnswer(x: CloudExchange, canvas: CloudCanvas): void {
  if (canvas.removed) return sendError(x.res, 410, "canvas_removed");
  sendJson(x.res, 200, modeReply(canvas));
}

function mode(x: CloudExchange, canvas: CloudCanvas, generation: number): void {
  if (canvas.live !== "paused" || canvas.generation !== generation) return modeAnswer(x, canvas);
  hold(x, canvas, () => modeAnswer(x, canvas));
}

function history(x: CloudExchange, canvas: CloudCanvas): void {
  sendJson(x.res, 200, { checkpoints: canvas.checkpoints.map((c) => ({ seq: c.seq, createdAt: c.createdAt })) });
}

function checkpoint(x: CloudExchange, canvas: CloudCanvas, seq: number): void {
  const point = canvas.checkpoints.find((c) => c.seq === seq);
  if (point === undefined) return sendError(x.res, 404, "not_found");
  sendJson(x.res, 200, {
    seq: point.seq,
    createdAt: point.createdAt,
    manifest: { canvasId: canvas.canvasId, project: point.project, assets: point.assets },
  });
}

function removed(x: CloudExchange, canvasId: string): void {
  const canvas = x.state.cloud.canvases.get(canvasId);
  sendJson(x.res, 200, { removed: canvas !== undefined && canvas.removed && canRead(canvas, x.account) });
}

// Answers a live route; false when the route is none of them.
export function serveLiveRoute(x: CloudExchange, template: string, segments: string[]): boolean {
  const key = `${x.method} ${template}`;
  if (!key.includes("/live")) return false;
  const canvasId = segments[1]!;
  if (key === "GET /canvases/{id}/live" || key === "GET /canvases/{id}/live/wait") {
    const after = afterQuery(x.query, "after");
    if (after === null) return (sendError(x.res, 400, "invalid_request", "after=N expected"), true);
    if (x.body.length !== 0) return (sendError(x.res, 400, "invalid_request", "no body expected"), true);
    const canvas = readableCanvas(x, canvasId);
    if (canvas === null) return true;
    if (key.endsWith("/wait")) wait(x, canvas, after);
    else changes(x, canvas, after);
    return true;
  }
  if (key === "GET /canvases/{id}/live/mode") {
    const generation = afterQuery(x.query, "generation");
    if (generation === null) return (sendError(x.res, 400, "invalid_request", "generation=N expected"), true);
    const canvas = readableCanvas(x, canvasId);
    if (canvas !== null) mode(x, canvas, generation);
    return true;
  }
  if (!noQuery(x)) return true;
  if (x.method === "GET") {
    if (x.body.length !== 0) return (sendError(x.res, 400, "invalid_request", "no body expected"), true);
    if (template === "/canvases/{id}/live/removed") {
      removed(x, canvasId);
      return true;
    }
    const canvas = readableCanvas(x, canvasId);
    if (canvas === null) return true;
    switch (template) {
      case "/canvases/{id}/live/snapshot":
        sendJson(x.res, 200, openingReply(canvas));
        return true;
      case "/canvases/{id}/live/history":
        history(x, canvas);
        return true;
      case "/canvases/{id}/live/history/{N}":
        checkpoint(x, canvas, Number(segments[4]));
        return true;
      default:
        return false;
    }
  }
  const body = jsonObject(x, template === "/canvases/{id}/live/disable");
  if (body === null) return true;
  switch (template) {
    case "/canvases/{id}/live/ops":
      ops(x, canvasId, body);
      return true;
    case "/canvases/{id}/live/remove":
      remove(x, canvasId, body);
      return true;
    default: {
      const canvas = ownedCanvas(x, canvasId);
      if (canvas === null) return true;
      if (template === "/canvases/{id}/live/open") open(x, canvas, body);
      else if (template === "/canvases/{id}/live/enable") enable(x, canvas, body);
      else if (template === "/canvases/{id}/live/disable") disable(x, canvas, body);
      else return false;
      return true;
    }
  }
}

// Used by the control API: puts a seeded canvas into live mode.
export function seedLive(state: State, canvas: CloudCanvas, mode: "on" | "paused"): void {
  startGeneration(state, canvas, 0);
  if (mode === "paused") canvas.live = "paused";
}
