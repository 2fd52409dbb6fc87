// The stand-in server: one node:http (or node:https) server on 127.0.0.1 that answers the cloud
// API, the browser sign-in page and the control API.
import http, { type IncomingMessage, type ServerResponse } from "node:http";
import https from "node:https";
import type { AddressInfo } from "node:net";

import { liveSession, serveAuthRoute, serveSignInPage, type Exchange } from "./auth.ts";
import { serveControl } from "./control.ts";
import { serveCloudRoute } from "./cloud_routes.ts";
import { applyFault, applyHandler, installMutation, takeFault, takeHandler, waitFault } from "./faults.ts";
import { BodyTooLarge, header, isValidUtf8, readBody, sendError } from "./http_util.ts";
import { serveLiveRoute } from "./live.ts";
import { API_BASE, UNSERVED_ROUTES, cloudRoute, requiresSession } from "./routes.ts";
import { State, type LogEntry } from "./state.ts";

export interface StandinOptions {
  port?: number;
  // The state to serve (a fresh one when absent).
  state?: State;
  tls?: { key: string | Buffer; cert: string | Buffer };
}

export interface Standin {
  state: State;
  port: number;
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>": the base address the program uses.
  url: string;
  close(): Promise<void>;
}

// Request bodies up to this size are read (asset parts are 8 MiB).
const MAX_BODY = 64 * 1024 * 1024;

// Bodies above this size are logged by length only.
const LOGGED_BODY = 1024 * 1024;
// The log keeps the latest entries only, so a long local run does not grow without end.
const LOG_ENTRIES = 20_000;

function newLogEntry(state: State, req: IncomingMessage, path: string, query: string | null, body: Buffer): LogEntry {
  const headers: [string, string][] = [];
  for (let i = 0; i + 1 < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i]!, req.rawHeaders[i + 1]!]);
  const logged = body.length <= LOGGED_BODY;
  const text = logged && isValidUtf8(body);
  return {
    seq: state.newSeq(),
    at: Date.now(),
    method: req.method ?? "",
    url: req.url ?? "",
    path,
    query,
    httpVersion: req.httpVersion,
    headers,
    body: text ? body.toString("utf8") : null,
    bodyBase64: text || !logged ? null : body.toString("base64"),
    bodyLength: body.length,
    status: null,
    fault: null,
    handler: null,
    aborted: false,
  };
}

async function serveApi(state: State, req: IncomingMessage, res: ServerResponse): Promise<void> {
  const url = req.url ?? "/";
  const q = url.indexOf("?");
  const fullPath = q < 0 ? url : url.slice(0, q);
  const query = q < 0 ? null : url.slice(q + 1);
  const method = req.method ?? "";
  const inApi = fullPath === API_BASE || fullPath.startsWith(`${API_BASE}/`);
  // Faults and scripted replies name API paths relative to the API base.
  const path = inApi ? fullPath.slice(API_BASE.length) : fullPath;

  let body: Buffer;
  try {
    body = await readBody(req, MAX_BODY);
  } catch (err) {
    if (err instanceof BodyTooLarge) {
      // The rest of the body is never read: the connection ends with the answer.
      res.setHeader("Connection", "close");
      sendError(res, 413, "body_too_large");
    } else {
      res.socket?.destroy();
    }
    return;
  }
  const entry = newLogEntry(state, req, path, query, body);
  state.log.push(entry);
  if (state.log.length > LOG_ENTRIES) state.log.splice(0, state.log.length - LOG_ENTRIES);
  res.on("finish", () => {
    entry.status = res.statusCode;
  });
  res.on("close", () => {
    if (!res.writableFinished) entry.aborted = true;
  });

  const fault = takeFault(state, method, path, query);
  if (fault !== null) {
    entry.fault = fault.id;
    await waitFault(state, fault, entry, res);
    if (res.destroyed && fault.serveAfterClose !== true) return;
    if (applyFault(fault, res)) return;
    if (fault.mutate !== undefined) installMutation(res, fault.mutate);
  }

  if (!inApi) {
    if (!serveSignInPage(state, res, method, path, query, body)) sendError(res, 404, "not_found");
    return;
  }

  if (header(req, "x-kelpdawn-client") !== "native-v1") {
    return sendError(res, 400, "invalid_request", "X-KelpDawn-Client must be native-v1");
  }
  if (header(req, "accept") !== "application/json") {
    return sendError(res, 400, "invalid_request", "Accept must be application/json");
  }

  const x: Exchange = { state, req, res, method, path, query, body };
  const handler = takeHandler(state, method, path, query);
  if (handler !== null) {
    entry.handler = handler.id;
    if ((handler.requireSession ?? requiresSession(path, method)) && liveSession(x) === null) return;
    applyHandler(handler, res);
    return;
  }
  if (serveAuthRoute(x)) return;
  const template = cloudRoute(method, path);
  if (template !== null) {
    const session = liveSession(x);
    if (session === null) return;
    // Routes no caller uses answer only what a test scripted.
    if (UNSERVED_ROUTES.has(`${method} ${template}`)) return sendError(res, 404, "not_scripted", `${method} ${path}`);
    const account = state.accountById(session.accountId);
    if (account === undefined) return sendError(res, 401, "session_invalid");
    const cx = { ...x, account };
    const segments = path.split("/").slice(1);
    if (serveLiveRoute(cx, template, segments) || serveCloudRoute(cx, template, segments)) return;
  }
  sendError(res, 404, "not_found");
}

export async function createStandin(options: StandinOptions = {}): Promise<Standin> {
  const state = options.state ?? new State();
  const listener = (req: IncomingMessage, res: ServerResponse) => {
    const done = (req.url ?? "").startsWith("/__standin/") ? serveControl(state, req, res) : serveApi(state, req, res);
    done.catch((err: unknown) => {
      if (!res.headersSent) sendError(res, 500, "standin_failure", err instanceof Error ? err.message : String(err));
      else res.socket?.destroy();
    });
  };
  const server = options.tls ? https.createServer({ key: options.tls.key, cert: options.tls.cert }, listener) : http.createServer(listener);
  // A request head must arrive in time, but held requests may wait long for their release.
  server.requestTimeout = 0;
  server.headersTimeout = 30_000;
  // Idle connections are closed by the clients, never by the stand-in. A server that closes an idle
  // connection races a client sending its next request on it: on a loaded machine a client's own
  // idle limit (Node's fetch: 4 s, one second under the 5 s a server announces) fires late, and the
  // request then fails with "other side closed". Without a limit the server announces none, and
  // every client keeps to its own.
  server.keepAliveTimeout = 0;

  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(options.port ?? 0, "127.0.0.1", () => {
      server.off("error", reject);
      resolve();
    });
  });
  const port = (server.address() as AddressInfo).port;
  return {
    state,
    port,
    url: `${options.tls ? "https" : "http"}://127.0.0.1:${port}`,
    close: () =>
      new Promise<void>((resolve) => {
        for (const held of state.held.values()) held.release();
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}
