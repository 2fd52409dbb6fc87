// The control API under /__standin/: tests and developers seed state, script replies, inject faults
// and read the request log. It lies outside the API base, so the gateway can never reach it.
import type { IncomingMessage, ServerResponse } from "node:http";

import { isAcceptedCanvas } from "./canvas_check.ts";
import { approveBrowserLogin } from "./auth.ts";
import { bindingsFor, newCanvas } from "./cloud_routes.ts";
import { MAX_ASSET_BYTES, PART_BYTES, descriptor, partCount, type Asset, type Binding, type CloudCanvas } from "./cloud_state.ts";
import { isCanonicalUuid, isOpaque, sha256Bytes, uuid } from "./ids.ts";
import { readBody, sendJson } from "./http_util.ts";
import { seedLive } from "./live.ts";
import { defaultConfig, type Account, type Config, type Fault, type Handler, type ReplyMutation, type Session, type State } from "./state.ts";

type Json = Record<string, unknown>;

class ControlError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

function bad(message: string): never {
  throw new ControlError(400, message);
}

function str(body: Json, key: string): string {
  const v = body[key];
  if (typeof v !== "string") bad(`${key} must be a string`);
  return v;
}

function optStr(body: Json, key: string): string | undefined {
  const v = body[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== "string") bad(`${key} must be a string`);
  return v;
}

function optInt(body: Json, key: string): number | undefined {
  const v = body[key];
  if (v === undefined || v === null) return undefined;
  if (typeof v !== "number" || !Number.isSafeInteger(v)) bad(`${key} must be an integer`);
  return v;
}

function sessionView(s: Session) {
  const { credentialHash: _hash, ...view } = s;
  return view;
}

function accountView(a: Account) {
  const { passwordHash, ...view } = a;
  return { ...view, hasPassword: passwordHash !== null };
}

function accountByEmail(state: State, body: Json): Account {
  const account = state.accounts.get(str(body, "email"));
  if (account === undefined) throw new ControlError(404, "no such account");
  return account;
}

function optCount(body: Json, key: string): number | undefined {
  const v = optInt(body, key);
  if (v !== undefined && v < 0) bad(`${key} must not be negative`);
  return v;
}

// Applies the account settings a test gives: quota, live limit, history days, profile, welcome canvas.
function updateAccount(account: Account, body: Json): void {
  const quota = optCount(body, "quotaBytes");
  if (quota !== undefined) account.quotaBytes = quota;
  const days = optCount(body, "historyDays");
  if (days !== undefined) account.historyDays = days;
  if ("liveCanvasLimit" in body) {
    const limit = body.liveCanvasLimit;
    if (limit !== null && !(typeof limit === "number" && Number.isSafeInteger(limit) && limit >= 0)) bad("liveCanvasLimit must be a count or null");
    account.liveCanvasLimit = limit as number | null;
  }
  if (body.profile !== undefined) {
    const p = body.profile as Json;
    if (p === null || typeof p !== "object") bad("profile must be an object");
    const name = optStr(p, "name");
    const jobTitle = optStr(p, "jobTitle");
    if (name !== undefined) account.profile.name = name;
    if (jobTitle !== undefined) account.profile.jobTitle = jobTitle;
  }
  if ("welcomeCanvasId" in body) {
    const id = body.welcomeCanvasId;
    if (id !== null && !(typeof id === "string" && isCanonicalUuid(id))) bad("welcomeCanvasId must be a canonical UUID or null");
    account.welcomeCanvasId = id as string | null;
  }
}

// A small valid canvas for seeding.
function seedProject(canvasId: string, name: string): Json {
  const at = new Date(0).toISOString();
  return { id: canvasId, name, createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: [] };
}

// Asset bytes for seeding: given as base64, or `bytes` long in a fixed pattern.
function seedBytes(body: Json): Buffer {
  const base64 = optStr(body, "base64");
  if (base64 !== undefined) return Buffer.from(base64, "base64");
  const size = optInt(body, "bytes");
  if (size === undefined || size < 1 || size > MAX_ASSET_BYTES) bad("bytes must be 1..536870912 (or give base64)");
  const data = Buffer.alloc(size);
  for (let i = 0; i + 4 <= size; i += 4) data.writeUInt32LE(i, i);
  return data;
}

