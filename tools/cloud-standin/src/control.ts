// The control API under /__standin/: tests and developers seed state, script replies, inject faults
// and read the request log. It lies outside the API base, so the gateway can never reach it.
import type { IncomingMessage, ServerResponse } from "node:http";

import { approveBrowserLogin } from "./auth.ts";
import { isCanonicalUuid, isOpaque, uuid } from "./ids.ts";
import { readBody, sendJson } from "./http_util.ts";
import { defaultConfig, type Config, type Fault, type Handler, type State } from "./state.ts";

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

function sessionView(s: { credential: string; sessionId: string; accountId: string; deviceId: string; expiresAt: number; revokedCode: string | null }) {
  return { ...s };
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
  return fault;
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
      return [...state.accounts.values()];
    case "POST /__standin/accounts": {
      const id = optStr(body, "accountId");
      if (id !== undefined && !(id.startsWith("account_") && isCanonicalUuid(id.slice(8)))) bad("accountId");
      return state.addAccount(str(body, "email"), optStr(body, "password") ?? null, id);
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
      return { revoked: count };
    }
    case "POST /__standin/sessions/update": {
      const session = state.sessionById(str(body, "sessionId"));
      if (session === undefined) throw new ControlError(404, "no such session");
      const expiresAt = optInt(body, "expiresAt");
      if (expiresAt !== undefined) session.expiresAt = expiresAt;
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
