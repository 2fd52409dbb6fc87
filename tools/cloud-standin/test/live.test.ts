import { randomUUID } from "node:crypto";

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { createStandin, type Standin } from "../src/standin.ts";
import { api, control, request, NATIVE_HEADERS, type Reply } from "./client.ts";
import { commit, imageItem, item, project, signIn, upload } from "./cloud_helpers.ts";

let s: Standin;
let a: string;
let b: string;
let id: string;
let revision: string;

beforeAll(async () => {
  s = await createStandin();
});
afterAll(async () => {
  await s.close();
});
beforeEach(async () => {
  await control(s.url, "POST", "reset");
  a = await signIn(s, "a@b.c");
  b = await signIn(s, "a@b.c");
  id = randomUUID();
  revision = (await commit(s, a, id, null, project(id, "Live", [item("i1"), item("i2")]))).json().revision;
});

const live = (suffix: string) => `/canvases/${id}/live${suffix}`;
const post = (who: string, suffix: string, body: unknown) => api(s.url, "POST", live(suffix), { bearer: who, body: JSON.stringify(body) });
const get = (who: string, suffix: string) => api(s.url, "GET", live(suffix), { bearer: who });
const code = (reply: Reply) => [reply.status, reply.json().code];

function send(who: string, baseSeq: number, ops: unknown[], extra: Record<string, unknown> = {}) {
  return post(who, "/ops", { assets: [], baseSeq, mutationId: randomUUID(), ops, ...extra });
}

async function open(): Promise<any> {
  const reply = await post(a, "/open", { baseRevision: revision });
  expect(reply.status).toBe(200);
  return reply.json();
}