function seedAsset(state: State, body: Json): Asset {
  const owner = state.addAccount(str(body, "email"), null);
  const data = seedBytes(body);
  if (data.length < 1 || data.length > MAX_ASSET_BYTES) bad("asset size out of range");
  const assetId = optStr(body, "assetId") ?? uuid();
  if (!isCanonicalUuid(assetId)) bad("assetId must be a canonical UUID");
  const parts = [];
  for (let n = 1; n <= partCount(data.length); n++) {
    const slice = Buffer.from(data.subarray((n - 1) * PART_BYTES, Math.min(data.length, n * PART_BYTES)));
    parts.push({ partNumber: n, bytes: slice.length, sha256: sha256Bytes(slice), data: slice });
  }
  const asset: Asset = { assetId, ownerId: owner.accountId, bytes: data.length, parts, createdAt: state.now() };
  state.cloud.assets.set(assetId, asset);
  return asset;
}

function seedCanvas(state: State, body: Json): Json {
  const owner = state.addAccount(str(body, "email"), null);
  const canvasId = optStr(body, "canvasId") ?? uuid();
  if (!isCanonicalUuid(canvasId)) bad("canvasId must be a canonical UUID");
  if (state.cloud.canvases.has(canvasId)) bad("canvas exists");
  const project = (body.project ?? seedProject(canvasId, optStr(body, "name") ?? "Seeded canvas")) as Json;
  if (!isAcceptedCanvas(project) || project.id !== canvasId) bad("project must be a valid cloud canvas with the canvas id");
  const assets = (body.assets ?? []) as Binding[];
  const bound = Array.isArray(assets) ? bindingsFor(project, assets) : null;
  if (bound === null || bound.length !== assets.length || !assets.every((b) => state.cloud.assets.get(b.assetId)?.bytes === b.bytes)) {
    bad("assets must bind exactly the project's asset ids to seeded assets");
  }
  const canvas = newCanvas(state, owner.accountId, canvasId, project, bound);
  const live = optStr(body, "live");
  if (live !== undefined && live !== "on" && live !== "paused" && live !== "off") bad("live must be on, paused or off");
  if (live === "on" || live === "paused") seedLive(state, canvas, live);
  state.cloud.canvases.set(canvasId, canvas);
  return canvasView(canvas);
}

function canvasView(c: CloudCanvas): Json {
  return {
    canvasId: c.canvasId,
    ownerId: c.ownerId,
    revision: c.revision,
    name: c.project.name,
    removed: c.removed,
    live: c.live,
    generation: c.generation,
    seq: c.seq,
    assets: c.assets,
    sharing: c.sharing,
    collaborators: c.collaborators,
  };
}

function setUploadState(state: State, body: Json): Json {
  const upload = state.cloud.uploads.get(str(body, "uploadId"));
  if (upload === undefined) throw new ControlError(404, "no such upload");
  const to = str(body, "state");
  if (to === "completing" || to === "aborted") upload.state = to;
  else if (to === "expired") {
    if (upload.state !== "open") bad("only an open upload can expire");
    upload.expiresAt = state.now() - 1;
  } else bad("state must be completing, aborted or expired");
  return { uploadId: upload.uploadId, state: upload.state, expiresAt: upload.expiresAt };
}

function parseFault(state: State, body: Json): Fault {
  const fault: Fault = { id: state.newId() };
  const method = optStr(body, "method");
  if (method !== undefined) fault.method = method;
  const path = optStr(body, "path");
  if (path !== undefined) fault.path = path;
  const times = optInt(body, "times");
  if (times !== undefined) fault.times = times;
  if (body.persistent === true) fault.persistent = true;
  const delay = optInt(body, "delayMs");
  if (delay !== undefined) fault.delayMs = delay;
  if (body.hold === true) fault.hold = true;
  if (body.serveAfterClose === true) fault.serveAfterClose = true;
  const status = optInt(body, "status");
  if (status !== undefined) fault.status = status;
  const code = optStr(body, "code");
  if (code !== undefined) fault.code = code;
  if ("body" in body) fault.body = body.body;
  if (body.drop === true) fault.drop = true;
  if (body.redirect !== undefined) fault.redirect = body.redirect as Fault["redirect"];
  if (body.sized !== undefined) {
    const sized = body.sized as Json;
    const bytes = optInt(sized, "bytes");
    if (bytes === undefined || bytes < 0) bad("sized.bytes must be a count");
    fault.sized = { bytes, announce: sized.announce !== false };
    const st = optInt(sized, "status");
    if (st !== undefined) fault.sized.status = st;
  }
  const malformed = optStr(body, "malformed");
  if (malformed !== undefined) fault.malformed = malformed;
  const raw = optStr(body, "raw");
  if (raw !== undefined) fault.raw = raw;
  const skip = optInt(body, "skip");
  if (skip !== undefined) fault.skip = skip;
  if (body.mutate !== undefined) fault.mutate = parseMutation(body.mutate);
  return fault;
}

