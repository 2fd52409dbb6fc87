import net from "node:net";

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { GATEWAY_ROUTES, gatewayRoute } from "../src/routes.ts";
import { createStandin, type Standin } from "../src/standin.ts";
import { api, control, request } from "./client.ts";

const ID = "0b7d3b7e-5a8f-4c1e-9f55-2b1c3d4e5f60";
let s: Standin;
let bearer: string;

beforeAll(async () => {
  s = await createStandin();
});
afterAll(async () => {
  await s.close();
});
beforeEach(async () => {
  await control(s.url, "POST", "reset");
  bearer = (await control(s.url, "POST", "sessions", { email: "a@b.c" })).credential;
});

describe("gateway routes", () => {
  it("knows exactly 31 routes", () => {
    expect(GATEWAY_ROUTES).toHaveLength(31);
  });

  it.each([
    ["GET", "/quota", "/quota"],
    ["GET", `/canvases/${ID}/live/history/9007199254740991`, "/canvases/{id}/live/history/{N}"],
    ["GET", `/canvases/${ID}/live/history/9007199254740992`, null],
    ["GET", `/canvases/${ID}/live/history/01`, null],
    ["GET", `/canvases/${ID.toUpperCase()}/manifest`, null],
    ["POST", `/shared/${"A".repeat(43)}/leave`, "/shared/{token}/leave"],
    ["POST", `/shared/${"A".repeat(42)}B/leave`, null],
    ["POST", `/shared/${"A".repeat(44)}/leave`, null],
    ["POST", `/shared/${"A".repeat(42)}E/leave`, "/shared/{token}/leave"],
    ["PUT", "/quota", null],
    ["GET", "/quota/", null],
  ])("%s %s matches %s", (method, path, template) => {
    expect(gatewayRoute(method, path)).toBe(template);
  });

  it("answers a scripted reply with its status, body and entity tag, for a live session only", async () => {
    await control(s.url, "POST", "handlers", { method: "GET", path: `/canvases/${ID}/manifest`, status: 200, body: { a: 1 }, etag: '"r1"' });
    const reply = await api(s.url, "GET", `/canvases/${ID}/manifest`, { bearer });
    expect(reply.status).toBe(200);
    expect(reply.json()).toEqual({ a: 1 });
    expect(reply.headers.etag).toBe('"r1"');
    expect((await api(s.url, "GET", `/canvases/${ID}/manifest`)).status).toBe(401);
  });

  it("matches scripted replies by query when the script names one, and counts their uses", async () => {
    await control(s.url, "POST", "handlers", { method: "GET", path: "/changes?limit=1", status: 200, body: { page: 1 }, times: 1 });
    await control(s.url, "POST", "handlers", { method: "GET", path: "/changes", status: 200, body: { page: "any" } });
    expect((await api(s.url, "GET", "/changes?limit=1", { bearer })).json()).toEqual({ page: 1 });
    expect((await api(s.url, "GET", "/changes?limit=1", { bearer })).json()).toEqual({ page: "any" });
  });

  it("answers an unscripted gateway route with 404 not_scripted and an unknown path with not_found", async () => {
    for (const [method, path] of [["GET", "/changes"], ["GET", "/account/sessions"], ["DELETE", `/assets/uploads/${ID}`], ["POST", `/account/sessions/${ID}/revoke`]]) {
      expect((await api(s.url, method!, path!, { bearer })).json().code).toBe("not_scripted");
    }
    expect((await api(s.url, "GET", "/nowhere", { bearer })).json().code).toBe("not_found");
  });
});

