import { randomUUID } from "node:crypto";

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { isCanonicalUuid } from "../src/ids.ts";
import { createStandin, type Standin } from "../src/standin.ts";
import { api, control } from "./client.ts";
import { commit, imageItem, item, project, signIn, upload } from "./cloud_helpers.ts";

let s: Standin;
let deviceA: string;
let deviceB: string;

beforeAll(async () => {
  s = await createStandin();
});
afterAll(async () => {
  await s.close();
});
beforeEach(async () => {
  await control(s.url, "POST", "reset");
  deviceA = await signIn(s, "a@b.c");
  deviceB = await signIn(s, "a@b.c");
});

const REVISION = /^[A-Za-z0-9_-]{22}$/;

describe("two devices of one account", () => {
  it("share commits: list, manifest with its entity tag, a stale base, the mutation lookup", async () => {
    const id = randomUUID();
    const mutationId = randomUUID();
    const first = await commit(s, deviceA, id, null, project(id, "Plan", [item("i1")]), { mutationId });
    expect(first.status).toBe(200);
    const r1 = first.json().revision;
    expect(r1).toMatch(REVISION);

    const list = await api(s.url, "GET", "/canvases?limit=100", { bearer: deviceB });
    expect(list.json()).toEqual({
      canvases: [{ canvasId: id, revision: r1, name: "Plan", updatedAt: expect.any(Number), live: false, livePaused: false, generation: 0, seq: 0, slotOccupied: false }],
      nextCursor: null,
    });
    const got = await api(s.url, "GET", `/canvases/${id}/manifest`, { bearer: deviceB });
    expect(got.headers.etag).toBe(`"${r1}"`);
    expect(got.json()).toEqual({ syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId: id, project: project(id, "Plan", [item("i1")]), assets: [] });

    const second = await commit(s, deviceA, id, r1, project(id, "Plan 2"));
    const r2 = second.json().revision;
    expect([second.status, r2 === r1]).toEqual([200, false]);
    const stale = await commit(s, deviceB, id, r1, project(id, "Plan B"));
    expect([stale.status, stale.json().code]).toEqual([412, "revision_mismatch"]);
    expect(isCanonicalUuid(stale.json().requestId)).toBe(true);
    expect(stale.headers["x-request-id"]).toBe(stale.json().requestId);

    const lookup = await api(s.url, "GET", `/mutations/${mutationId}`, { bearer: deviceB });
    expect(lookup.json()).toEqual({ mutationId, operation: "commit_manifest", canvasId: id, resultId: r1 });
    expect((await api(s.url, "GET", `/mutations/${randomUUID()}`, { bearer: deviceB })).status).toBe(404);
    const other = await signIn(s, "other@b.c");
    expect((await api(s.url, "GET", `/mutations/${mutationId}`, { bearer: other })).status).toBe(404);
    expect((await api(s.url, "GET", `/canvases/${id}/manifest`, { bearer: other })).status).toBe(404);
  });

  it("answers a repeated commit with its first revision and refuses the id with other content", async () => {
    const id = randomUUID();
    const mutationId = randomUUID();
    const first = await commit(s, deviceA, id, null, project(id), { mutationId });
    const again = await commit(s, deviceB, id, null, project(id), { mutationId });
    expect([again.status, again.json().revision]).toEqual([200, first.json().revision]);
    const reused = await commit(s, deviceB, id, null, project(id, "Other"), { mutationId });
    expect([reused.status, reused.json().code]).toEqual([409, "mutation_reused"]);
    expect((await api(s.url, "GET", `/canvases/${id}/manifest`, { bearer: deviceA })).json().project.name).toBe("Board");
  });

  it("keeps a commit whose reply was lost, and the lookup finds it", async () => {
    const id = randomUUID();
    const mutationId = randomUUID();
    await control(s.url, "POST", "faults", { method: "POST", path: `/canvases/${id}/commits`, mutate: { drop: true } });
    await expect(commit(s, deviceA, id, null, project(id), { mutationId })).rejects.toThrow();
    const lookup = await api(s.url, "GET", `/mutations/${mutationId}`, { bearer: deviceA });
    expect(lookup.status).toBe(200);
    const list = await api(s.url, "GET", "/canvases", { bearer: deviceA });
    expect(list.json().canvases[0].revision).toBe(lookup.json().resultId);
  });

  it.each([
    ["no precondition", (id: string) => api(s.url, "POST", `/canvases/${id}/commits`, { bearer: deviceA, body: JSON.stringify({ manifest: {}, mutationId: randomUUID() }) }), 428, "precondition_required"],
    ["an invalid project", (id: string) => commit(s, deviceA, id, null, { ...project(id), name: " " }), 422, "invalid_manifest"],
    ["a project of another id", (id: string) => commit(s, deviceA, id, null, project(randomUUID())), 422, "invalid_manifest"],
    ["an unbound image", (id: string) => commit(s, deviceA, id, null, project(id, "B", [imageItem("i", `${randomUUID()}.png`)])), 422, "invalid_bindings"],
    ["a mutation id that is no UUID", (id: string) => commit(s, deviceA, id, null, project(id), { mutationId: "m1" }), 400, "invalid_request"],
    ["a body that is no JSON", (id: string) => api(s.url, "POST", `/canvases/${id}/commits`, { bearer: deviceA, body: "{", headers: [["If-None-Match", "*"]] }), 400, "invalid_request"],
    ["a base on a canvas never made", (id: string) => commit(s, deviceA, id, "AAAAAAAAAAAAAAAAAAAAAA", project(id)), 404, "not_found"],
  ])("refuses a commit with %s and stores nothing", async (_name, send, status, code) => {
    const id = randomUUID();
    const reply = await send(id);
    expect([reply.status, reply.json().code]).toEqual([status, code]);
    expect((await api(s.url, "GET", "/canvases", { bearer: deviceA })).json().canvases).toEqual([]);
  });

  it("refuses to create over an existing canvas, and to commit to a live one", async () => {
    const id = randomUUID();
    const r1 = (await commit(s, deviceA, id, null, project(id))).json().revision;
    expect((await commit(s, deviceB, id, null, project(id))).status).toBe(412);
    await api(s.url, "POST", `/canvases/${id}/live/open`, { bearer: deviceA, body: JSON.stringify({ baseRevision: r1 }) });
    const live = await commit(s, deviceA, id, r1, project(id, "X"));
    expect([live.status, live.json().code]).toEqual([412, "canvas_live"]);
  });

  it("binds uploaded assets in the order the items name them", async () => {
    const id = randomUUID();
    const a = await upload(s, deviceA, Buffer.from("first"));
    const b = await upload(s, deviceB, Buffer.from("second"));
    const bindings = [a, b].map(({ localAssetId, assetId, bytes }) => ({ localAssetId, assetId, bytes }));
    const proj = project(id, "Media", [imageItem("x", b.localAssetId), imageItem("y", a.localAssetId), imageItem("z", b.localAssetId)]);
    expect((await commit(s, deviceA, id, null, proj, { assets: bindings })).status).toBe(200);
    const got = (await api(s.url, "GET", `/canvases/${id}/manifest`, { bearer: deviceB })).json();
    expect(got.assets).toEqual([bindings[1], bindings[0]]);
    const wrongSize = await commit(s, deviceA, randomUUID(), null, project(randomUUID()), { assets: [{ ...bindings[0], bytes: 99 }] });
    expect(wrongSize.status).toBe(422);
  });
});

