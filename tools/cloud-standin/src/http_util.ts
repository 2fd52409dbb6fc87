// Small helpers around node:http requests and replies.
import type { IncomingMessage, ServerResponse } from "node:http";

import { requestId } from "./ids.ts";

export class BodyTooLarge extends Error {}

// Reads the whole request body, refusing more than `limit` bytes: at once when the Content-Length
// announces more, without waiting for any of it. With a Content-Length the bytes go straight into
// one buffer of that size.
export function readBody(req: IncomingMessage, limit: number): Promise<Buffer> {
  return new Promise((resolve, reject) => {
    const announced = req.headers["content-length"] === undefined ? NaN : Number(req.headers["content-length"]);
    if (announced > limit) return reject(new BodyTooLarge(`body of ${req.headers["content-length"]} bytes announced`));
    const direct = Number.isSafeInteger(announced) && announced >= 0 && announced <= limit ? Buffer.allocUnsafe(announced) : null;
    const chunks: Buffer[] = [];
    let size = 0;
    let failed = false;
    const fail = (err: Error) => {
      if (failed) return;
      failed = true;
      reject(err);
    };
    req.on("data", (chunk: Buffer) => {
      if (failed) return;
      if (size + chunk.length > limit) return fail(new BodyTooLarge(`body over ${limit} bytes`));
      if (direct !== null && size + chunk.length <= direct.length) chunk.copy(direct, size);
      else chunks.push(chunk);
      size += chunk.length;
    });
    req.on("end", () => {
      if (failed) return;
      if (direct !== null && size === direct.length && chunks.length === 0) resolve(direct);
      else if (direct !== null) resolve(Buffer.concat([direct.subarray(0, Math.min(size, direct.length)), ...chunks]));
      else resolve(Buffer.concat(chunks));
    });
    req.on("error", (err) => fail(err));
  });
}

export function sendJson(
  res: ServerResponse,
  status: number,
  value: unknown,
  headers: Record<string, string> = {},
): void {
  const text = JSON.stringify(value);
  sendText(res, status, text === undefined ? "null" : text, "application/json", headers);
}

export function sendText(
  res: ServerResponse,
  status: number,
  text: string | Buffer,
  contentType: string,
  headers: Record<string, string> = {},
): void {
  if (res.headersSent || res.destroyed) return;
  const body = typeof text === "string" ? Buffer.from(text, "utf8") : text;
  res.statusCode = status;
  res.setHeader("Content-Type", contentType);
  res.setHeader("Content-Length", String(body.length));
  res.setHeader("Cache-Control", "no-store");
  for (const [name, value] of Object.entries(headers)) res.setHeader(name, value);
  res.end(body);
}

// The service's failure form: {"code", "requestId"} (and a detail for the developer, if any).
export function sendError(res: ServerResponse, status: number, code: string, detail?: string): void {
  const id = requestId();
  const body: Record<string, string> = { code, requestId: id };
  if (detail !== undefined) body.detail = detail;
  sendJson(res, status, body, { "X-Request-Id": id });
}

// Header value by lower-case name (first occurrence), or null.
export function header(req: IncomingMessage, name: string): string | null {
  const raw = req.rawHeaders;
  for (let i = 0; i + 1 < raw.length; i += 2) {
    if (raw[i]!.toLowerCase() === name) return raw[i + 1]!;
  }
  return null;
}

export function headerCount(req: IncomingMessage, name: string): number {
  let n = 0;
  const raw = req.rawHeaders;
  for (let i = 0; i + 1 < raw.length; i += 2) if (raw[i]!.toLowerCase() === name) n++;
  return n;
}

export function bearer(req: IncomingMessage): string | null {
  const value = header(req, "authorization");
  if (value === null || !value.startsWith("Bearer ")) return null;
  return value.slice("Bearer ".length);
}

// The body as JSON when every text in it is valid UTF-8: the bytes themselves, and the texts that
// escapes spell (a lone surrogate such as "\ud800" is no character). Undefined otherwise, or when
// the body is not one JSON value.
export function parseJsonBody(bytes: Buffer): unknown {
  let text: string;
  let value: unknown;
  try {
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(bytes);
    value = JSON.parse(text);
  } catch {
    return undefined;
  }
  // Raw UTF-8 cannot hold a surrogate, so only a text with such an escape needs the walk.
  return /\\u[dD][89a-fA-F]/.test(text) && !wellFormed(value) ? undefined : value;
}

function wellFormed(value: unknown): boolean {
  if (typeof value === "string") return !/[\uD800-\uDFFF]/u.test(value);
  if (Array.isArray(value)) return value.every(wellFormed);
  if (value !== null && typeof value === "object") {
    return Object.entries(value).every(([key, member]) => wellFormed(key) && wellFormed(member));
  }
  return true;
}

export function isValidUtf8(bytes: Buffer): boolean {
  try {
    new TextDecoder("utf-8", { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

// A JSON text of exactly `bytes` bytes (at least 2): an object with one padding member, or white
// space after "{}" for the smallest sizes.
export function sizedJson(bytes: number): Buffer {
  const overhead = '{"pad":""}'.length;
  if (bytes >= overhead) return Buffer.from(`{"pad":"${"x".repeat(bytes - overhead)}"}`, "utf8");
  return Buffer.from(`{}${" ".repeat(Math.max(0, bytes - 2))}`, "utf8");
}