describe("live canvases", () => {
  it("open, apply operations, resend idempotently, refuse a stale base", async () => {
    const opened = await open();
    expect(opened).toEqual({
      seq: 0,
      generation: 0,
      baseRevision: revision,
      manifest: { canvasId: id, project: project(id, "Live", [item("i1"), item("i2")]), assets: [] },
      live: true,
    });
    const body = { assets: [], baseSeq: 0, mutationId: randomUUID(), ops: [{ type: "rename", name: "Renamed" }, { type: "set", id: "i1", fields: { x: 50, title: "Moved", shape: "ellipse", strokeWidth: null } }] };
    expect((await post(a, "/ops", body)).json()).toEqual({ seq: 1 });
    expect((await post(a, "/ops", body)).json()).toEqual({ seq: 1 });
    expect(code(await send(b, 0, [{ type: "remove", id: "i2" }]))).toEqual([409, "live_conflict"]);
    expect((await send(b, 1, [{ type: "order", ids: ["i2", "i1"] }])).json()).toEqual({ seq: 2 });

    const manifest = await api(s.url, "GET", `/canvases/${id}/manifest`, { bearer: b });
    const { project: p } = manifest.json();
    expect(p.name).toBe("Renamed");
    expect(p.items.map((i: any) => [i.id, i.x, i.title])).toEqual([["i2", 0, "Box"], ["i1", 50, "Moved"]]);
    expect(manifest.headers.etag).not.toBe(`"${revision}"`);
    const list = (await api(s.url, "GET", "/canvases", { bearer: a })).json().canvases[0];
    expect(list).toMatchObject({ live: true, livePaused: false, generation: 0, seq: 2, slotOccupied: true, name: "Renamed" });
    expect(list.revision).toBe(manifest.headers.etag!.slice(1, -1));
  });

  it.each([
    ["an unknown type", [{ type: "move", id: "i1" }], 422, "invalid_ops"],
    ["an invalid added item", [{ type: "add", item: { id: "x" } }], 422, "invalid_ops"],
    ["a field outside the live fields", [{ type: "set", id: "i1", fields: { id: "other" } }], 422, "invalid_ops"],
    ["an empty list", [], 422, "invalid_ops"],
    ["a result that is no valid canvas", [{ type: "rename", name: "  " }], 422, "invalid_ops"],
    ["an image without binding", [{ type: "add", item: imageItem("m", `${randomUUID()}.png`) }], 422, "invalid_bindings"],
  ])("refuses operations with %s and keeps the canvas", async (_name, ops, status, expected) => {
    await open();
    expect(code(await send(a, 0, ops))).toEqual([status, expected]);
    expect((await get(a, "?after=0")).json()).toEqual({ seq: 0, generation: 0, changes: [] });
  });

  it("refuses with 413 a change that would take the canvas past the 8 MiB description limit", async () => {
    await open();
    // Texts of 200,000 bytes: 40 of them stay within 8 MiB, two more would not.
    const texts = (from: number, count: number) =>
      Array.from({ length: count }, (_, n) => ({ type: "add", item: item(`t${from + n}`, { content: "x".repeat(200_000) }) }));
    expect((await send(b, 0, texts(0, 20))).json()).toEqual({ seq: 1 });
    expect((await send(b, 1, texts(20, 20))).json()).toEqual({ seq: 2 });
    expect(code(await send(b, 2, texts(40, 2)))).toEqual([413, "canvas_too_large"]);
    expect((await get(a, "?after=2")).json()).toEqual({ seq: 2, generation: 0, changes: [] });
    expect((await get(a, "/snapshot")).json().manifest.project.items.length).toBe(42);
    // Smaller changes go on.
    expect((await send(b, 2, [{ type: "rename", name: "Still live" }])).json()).toEqual({ seq: 3 });
  });

  it("accepts a new medium with its binding and hands the binding out with the change", async () => {
    await open();
    const asset = await upload(s, a, Buffer.from("png bytes"));
    const binding = { localAssetId: asset.localAssetId, assetId: asset.assetId, bytes: asset.bytes };
    const reply = await send(a, 0, [{ type: "add", item: imageItem("m", asset.localAssetId) }], { assets: [binding] });
    expect(reply.json()).toEqual({ seq: 1 });
    expect((await get(b, "?after=0")).json().changes[0].assets).toEqual([binding]);
    expect((await get(b, "/snapshot")).json().manifest.assets).toEqual([binding]);
  });

  it("pages changes 50 at a time and checkpoints seq 0 and every tenth change", async () => {
    await open();
    for (let seq = 0; seq < 60; seq++) expect((await send(a, seq, [{ type: "set", id: "i1", fields: { x: seq } }])).status).toBe(200);
    const page = (await get(b, "?after=0")).json();
    expect([page.seq, page.generation, page.changes.length, page.changes[0].seq, page.changes[49].seq]).toEqual([60, 0, 50, 1, 50]);
    expect(Object.keys(page.changes[0])).toEqual(["seq", "mutationId", "ops", "assets"]);
    expect((await get(b, "?after=50")).json().changes.map((c: any) => c.seq)).toEqual([51, 52, 53, 54, 55, 56, 57, 58, 59, 60]);

    const history = (await get(b, "/history")).json().checkpoints;
    expect(history.map((c: any) => c.seq)).toEqual([0, 10, 20, 30, 40, 50, 60]);
    const point = (await get(b, "/history/20")).json();
    expect(point.seq).toBe(20);
    expect(point.manifest.project.items[0].x).toBe(19);
    expect((await get(b, "/history/21")).status).toBe(404);
  });

  it("pages by the configured page size", async () => {
    await open();
    await control(s.url, "POST", "config", { liveChangesPage: 2 });
    for (let seq = 0; seq < 3; seq++) expect((await send(a, seq, [{ type: "set", id: "i1", fields: { x: seq } }])).status).toBe(200);
    expect((await get(b, "?after=0")).json().changes.map((c: any) => c.seq)).toEqual([1, 2]);
    expect((await get(b, "?after=2")).json().changes.map((c: any) => c.seq)).toEqual([3]);
  });

  it("serves a held commit on release after its client went away, when the fault says so", async () => {
    await open();
    await control(s.url, "POST", "faults", { method: "POST", path: live("/ops"), hold: true, serveAfterClose: true });
    const controller = new AbortController();
    const headers = Object.fromEntries([...NATIVE_HEADERS, ["Authorization", `Bearer ${a}`], ["Content-Type", "application/json"]]);
    const body = JSON.stringify({ assets: [], baseSeq: 0, mutationId: randomUUID(), ops: [{ type: "rename", name: "Late" }] });
    const sending = fetch(`${s.url}/api/cloud/v1${live("/ops")}`, { method: "POST", headers, body, signal: controller.signal }).then(
      () => "answered",
      () => "gone",
    );
    for (let turn = 0; turn < 500 && (await control(s.url, "GET", "held")).length === 0; turn++) await new Promise((r) => setTimeout(r, 10));
    controller.abort();
    expect(await sending).toBe("gone");
    expect((await control(s.url, "POST", "release", {})).released).toBe(1);
    let seq = 0;
    for (let turn = 0; turn < 500 && seq === 0; turn++) {
      seq = (await get(b, "?after=0")).json().seq;
      if (seq === 0) await new Promise((r) => setTimeout(r, 10));
    }
    expect(seq).toBe(1);
  });

  it("wakes a wait of one client at the change of the other, and answers at once when behind", async () => {
    await open();
    const waiting = get(b, "/wait?after=0");
    let held: any[] = [];
    for (let i = 0; i < 2000 && held.length === 0; i++) {
      await new Promise((r) => setTimeout(r, 5));
      held = [...(s.state.cloud.waiters.get(id) ?? [])];
    }
    expect(held).toHaveLength(1);
    await send(a, 0, [{ type: "remove", id: "i1" }]);
    expect((await waiting).json()).toEqual({ seq: 1, generation: 0 });
    expect((await get(b, "/wait?after=0")).json()).toEqual({ seq: 1, generation: 0 });
  });

  it("answers a wait with nothing new when its time ends", async () => {
    await open();
    await control(s.url, "POST", "config", { liveWaitMs: 50 });
    expect((await get(b, "/wait?after=0")).json()).toEqual({ seq: 0, generation: 0 });
  });

  it("pauses and starts a new generation: mode, generation checks, a fresh sequence", async () => {
    await open();
    await send(a, 0, [{ type: "rename", name: "One" }]);
    const waiting = get(b, "/wait?after=1");
    for (let i = 0; i < 2000 && !s.state.cloud.waiters.get(id)?.size; i++) await new Promise((r) => setTimeout(r, 5));
    expect((await post(a, "/disable", {})).json()).toEqual({ generation: 0, seq: 1, live: false });
    expect(code(await waiting)).toEqual([409, "live_disabled"]);
    expect(code(await send(b, 1, [{ type: "rename", name: "Two" }]))).toEqual([409, "live_disabled"]);
    expect((await api(s.url, "GET", "/canvases", { bearer: a })).json().canvases[0]).toMatchObject({ live: false, livePaused: true, slotOccupied: true });
    expect((await get(b, "/snapshot")).json()).toMatchObject({ live: false, seq: 1, generation: 0 });

    const mode = get(b, "/mode?generation=0");
    for (let i = 0; i < 2000 && !s.state.cloud.waiters.get(id)?.size; i++) await new Promise((r) => setTimeout(r, 5));
    const current = (await get(a, "/snapshot")).json().baseRevision;
    expect(code(await post(a, "/enable", { baseRevision: current, expectedGeneration: 1 }))).toEqual([409, "live_generation_changed"]);
    const enabled = (await post(a, "/enable", { baseRevision: current, expectedGeneration: 0 })).json();
    expect(enabled).toMatchObject({ seq: 0, generation: 1, live: true, baseRevision: current });
    expect((await mode).json()).toEqual({ generation: 1, seq: 0, live: true });
    expect((await get(b, "/mode?generation=0")).json()).toEqual({ generation: 1, seq: 0, live: true });

    expect(code(await send(b, 0, [{ type: "rename", name: "Two" }]))).toEqual([409, "live_generation_changed"]);
    expect((await send(b, 0, [{ type: "rename", name: "Two" }], { generation: 1 })).json()).toEqual({ seq: 1 });
    expect((await get(b, "/history")).json().checkpoints.map((c: any) => c.seq)).toEqual([0]);
    expect((await get(b, "?after=0")).json()).toMatchObject({ seq: 1, generation: 1 });
  });

  it("removes only with the expected revision, generation and sequence", async () => {
    await open();
    await send(a, 0, [{ type: "rename", name: "One" }]);
    const snap = (await get(a, "/snapshot")).json();
    expect((await get(a, "/removed")).json()).toEqual({ removed: false });
    for (const wrong of [{ expectedSeq: 0 }, { expectedGeneration: 1 }, { baseRevision: revision }]) {
      const reply = await post(a, "/remove", { baseRevision: snap.baseRevision, expectedGeneration: 0, expectedSeq: 1, ...wrong });
      expect(code(reply)).toEqual([409, "removal_changed"]);
    }
    const body = { baseRevision: snap.baseRevision, expectedGeneration: 0, expectedSeq: 1 };
    expect(code(await post(b, "/remove", body)).at(0)).toBe(200);
    expect((await post(a, "/remove", body)).json()).toEqual({ removed: true, complete: true });
    expect((await get(a, "/removed")).json()).toEqual({ removed: true });
    expect(code(await get(b, "/snapshot"))).toEqual([410, "canvas_removed"]);
    expect(code(await send(a, 1, [{ type: "rename", name: "Gone" }]))).toEqual([410, "canvas_removed"]);
    expect(code(await api(s.url, "GET", `/canvases/${id}/manifest`, { bearer: a }))).toEqual([410, "canvas_removed"]);
    expect((await api(s.url, "GET", "/canvases", { bearer: a })).json().canvases).toEqual([]);
    const stranger = await signIn(s, "x@b.c");
    expect((await get(stranger, "/removed")).json()).toEqual({ removed: false });
    expect((await api(s.url, "GET", `/canvases/${randomUUID()}/live/removed`, { bearer: a })).json()).toEqual({ removed: false });
  });

  it("opens a canvas only within the account's live limit, and only at its revision", async () => {
    await control(s.url, "POST", "canvases", { email: "a@b.c", live: "paused" });
    await control(s.url, "POST", "accounts/update", { email: "a@b.c", liveCanvasLimit: 1 });
    expect(code(await post(a, "/open", { baseRevision: revision }))).toEqual([409, "live_canvas_limit"]);
    await control(s.url, "POST", "accounts/update", { email: "a@b.c", liveCanvasLimit: 2 });
    expect(code(await post(a, "/open", { baseRevision: "AAAAAAAAAAAAAAAAAAAAAA" }))).toEqual([412, "revision_mismatch"]);
    await open();
    expect((await api(s.url, "GET", "/quota", { bearer: a })).json()).toMatchObject({ liveCanvasLimit: 2, liveCanvasCount: 2 });
    // Opening again (another device) answers the current state.
    expect((await post(b, "/open", { baseRevision: "stale" })).json()).toMatchObject({ seq: 0, live: true });
  });

  it.each([
    ["?after=01", "GET", ""],
    ["?after=1&x=2", "GET", ""],
    ["", "GET", ""],
    ["/mode?gen=0", "GET", ""],
    ["/ops", "POST", "{"],
    ["/ops", "POST", JSON.stringify({ assets: [], baseSeq: -1, mutationId: randomUUID(), ops: [] })],
    ["/ops", "POST", JSON.stringify({ assets: [], baseSeq: 0, mutationId: "x", ops: [] })],
    ["/enable", "POST", JSON.stringify({ baseRevision: "r" })],
  ])("answers %s (%s) with 400", async (suffix, method, body) => {
    await open();
    const reply = await api(s.url, method, live(suffix), { bearer: a, ...(method === "POST" ? { body } : {}) });
    expect(code(reply)).toEqual([400, "invalid_request"]);
  });
});