describe("canvas list", () => {
  it("pages over 250 canvases in ascending id order, 100 at a time, without the removed or others'", async () => {
    const ids = Array.from({ length: 250 }, () => randomUUID()).sort();
    for (const id of ids) await control(s.url, "POST", "canvases", { email: "a@b.c", canvasId: id, name: `C ${id.slice(0, 4)}` });
    await control(s.url, "POST", "canvases", { email: "other@b.c" });
    const gone = await control(s.url, "POST", "canvases", { email: "a@b.c", live: "on" });
    const snap = (await api(s.url, "GET", `/canvases/${gone.canvasId}/live/snapshot`, { bearer: deviceA })).json();
    await api(s.url, "POST", `/canvases/${gone.canvasId}/live/remove`, {
      bearer: deviceA,
      body: JSON.stringify({ baseRevision: snap.baseRevision, expectedGeneration: 0, expectedSeq: 0 }),
    });

    const seen: string[] = [];
    const sizes: number[] = [];
    let cursor: string | null = null;
    do {
      const page: any = (await api(s.url, "GET", `/canvases?limit=100${cursor === null ? "" : `&cursor=${cursor}`}`, { bearer: deviceA })).json();
      sizes.push(page.canvases.length);
      seen.push(...page.canvases.map((c: any) => c.canvasId));
      cursor = page.nextCursor;
    } while (cursor !== null);
    expect(sizes).toEqual([100, 100, 50]);
    expect(seen).toEqual(ids);
    expect((await api(s.url, "GET", `/canvases?cursor=${ids[248]}&limit=1`, { bearer: deviceA })).json()).toEqual({
      canvases: [expect.objectContaining({ canvasId: ids[249] })],
      nextCursor: null,
    });
  });

  it.each(["limit=0", "limit=101", "limit=+5", "limit=1&limit=2", "after=1", `cursor=${"A".repeat(36)}`, "limit=", "limit=1&"])(
    "refuses the query %s with 400",
    async (query) => {
      const reply = await api(s.url, "GET", `/canvases?${query}`, { bearer: deviceA });
      expect([reply.status, reply.json().code]).toEqual([400, "invalid_request"]);
    },
  );
});
