// A small HTTP client for the tests: exact headers in order, raw bodies, no redirects followed.
import http from "node:http";
import https from "node:https";

export interface Reply {
  status: number;
  headers: http.IncomingHttpHeaders;
  body: Buffer;
  text: string;
  json: () => any;
}

export interface RequestOptions {
  method?: string;
  headers?: [string, string][];
  body?: string | Buffer;
  ca?: string | Buffer;
}

export function request(url: string, options: RequestOptions = {}): Promise<Reply> {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const lib = target.protocol === "https:" ? https : http;
    const req = lib.request(
      {
        host: target.hostname,
        port: target.port,
        path: `${target.pathname}${target.search}`,
        method: options.method ?? "GET",
        agent: false,
        ...(options.ca !== undefined ? { ca: options.ca } : {}),
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (c: Buffer) => chunks.push(c));
        res.on("end", () => {
          const body = Buffer.concat(chunks);
          const text = body.toString("utf8");
          resolve({ status: res.statusCode ?? 0, headers: res.headers, body, text, json: () => JSON.parse(text) });
        });
        res.on("error", reject);
      },
    );
    for (const [name, value] of options.headers ?? []) req.setHeader(name, value);
    req.on("error", reject);
    if (options.body !== undefined) req.end(options.body);
    else req.end();
  });
}

export const NATIVE_HEADERS: [string, string][] = [
  ["X-KelpDawn-Client", "native-v1"],
  ["Accept", "application/json"],
];

// A request as the desktop program sends it: fixed headers, optional bearer, JSON body.
export function api(base: string, method: string, path: string, options: { bearer?: string; body?: string; headers?: [string, string][] } = {}): Promise<Reply> {
  const headers: [string, string][] = [...NATIVE_HEADERS];
  if (options.bearer !== undefined) headers.push(["Authorization", `Bearer ${options.bearer}`]);
  if (options.body !== undefined) headers.push(["Content-Type", "application/json"]);
  headers.push(...(options.headers ?? []));
  return request(`${base}/api/cloud/v1${path}`, { method, headers, ...(options.body !== undefined ? { body: options.body } : {}) });
}

export async function control(base: string, method: string, path: string, body?: unknown): Promise<any> {
  const reply = await request(`${base}/__standin/${path}`, {
    method,
    headers: [["Content-Type", "application/json"]],
    ...(body !== undefined ? { body: JSON.stringify(body) } : {}),
  });
  if (reply.status !== 200) throw new Error(`control ${path}: ${reply.status} ${reply.text}`);
  return reply.json();
}
