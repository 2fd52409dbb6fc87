import { randomUUID } from "node:crypto";

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { isOpaque } from "../src/ids.ts";
import { createStandin, type Standin } from "../src/standin.ts";
import { api, control } from "./client.ts";
import { item, signIn } from "./cloud_helpers.ts";

let s: Standin;
let owner: string;
let guest: string;
let canvasId: string;

beforeAll(async () => {
  s = await createStandin();
});
afterAll(async () => {
  await s.close();
});
beforeEach(async () => {
  await control(s.url, "POST", "reset");
  owner = await signIn(s, "owner@b.c");
  guest = await signIn(s, "guest@b.c");
  await control(s.url, "POST", "accounts/update", { email: "owner@b.c", profile: { name: "Olivia" } });
  canvasId = (await control(s.url, "POST", "canvases", { email: "owner@b.c", name: "Moodboard", live: "on" })).canvasId;
});

const share = (who: string, body: Record<string, unknown>) =>
  api(s.url, "POST", `/canvases/${canvasId}/sharing`, { bearer: who, body: JSON.stringify({ members: [], rotate: false, ...body }) });

async function liveOp(who: string) {
  const snap = (await api(s.url, "GET", `/canvases/${canvasId}/live/snapshot`, { bearer: who })).json();
  return api(s.url, "POST", `/canvases/${canvasId}/live/ops`, {
    bearer: who,
    body: JSON.stringify({ assets: [], baseSeq: snap.seq, mutationId: randomUUID(), ops: [{ type: "add", item: item(randomUUID()) }] }),
  });
}

describe("sharing", () => {
  it("is the owner's: versions, registered members, a token from the first sharing on, rotation", async () => {
    const initial = await api(s.url, "GET", `/canvases/${canvasId}/sharing`, { bearer: owner });
    expect(initial.json()).toEqual({ canvasId, visibility: "private", version: 1, members: [] });
    for (const reply of [await api(s.url, "GET", `/canvases/${canvasId}/sharing`, { bearer: guest }), await share(guest, { visibility: "link", version: 1 })]) {
      expect(reply.status).toBe(404);
    }
    const unknown = await share(owner, { visibility: "restricted", version: 1, members: [{ email: "nobody@b.c", role: "viewer" }] });
    expect([unknown.status, unknown.json().code]).toEqual([422, "share_account_unavailable"]);

    const restricted = (await share(owner, { visibility: "restricted", version: 1, members: [{ email: "guest@b.c", role: "viewer" }] })).json();
    expect(restricted).toMatchObject({ visibility: "restricted", version: 2, members: [{ email: "guest@b.c", role: "viewer" }] });
    expect(isOpaque(restricted.token)).toBe(true);
    const stale = await share(owner, { visibility: "link", version: 1 });
    expect([stale.status, stale.json().code]).toEqual([409, "share_changed"]);

    // A viewer reads but cannot edit, and may not manage the sharing.
    expect((await api(s.url, "GET", `/canvases/${canvasId}/manifest`, { bearer: guest })).status).toBe(200);
    expect((await api(s.url, "GET", `/canvases/${canvasId}/sharing`, { bearer: guest })).status).toBe(403);
    expect((await liveOp(guest)).status).toBe(403);

    const same = (await share(owner, { visibility: "link", version: 2 })).json();
    expect(same.token).toBe(restricted.token);
    const rotated = (await share(owner, { visibility: "link", version: 3, rotate: true })).json();
    expect(rotated.token).not.toBe(restricted.token);
    expect(rotated.version).toBe(4);

    // "link" lets any signed-in account read; back to private, the guest is out.
    const third = await signIn(s, "third@b.c");
    expect((await api(s.url, "GET", `/canvases/${canvasId}/manifest`, { bearer: third })).status).toBe(200);
    await share(owner, { visibility: "private", version: 4 });
    expect((await api(s.url, "GET", `/canvases/${canvasId}/manifest`, { bearer: third })).status).toBe(404);
  });

  it("lists an editor's collaboration from its first live change until it leaves", async () => {
    const token = (await share(owner, { visibility: "restricted", version: 1, members: [{ email: "guest@b.c", role: "editor" }] })).json().token;
    expect((await api(s.url, "GET", "/collaborations", { bearer: guest })).json()).toEqual({ canvases: [] });
    expect((await liveOp(guest)).status).toBe(200);
    const listed = (await api(s.url, "GET", "/collaborations", { bearer: guest })).json().canvases;
    expect(listed).toEqual([{ token, canvasId, name: "Moodboard", ownerName: "Olivia", updatedAt: expect.any(Number), firstEditedAt: expect.any(Number) }]);
    expect((await api(s.url, "GET", "/collaborations", { bearer: owner })).json().canvases).toEqual([]);

    expect((await api(s.url, "POST", `/shared/${token}/leave`, { bearer: owner, body: "{}" })).status).toBe(403);
    expect((await api(s.url, "POST", `/shared/${"A".repeat(43)}/leave`, { bearer: guest, body: "{}" })).status).toBe(404);
    const left = await api(s.url, "POST", `/shared/${token}/leave`, { bearer: guest, body: "{}" });
    expect(left.status).toBe(200);
    expect((await api(s.url, "GET", "/collaborations", { bearer: guest })).json().canvases).toEqual([]);
    expect((await api(s.url, "GET", `/canvases/${canvasId}/manifest`, { bearer: guest })).status).toBe(404);
    expect((await api(s.url, "GET", `/canvases/${canvasId}/sharing`, { bearer: owner })).json()).toMatchObject({ members: [], version: 3 });
  });

  it.each([
    ["an unknown visibility", { visibility: "public", version: 1 }],
    ["a version that is no number", { visibility: "link", version: "1" }],
    ["a member listed twice", { visibility: "restricted", version: 1, members: [{ email: "guest@b.c", role: "viewer" }, { email: "guest@b.c", role: "editor" }] }],
    ["an unknown role", { visibility: "restricted", version: 1, members: [{ email: "guest@b.c", role: "owner" }] }],
  ])("refuses %s with 400 and changes nothing", async (_name, body) => {
    expect((await share(owner, body)).status).toBe(400);
    expect((await api(s.url, "GET", `/canvases/${canvasId}/sharing`, { bearer: owner })).json().version).toBe(1);
  });
});