function parseMutation(value: unknown): ReplyMutation {
  if (value === null || typeof value !== "object" || Array.isArray(value)) bad("mutate must be an object");
  const m = value as Json;
  const out: ReplyMutation = {};
  const status = optInt(m, "status");
  if (status !== undefined) out.status = status;
  if (m.headers !== undefined) {
    if (m.headers === null || typeof m.headers !== "object") bad("mutate.headers must be an object");
    for (const v of Object.values(m.headers as Json)) if (v !== null && typeof v !== "string") bad("mutate.headers values are texts or null");
    out.headers = m.headers as Record<string, string | null>;
  }
  if (m.json !== undefined) {
    if (m.json === null || typeof m.json !== "object" || Array.isArray(m.json)) bad("mutate.json must be an object");
    out.json = m.json as Json;
  }
  if (m.flip !== undefined) {
    if (!Array.isArray(m.flip) || !m.flip.every((n) => Number.isSafeInteger(n))) bad("mutate.flip must be a list of offsets");
    out.flip = m.flip as number[];
  }
  const cut = optInt(m, "cut");
  if (cut !== undefined) out.cut = cut;
  const extend = optInt(m, "extend");
  if (extend !== undefined) out.extend = extend;
  if (m.drop === true) out.drop = true;
  return out;
}

function parseHandler(state: State, body: Json): Handler {
  const status = optInt(body, "status") ?? 200;
  const handler: Handler = { id: state.newId(), status };
  const method = optStr(body, "method");
  if (method !== undefined) handler.method = method;
  const path = optStr(body, "path");
  if (path !== undefined) handler.path = path;
  if ("body" in body) handler.body = body.body;
  const rawBody = optStr(body, "rawBody");
  if (rawBody !== undefined) handler.rawBody = rawBody;
  const etag = optStr(body, "etag");
  if (etag !== undefined) handler.etag = etag;
  if (body.headers !== undefined) handler.headers = body.headers as Record<string, string>;
  const times = optInt(body, "times");
  if (times !== undefined) handler.times = times;
  if (typeof body.requireSession === "boolean") handler.requireSession = body.requireSession;
  const skip = optInt(body, "skip");
  if (skip !== undefined) handler.skip = skip;
  return handler;
}

