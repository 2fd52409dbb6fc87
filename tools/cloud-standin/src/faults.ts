// Scripted replies and injected faults.
import type { ServerResponse } from "node:http";

import { sendError, sendJson, sendText, sizedJson } from "./http_util.ts";
import { matches, type Fault, type Handler, type LogEntry, type ReplyMutation, type State } from "./state.ts";

// Takes the first fault that applies to a request (using up one of its times).
// A fault or script with `skip` lets that many matching requests pass before it applies.
export function takeFault(state: State, method: string, path: string, query: string | null): Fault | null {
  for (let i = 0; i < state.faults.length; i++) {
    const fault = state.faults[i]!;
    if (!matches(fault, method, path, query)) continue;
    if (fault.skip !== undefined && fault.skip > 0) {
      fault.skip -= 1;
      continue;
    }
    if (!fault.persistent) {
      const left = (fault.times ?? 1) - 1;
      if (left <= 0) state.faults.splice(i, 1);
      else fault.times = left;
    }
    return fault;
  }
  return null;
}

export function takeHandler(state: State, method: string, path: string, query: string | null): Handler | null {
  for (let i = 0; i < state.handlers.length; i++) {
    const handler = state.handlers[i]!;
    if (!matches(handler, method, path, query)) continue;
    if (handler.skip !== undefined && handler.skip > 0) {
      handler.skip -= 1;
      continue;
    }
    if (handler.times !== undefined) {
      handler.times -= 1;
      if (handler.times <= 0) state.handlers.splice(i, 1);
    }
    return handler;
  }
  return null;
}

// Waits out a fault's delay and hold. Resolves false when the client went away meanwhile.
export async function waitFault(state: State, fault: Fault, entry: LogEntry, res: ServerResponse): Promise<void> {
  if (fault.delayMs !== undefined && fault.delayMs > 0) {
    await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
  }
  if (fault.hold) {
    const id = state.newId();
    await new Promise<void>((resolve) => {
      const done = () => {
        state.held.delete(id);
        resolve();
      };
      state.held.set(id, { id, seq: entry.seq, method: entry.method, url: entry.url, release: done });
      res.on("close", () => {
        if (state.held.has(id) && fault.serveAfterClose !== true) done();
      });
    });
  }
}

// Carries out the fault's reply, if it has one; false when the request is to be served normally.
export function applyFault(fault: Fault, res: ServerResponse): boolean {
  if (fault.drop) {
    res.socket?.destroy();
    return true;
  }
  if (fault.raw !== undefined) {
    const socket = res.socket;
    if (socket) {
      socket.end(Buffer.from(fault.raw, "latin1"));
      setTimeout(() => socket.destroy(), 1000).unref();
    }
    return true;
  }
  if (fault.redirect !== undefined) {
    const status = fault.redirect.status ?? 302;
    sendJson(res, status, { redirected: true }, { Location: fault.redirect.location ?? "http://127.0.0.1:9/elsewhere" });
    return true;
  }
  if (fault.sized !== undefined) {
    const body = sizedJson(fault.sized.bytes);
    if (fault.sized.announce === false) {
      res.statusCode = fault.sized.status ?? 200;
      res.setHeader("Content-Type", "application/json");
      res.write(body);
      res.end();
    } else {
      sendText(res, fault.sized.status ?? 200, body, "application/json");
    }
    return true;
  }
  if (fault.malformed !== undefined) {
    sendText(res, fault.status ?? 200, fault.malformed, "application/json");
    return true;
  }
  if (fault.status !== undefined) {
    if (fault.body !== undefined) sendJson(res, fault.status, fault.body);
    else sendError(res, fault.status, fault.code ?? "injected_fault");
    return true;
  }
  return false;
}

export function applyHandler(handler: Handler, res: ServerResponse): void {
  const headers: Record<string, string> = { ...(handler.headers ?? {}) };
  if (handler.etag !== undefined) headers.ETag = handler.etag;
  if (handler.rawBody !== undefined) {
    sendText(res, handler.status, handler.rawBody, "application/json", headers);
  } else if (handler.body === undefined && handler.status === 204) {
    sendText(res, 204, "", "application/json", headers);
  } else {
    sendJson(res, handler.status, handler.body ?? null, headers);
  }
}

// Changes the reply that the handler (or a script) sends next on `res`, as a fault's `mutate` asks:
// another status, headers set or removed, JSON members replaced, body bytes flipped, cut or
// extended (the length announced follows), or the reply lost after the handler ran.
export function installMutation(res: ServerResponse, mutation: ReplyMutation): void {
  const end = res.end.bind(res) as (chunk?: unknown) => ServerResponse;
  (res as { end: unknown }).end = (chunk?: unknown) => {
    if (mutation.drop) {
      res.socket?.destroy();
      return res;
    }
    let body = chunk === undefined ? Buffer.alloc(0) : Buffer.isBuffer(chunk) ? chunk : Buffer.from(String(chunk), "utf8");
    if (mutation.json !== undefined) {
      try {
        const value = JSON.parse(body.toString("utf8")) as Record<string, unknown>;
        for (const [k, v] of Object.entries(mutation.json)) {
          if (v === null) delete value[k];
          else value[k] = v;
        }
        body = Buffer.from(JSON.stringify(value), "utf8");
      } catch {
        // Not a JSON object: left as it is.
      }
    }
    if (mutation.flip !== undefined && body.length > 0) {
      body = Buffer.from(body);
      for (const at of mutation.flip) {
        const i = at < 0 ? body.length + at : at;
        if (i >= 0 && i < body.length) body[i] = body[i]! ^ 0xff;
      }
    }
    if (mutation.cut !== undefined) body = body.subarray(0, Math.max(0, body.length - mutation.cut));
    if (mutation.extend !== undefined) body = Buffer.concat([body, Buffer.alloc(mutation.extend, 0x20)]);
    if (mutation.status !== undefined) res.statusCode = mutation.status;
    for (const [name, value] of Object.entries(mutation.headers ?? {})) {
      if (value === null) res.removeHeader(name);
      else res.setHeader(name, value);
    }
    if (res.hasHeader("Content-Length")) res.setHeader("Content-Length", String(body.length));
    return end(body);
  };
}