describe("faults", () => {
  it("answers an injected status and code once, then serves normally", async () => {
    await control(s.url, "POST", "faults", { path: "/auth/native/me", status: 503, code: "maintenance" });
    const first = await api(s.url, "GET", "/auth/native/me", { bearer });
    expect([first.status, first.json().code]).toEqual([503, "maintenance"]);
    expect((await api(s.url, "GET", "/auth/native/me", { bearer })).status).toBe(200);
  });

  it("redirects without following", async () => {
    await control(s.url, "POST", "faults", { path: "/quota", redirect: { status: 307, location: "http://127.0.0.1:1/x" } });
    const reply = await api(s.url, "GET", "/quota", { bearer });
    expect(reply.status).toBe(307);
    expect(reply.headers.location).toBe("http://127.0.0.1:1/x");
  });

  it.each([true, false])("sends a JSON body of an exact size (length announced: %s)", async (announce) => {
    await control(s.url, "POST", "faults", { path: "/quota", sized: { bytes: 65_536, announce } });
    const reply = await api(s.url, "GET", "/quota", { bearer });
    expect(reply.body.length).toBe(65_536);
    expect(() => reply.json()).not.toThrow();
    if (announce) expect(reply.headers["content-length"]).toBe("65536");
    else expect(reply.headers["transfer-encoding"]).toBe("chunked");
  });

  it("sends malformed and empty bodies", async () => {
    await control(s.url, "POST", "faults", { path: "/quota", malformed: "not json" });
    await control(s.url, "POST", "faults", { path: "/quota", malformed: "", status: 204 });
    expect((await api(s.url, "GET", "/quota", { bearer })).text).toBe("not json");
    const empty = await api(s.url, "GET", "/quota", { bearer });
    expect([empty.status, empty.body.length]).toEqual([204, 0]);
  });

  it("drops the connection", async () => {
    await control(s.url, "POST", "faults", { path: "/quota", drop: true });
    await expect(api(s.url, "GET", "/quota", { bearer })).rejects.toThrow();
    const [entry] = await control(s.url, "GET", "log");
    expect(entry.aborted).toBe(true);
  });

  it("writes a raw response", async () => {
    await control(s.url, "POST", "faults", { path: "/quota", raw: 'HTTP/1.1 200 OK\r\nETag: "raw"\r\nContent-Length: 2\r\n\r\n{}' });
    const reply = await api(s.url, "GET", "/quota", { bearer });
    expect([reply.status, reply.headers.etag]).toEqual([200, '"raw"']);
    expect(reply.text).toBe("{}");
  });

  it("delays a reply", async () => {
    await control(s.url, "POST", "faults", { path: "/auth/native/me", delayMs: 200 });
    const started = Date.now();
    expect((await api(s.url, "GET", "/auth/native/me", { bearer })).status).toBe(200);
    expect(Date.now() - started).toBeGreaterThanOrEqual(190);
  });

  it("holds a request until it is released, then serves it", async () => {
    await control(s.url, "POST", "faults", { path: "/auth/native/me", hold: true });
    const pending = api(s.url, "GET", "/auth/native/me", { bearer });
    let held: any[] = [];
    for (let i = 0; i < 100 && held.length === 0; i++) {
      held = await control(s.url, "GET", "held");
      if (held.length === 0) await new Promise((r) => setTimeout(r, 10));
    }
    expect(held).toHaveLength(1);
    expect(held[0].url).toBe("/api/cloud/v1/auth/native/me");
    await control(s.url, "POST", "sessions/revoke", { code: "session_signed_out_remotely" });
    expect((await control(s.url, "POST", "release", {})).released).toBe(1);
    const reply = await pending;
    expect(reply.json().code).toBe("session_signed_out_remotely");
  });

  it("applies a persistent fault to every request and a counted one as often as asked", async () => {
    await control(s.url, "POST", "faults", { path: "/quota", status: 500, persistent: true });
    await control(s.url, "POST", "faults", { path: "/account/profile", status: 429, times: 2 });
    for (let i = 0; i < 3; i++) expect((await api(s.url, "GET", "/quota", { bearer })).status).toBe(500);
    const statuses = [];
    for (let i = 0; i < 3; i++) statuses.push((await api(s.url, "GET", "/account/profile", { bearer })).status);
    expect(statuses).toEqual([429, 429, 200]);
  });
});

describe("request log", () => {
  it("keeps method, raw URL, headers in order and body bytes, and leaves control requests out", async () => {
    await control(s.url, "DELETE", "log");
    await api(s.url, "POST", "/native/feedback", { body: '{"b":1,"a":2}', bearer });
    const log = await control(s.url, "GET", "log");
    expect(log).toHaveLength(1);
    const [entry] = log;
    expect(entry.method).toBe("POST");
    expect(entry.url).toBe("/api/cloud/v1/native/feedback");
    expect(entry.path).toBe("/native/feedback");
    expect(entry.body).toBe('{"b":1,"a":2}');
    expect(entry.status).toBe(201);
    const names = entry.headers.map((h: [string, string]) => h[0]).filter((n: string) => n !== "Host");
    expect(names.slice(0, 4)).toEqual(["X-KelpDawn-Client", "Accept", "Authorization", "Content-Type"]);
    expect((await control(s.url, "GET", `log?since=${entry.seq}`))).toEqual([]);
  });

  it("logs a body that is not UTF-8 as base64", async () => {
    await control(s.url, "DELETE", "log");
    await request(`${s.url}/api/cloud/v1/quota`, { method: "POST", body: Buffer.from([0xff, 0x00]) });
    const [entry] = await control(s.url, "GET", "log");
    expect([entry.body, entry.bodyBase64]).toEqual([null, "/wA="]);
  });

  it("answers 413 at once to a body announced past the limit, without waiting for it, and closes", async () => {
    // A keep-alive request that announces a terabyte and sends two bytes of it.
    const reply = await new Promise<string>((resolve, reject) => {
      let text = "";
      const socket = net.connect(s.port, "127.0.0.1", () => {
        socket.write(
          "POST /api/cloud/v1/assets/uploads HTTP/1.1\r\nHost: x\r\nX-KelpDawn-Client: native-v1\r\n" +
            `Accept: application/json\r\nAuthorization: Bearer ${bearer}\r\nContent-Type: application/json\r\n` +
            "Content-Length: 1000000000000\r\n\r\n{}",
        );
      });
      socket.on("data", (chunk: Buffer) => (text += chunk.toString("utf8")));
      socket.on("end", () => resolve(text));
      socket.on("error", reject);
    });
    expect(reply.split("\r\n")[0]).toBe("HTTP/1.1 413 Payload Too Large");
    expect(JSON.parse(reply.slice(reply.indexOf("\r\n\r\n") + 4)).code).toBe("body_too_large");
  });

  it("keeps a request line the way the client sent it", async () => {
    await control(s.url, "DELETE", "log");
    await new Promise<void>((resolve, reject) => {
      const socket = net.connect(s.port, "127.0.0.1", () => {
        socket.write("GET /api/cloud/v1/quota?%41=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      });
      socket.on("data", () => {});
      socket.on("end", () => resolve());
      socket.on("error", reject);
    });
    const [entry] = await control(s.url, "GET", "log");
    expect(entry.url).toBe("/api/cloud/v1/quota?%41=1");
    expect(entry.query).toBe("%41=1");
  });
});