async function route(state: State, method: string, path: string, query: URLSearchParams, body: Json): Promise<unknown> {
  const key = `${method} ${path}`;
  switch (key) {
    case "GET /__standin/health":
      return { ok: true };
    case "POST /__standin/reset":
      state.reset();
      return { ok: true };
    case "GET /__standin/config":
      return state.config;
    case "POST /__standin/config": {
      const next: Config = { ...state.config };
      for (const [k, v] of Object.entries(body)) {
        if (!(k in next)) bad(`unknown setting ${k}`);
        const current = defaultConfig()[k as keyof Config];
        if (v !== null && current !== null && typeof v !== typeof current) bad(`${k} has the wrong type`);
        (next as unknown as Json)[k] = v;
      }
      state.config = next;
      return state.config;
    }
    case "GET /__standin/accounts":
      return [...state.accounts.values()].map(accountView);
    case "POST /__standin/accounts": {
      const id = optStr(body, "accountId");
      if (id !== undefined && !(id.startsWith("account_") && isCanonicalUuid(id.slice(8)))) bad("accountId");
      const account = state.addAccount(str(body, "email"), optStr(body, "password") ?? null, id);
      updateAccount(account, body);
      state.changed();
      return accountView(account);
    }
    case "POST /__standin/accounts/update": {
      const account = accountByEmail(state, body);
      updateAccount(account, body);
      state.changed();
      return accountView(account);
    }
    case "GET /__standin/canvases":
      return [...state.cloud.canvases.values()].map(canvasView);
    case "POST /__standin/canvases": {
      const view = seedCanvas(state, body);
      state.changed();
      return view;
    }
    case "POST /__standin/assets": {
      const asset = seedAsset(state, body);
      state.changed();
      return descriptor(asset);
    }
    case "POST /__standin/uploads/state": {
      const view = setUploadState(state, body);
      state.changed();
      return view;
    }
    case "GET /__standin/sessions":
      return [...state.sessions.values()].map(sessionView);
    case "POST /__standin/sessions": {
      // Seeds a session for an account (created when unknown), as if it had signed in.
      const email = str(body, "email");
      const account = state.addAccount(email, null);
      const deviceId = optStr(body, "deviceId") ?? uuid();
      const fields: { credential?: string; sessionId?: string; expiresAt?: number } = {};
      const credential = optStr(body, "credential");
      if (credential !== undefined) {
        if (!isOpaque(credential)) bad("credential must have the opaque form");
        fields.credential = credential;
      }
      const sessionId = optStr(body, "sessionId");
      if (sessionId !== undefined) fields.sessionId = sessionId;
      const expiresAt = optInt(body, "expiresAt");
      if (expiresAt !== undefined) fields.expiresAt = expiresAt;
      return sessionView(state.newSession(account.accountId, deviceId, fields));
    }
    case "POST /__standin/sessions/revoke": {
      // Ends sessions from the service's side: their requests are then refused with `code`.
      const code = optStr(body, "code") ?? "session_signed_out_remotely";
      const sessionId = optStr(body, "sessionId");
      const accountId = optStr(body, "accountId");
      let count = 0;
      for (const s of state.sessions.values()) {
        const hit = sessionId !== undefined ? s.sessionId === sessionId : accountId !== undefined ? s.accountId === accountId : true;
        if (hit) {
          s.revokedCode = code;
          count++;
        }
      }
      state.changed();
      return { revoked: count };
    }
    case "POST /__standin/sessions/update": {
      const session = state.sessionById(str(body, "sessionId"));
      if (session === undefined) throw new ControlError(404, "no such session");
      const expiresAt = optInt(body, "expiresAt");
      if (expiresAt !== undefined) session.expiresAt = expiresAt;
      state.changed();
      return sessionView(session);
    }
    case "GET /__standin/otp":
      return [...state.otp.values()];
    case "GET /__standin/browser":
      return [...state.browser.values()];
    case "POST /__standin/browser/approve": {
      const location = approveBrowserLogin(state, str(body, "id"), optStr(body, "email") ?? state.config.defaultEmail);
      if (location === null) throw new ControlError(404, "no pending sign-in with that id");
      return { location };
    }
    case "GET /__standin/feedback":
      return state.feedback;
    case "GET /__standin/handlers":
      return state.handlers;
    case "POST /__standin/handlers": {
      const handler = parseHandler(state, body);
      state.handlers.push(handler);
      return handler;
    }
    case "DELETE /__standin/handlers":
      state.handlers = [];
      return { ok: true };
    case "GET /__standin/faults":
      return state.faults;
    case "POST /__standin/faults": {
      const fault = parseFault(state, body);
      state.faults.push(fault);
      return fault;
    }
    case "DELETE /__standin/faults":
      state.faults = [];
      return { ok: true };
    case "GET /__standin/log": {
      const since = Number(query.get("since") ?? "0");
      return state.log.filter((e) => e.seq > since);
    }
    case "DELETE /__standin/log":
      state.log = [];
      return { ok: true };
    case "GET /__standin/held":
      return [...state.held.values()].map(({ id, seq, method: m, url }) => ({ id, seq, method: m, url }));
    case "POST /__standin/release": {
      const id = optInt(body, "id");
      const targets = [...state.held.values()].filter((h) => id === undefined || h.id === id);
      for (const h of targets) h.release();
      return { released: targets.length };
    }
    default:
      throw new ControlError(404, `unknown control route ${key}`);
  }
}

export async function serveControl(state: State, req: IncomingMessage, res: ServerResponse): Promise<void> {
  const url = new URL(req.url ?? "/", "http://127.0.0.1");
  try {
    const raw = await readBody(req, 1 << 20);
    let body: Json = {};
    if (raw.length > 0) {
      const parsed: unknown = JSON.parse(raw.toString("utf8"));
      if (parsed === null || typeof parsed !== "object" || Array.isArray(parsed)) bad("body must be an object");
      body = parsed as Json;
    }
    sendJson(res, 200, await route(state, req.method ?? "GET", url.pathname, url.searchParams, body));
  } catch (err) {
    const status = err instanceof ControlError ? err.status : 400;
    sendJson(res, status, { error: err instanceof Error ? err.message : String(err) });
  }
}