// The JSON text with "@@" replaced by a byte that begins no UTF-8 character.
function withBadByte(text: string): Buffer {
  const [before, after] = text.split("@@");
  return Buffer.concat([Buffer.from(before!, "utf8"), Buffer.from([0xff]), Buffer.from(after!, "utf8")]);
}

function postBytes(path: string, body: Buffer, signedIn = true, extra: [string, string][] = []) {
  const headers: [string, string][] = [...NATIVE_HEADERS, ["Content-Type", "application/json"], ...extra];
  if (signedIn) headers.push(["Authorization", `Bearer ${a}`]);
  return request(`${s.url}/api/cloud/v1${path}`, { method: "POST", headers, body });
}

// A commit on the current revision whose canvas is named `name`.
function commitBody(name: string): string {
  const manifest = { syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId: id, project: project(id, name, [item("i1")]), assets: [] };
  return JSON.stringify({ baseRevision: revision, manifest, mutationId: randomUUID() });
}

const ops = (name: string) => `{"assets":[],"baseSeq":0,"mutationId":"${randomUUID()}","ops":[{"type":"rename","name":"${name}"}]}`;

// Every text that a route reads from a body, query or form is valid UTF-8: raw bytes that are no
// UTF-8 and escapes that spell a lone surrogate are refused, and nothing changes.
describe("texts in UTF-8 on every route", () => {
  it.each<[string, () => string, string, boolean?]>([
    ["a live change's canvas name", () => `/canvases/${id}/live/ops`, ops("Board @@")],
    ["a live open's revision", () => `/canvases/${id}/live/open`, '{"baseRevision":"r@@"}'],
    ["a live enable's revision", () => `/canvases/${id}/live/enable`, '{"baseRevision":"r@@","expectedGeneration":0}'],
    ["a live removal's revision", () => `/canvases/${id}/live/remove`, '{"baseRevision":"r@@","expectedGeneration":0,"expectedSeq":0}'],
    ["a key of a live disable", () => `/canvases/${id}/live/disable`, '{"@@":1}'],
    ["a commit's canvas name", () => `/canvases/${id}/commits`, "commit"],
    ["a sharing member's address", () => `/canvases/${id}/sharing`, '{"visibility":"restricted","version":1,"members":[{"email":"b@@@b.c","role":"editor"}]}'],
    ["a key of an upload reservation", () => "/assets/uploads", `{"bytes":3,"mutationId":"${randomUUID()}","@@":1}`],
    ["a key of the welcome completion", () => "/account/welcome/complete", '{"@@":1}'],
    ["a sign-in address", () => "/auth/native/otp/request", '{"email":"a@@@b.c"}', false],
    ["a password", () => "/auth/native/password/login", `{"deviceId":"${randomUUID()}","email":"a@b.c","password":"@@"}`, false],
  ])("refuses an invalid byte in %s with 400 invalid_request", async (_name, path, text, signedIn = true) => {
    const commits = text === "commit";
    const body = withBadByte(commits ? commitBody("Board @@") : text);
    const reply = await postBytes(path(), body, signedIn, commits ? [["If-Match", `"${revision}"`]] : []);
    expect([reply.status, reply.json().code]).toEqual([400, "invalid_request"]);
  });

  it("refuses a lone surrogate spelled as an escape, and keeps the live canvas as it was", async () => {
    await open();
    for (const name of ["\\ud800", "Board \\udc00", "\\udbff\\u0041"]) {
      const reply = await postBytes(`/canvases/${id}/live/ops`, Buffer.from(ops(name)));
      expect([name, reply.status, reply.json().code]).toEqual([name, 400, "invalid_request"]);
    }
    const bad = await postBytes(`/canvases/${id}/live/ops`, withBadByte(ops("Board @@")));
    expect(bad.status).toBe(400);
    expect((await get(a, "?after=0")).json()).toEqual({ seq: 0, generation: 0, changes: [] });
    // A surrogate pair is one character, and an escaped one is as good as a raw one.
    const pair = await postBytes(`/canvases/${id}/live/ops`, Buffer.from(ops("\\ud83d\\ude00 \u{1F600}")));
    expect(pair.json()).toEqual({ seq: 1 });
  });

  it("refuses a sign-in page address whose escapes are no UTF-8", async () => {
    const reply = await request(`${s.url}/auth?desktop=x&email=a%FF%40b.c`);
    expect(reply.status).toBe(400);
    const form = await request(`${s.url}/auth/approve`, {
      method: "POST",
      headers: [["Content-Type", "application/x-www-form-urlencoded"]],
      body: withBadByte("desktop=x&email=a@@@b.c"),
    });
    expect(form.status).toBe(400);
  });

  it("refuses feedback with an invalid byte as it refuses any body that is no JSON object", async () => {
    const reply = await postBytes("/native/feedback", withBadByte('{"message":"@@"}'), false);
    expect([reply.status, reply.json().code]).toEqual([422, "feedback_invalid"]);
  });
});