describe("profile and quota", () => {
  it("names the welcome canvas until its completion is reported", async () => {
    const welcome = randomUUID();
    await control(s.url, "POST", "accounts/update", { email: "guest@b.c", profile: { name: "Gus", jobTitle: "Designer" }, welcomeCanvasId: welcome });
    expect((await api(s.url, "GET", "/account/profile", { bearer: guest })).json()).toEqual({ profile: { name: "Gus", jobTitle: "Designer" }, welcomeCanvasId: welcome });
    const done = await api(s.url, "POST", "/account/welcome/complete", { bearer: guest });
    expect(done.json()).toEqual({ profile: { name: "Gus", jobTitle: "Designer" } });
    expect((await api(s.url, "GET", "/account/profile", { bearer: guest })).json()).toEqual({ profile: { name: "Gus", jobTitle: "Designer" } });
    expect((await api(s.url, "GET", "/account/profile?x=1", { bearer: guest })).status).toBe(400);
  });

  it("counts live and paused canvases against the live limit set for the account", async () => {
    await control(s.url, "POST", "canvases", { email: "owner@b.c", live: "paused" });
    await control(s.url, "POST", "canvases", { email: "owner@b.c" });
    await control(s.url, "POST", "accounts/update", { email: "owner@b.c", liveCanvasLimit: 3 });
    expect((await api(s.url, "GET", "/quota", { bearer: owner })).json()).toEqual({
      usedBytes: 0,
      reservedBytes: 0,
      quotaBytes: 10 * 1024 ** 3,
      historyDays: 30,
      liveCanvasLimit: 3,
      liveCanvasCount: 2,
      accountEmail: "owner@b.c",
    });
    expect((await api(s.url, "GET", "/quota", { bearer: guest })).json()).toMatchObject({ liveCanvasLimit: null, liveCanvasCount: 0 });
  });
});
