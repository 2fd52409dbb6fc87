// Every text that a route reads from a body, query or form is valid UTF-8: raw bytes that are no
// UTF-8 and escapes that spell a lone surrogate are refused, and nothing changes.
import { randomUUID } from "node:crypto";

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { createStandin, type Standin } from "../src/standin.ts";
import { control, request, NATIVE_HEADERS } from "./client.ts";
import { commit, item, project, signIn } from "./cloud_helpers.ts";

let s: Standin;
let a: string;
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
  id = randomUUID();
  revision = (await commit(s, a, id, null, project(id, "Board", [item("i1")]))).json().revision;
});

// The JSON text with "@@" replaced by a byte that begins no UTF-8 character.
function withBadByte(text: string): Buffer {
  const [before, after] = text.split("@@");
  return Buffer.concat([Buffer.from(before!, "utf8"), Buffer.from([0xff]), Buffer.from(after!, "utf8")]);
}

function post(path: string, body: Buffer, signedIn = true, extra: [string, string][] = []) {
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

describe("texts in UTF-8", () => {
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
    const reply = await post(path(), body, signedIn, commits ? [["If-Match", `"${revision}"`]] : []);
    expect([reply.status, reply.json().code]).toEqual([400, "invalid_request"]);
  });

  it("refuses a lone surrogate spelled as an escape, and keeps the live canvas as it was", async () => {
    const opened = await post(`/canvases/${id}/live/open`, Buffer.from(JSON.stringify({ baseRevision: revision })));
    expect(opened.status).toBe(200);
    for (const name of ["\\ud800", "Board \\udc00", "\\udbff\\u0041"]) {
      const reply = await post(`/canvases/${id}/live/ops`, Buffer.from(ops(name)));
      expect([name, reply.status, reply.json().code]).toEqual([name, 400, "invalid_request"]);
    }
    const bad = await post(`/canvases/${id}/live/ops`, withBadByte(ops("Board @@")));
    expect(bad.status).toBe(400);
    const changes = await request(`${s.url}/api/cloud/v1/canvases/${id}/live?after=0`, {
      headers: [...NATIVE_HEADERS, ["Authorization", `Bearer ${a}`]],
    });
    expect(changes.json()).toEqual({ seq: 0, generation: 0, changes: [] });
    // A surrogate pair is one character, and an escaped one is as good as a raw one.
    const pair = await post(`/canvases/${id}/live/ops`, Buffer.from(ops("\\ud83d\\ude00 \u{1F600}")));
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
    const reply = await post("/native/feedback", withBadByte('{"message":"@@"}'), false);
    expect([reply.status, reply.json().code]).toEqual([422, "feedback_invalid"]);
  });
});
