// Helpers for tests of the cloud routes: sessions, canvases, commits and uploads as the program's
// callers send them.
import { createHash, randomUUID } from "node:crypto";

import type { Standin } from "../src/standin.ts";
import { api, control, request, NATIVE_HEADERS, type Reply } from "./client.ts";

export const PART = 8 * 1024 * 1024;

export function sha256(bytes: Buffer): string {
  return createHash("sha256").update(bytes).digest("hex");
}

export async function signIn(s: Standin, email: string): Promise<string> {
  return (await control(s.url, "POST", "sessions", { email })).credential;
}

export function item(id: string, fields: Record<string, unknown> = {}): Record<string, unknown> {
  return { id, type: "shape", shape: "rectangle", title: "Box", createdAt: "2026-01-01T00:00:00.000Z", x: 0, y: 0, width: 10, height: 10, ...fields };
}

export function imageItem(id: string, assetId: string): Record<string, unknown> {
  return item(id, { type: "image", title: "Picture", assetId, shape: undefined });
}

export function project(canvasId: string, name = "Board", items: unknown[] = []): Record<string, unknown> {
  const at = "2026-01-01T00:00:00.000Z";
  return { id: canvasId, name, createdAt: at, updatedAt: at, viewport: { x: 0, y: 0, zoom: 1 }, items: JSON.parse(JSON.stringify(items)) };
}

export function manifest(canvasId: string, proj: Record<string, unknown>, assets: unknown[] = []): Record<string, unknown> {
  return { syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId, project: proj, assets };
}

// POST /canvases/<id>/commits as the gateway sends it: If-None-Match "*" for a first commit,
// If-Match with the quoted base revision after that.
export function commit(
  s: Standin,
  bearer: string,
  canvasId: string,
  base: string | null,
  proj: Record<string, unknown>,
  options: { mutationId?: string; assets?: unknown[] } = {},
): Promise<Reply> {
  const body = { baseRevision: base, manifest: manifest(canvasId, proj, options.assets ?? []), mutationId: options.mutationId ?? randomUUID() };
  const headers: [string, string][] = base === null ? [["If-None-Match", "*"]] : [["If-Match", `"${base}"`]];
  return api(s.url, "POST", `/canvases/${canvasId}/commits`, { bearer, body: JSON.stringify(body), headers });
}

export function putPart(s: Standin, bearer: string, uploadId: string, n: number, bytes: Buffer, digest = sha256(bytes)): Promise<Reply> {
  return request(`${s.url}/api/cloud/v1/assets/uploads/${uploadId}/parts/${n}`, {
    method: "PUT",
    headers: [...NATIVE_HEADERS, ["Authorization", `Bearer ${bearer}`], ["Content-Type", "application/octet-stream"], ["X-Content-SHA256", digest]],
    body: bytes,
  });
}

export function getRange(s: Standin, bearer: string, assetId: string, range?: string): Promise<Reply> {
  const headers: [string, string][] = [...NATIVE_HEADERS, ["Authorization", `Bearer ${bearer}`], ["Accept-Encoding", "identity"]];
  if (range !== undefined) headers.push(["Range", range]);
  return request(`${s.url}/api/cloud/v1/assets/${assetId}/download`, { headers });
}

export function patterned(size: number, seed = 1): Buffer {
  const data = Buffer.alloc(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    data[i] = x & 0xff;
  }
  return data;
}

// Reserves, sends every part and completes an upload; the asset binding for `localAssetId`.
export async function upload(s: Standin, bearer: string, data: Buffer, localAssetId = `${randomUUID()}.png`) {
  const reserved = await api(s.url, "POST", "/assets/uploads", { bearer, body: JSON.stringify({ bytes: data.length, mutationId: randomUUID() }) });
  if (reserved.status !== 201) throw new Error(`reserve: ${reserved.status} ${reserved.text}`);
  const { uploadId, assetId } = reserved.json();
  for (let n = 1; (n - 1) * PART < data.length; n++) {
    const reply = await putPart(s, bearer, uploadId, n, data.subarray((n - 1) * PART, n * PART));
    if (reply.status !== 200) throw new Error(`part ${n}: ${reply.status} ${reply.text}`);
  }
  const done = await api(s.url, "POST", `/assets/uploads/${uploadId}/complete`, { bearer, body: "{}" });
  if (done.status !== 200) throw new Error(`complete: ${done.status} ${done.text}`);
  return { localAssetId, assetId: assetId as string, bytes: data.length, uploadId: uploadId as string };
}
