import { randomUUID } from "node:crypto";

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { createStandin, type Standin } from "../src/standin.ts";
import { api, control } from "./client.ts";
import { PART, commit, getRange, imageItem, patterned, project, putPart, sha256, signIn, upload } from "./cloud_helpers.ts";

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
  bearer = await signIn(s, "a@b.c");
});

function reserve(bytes: number, mutationId = randomUUID(), who = bearer) {
  return api(s.url, "POST", "/assets/uploads", { bearer: who, body: JSON.stringify({ bytes, mutationId }) });
}

const quota = async (who = bearer) => (await api(s.url, "GET", "/quota", { bearer: who })).json();

// Two full parts and a last one of 3 bytes.
const DATA = patterned(2 * PART + 3, 7);
const partOf = (n: number) => DATA.subarray((n - 1) * PART, n * PART);

describe("upload sessions", () => {
  it("reserve once per mutation id, list received parts, refuse wrong bytes unstored, complete only when whole", async () => {
    const mutationId = randomUUID();
    const first = await reserve(DATA.length, mutationId);
    expect(first.status).toBe(201);
    const session = first.json();
    expect(session).toMatchObject({ state: "open", bytes: DATA.length, partBytes: PART, partCount: 3, parts: [] });
    expect(session.expiresAt).toBeGreaterThan(Date.now() / 1000 + 86_000);
    const again = await reserve(DATA.length, mutationId);
    expect([again.status, again.json().uploadId, again.json().assetId]).toEqual([200, session.uploadId, session.assetId]);
    expect((await reserve(5, mutationId)).status).toBe(409);
    expect(await quota()).toMatchObject({ usedBytes: 0, reservedBytes: DATA.length });

    const id = session.uploadId;
    const wrongDigest = await putPart(s, bearer, id, 1, partOf(1), sha256(partOf(2)));
    expect([wrongDigest.status, wrongDigest.json().code]).toEqual([422, "digest_mismatch"]);
    const wrongSize = await putPart(s, bearer, id, 3, partOf(2));
    expect([wrongSize.status, wrongSize.json().code]).toEqual([422, "part_size_mismatch"]);
    expect((await putPart(s, bearer, id, 4, partOf(3))).status).toBe(400);
    expect((await putPart(s, bearer, id, 1, partOf(1), sha256(partOf(1)).toUpperCase())).status).toBe(400);
    expect((await api(s.url, "GET", `/assets/uploads/${id}`, { bearer })).json().parts).toEqual([]);

    const receipt = await putPart(s, bearer, id, 3, partOf(3));
    expect(receipt.json()).toEqual({ partNumber: 3, bytes: 3, sha256: sha256(partOf(3)) });
    await putPart(s, bearer, id, 1, partOf(1));
    expect((await api(s.url, "GET", `/assets/uploads/${id}`, { bearer })).json().parts).toEqual([
      { bytes: PART, partNumber: 1, sha256: sha256(partOf(1)) },
      { bytes: 3, partNumber: 3, sha256: sha256(partOf(3)) },
    ]);
    const early = await api(s.url, "POST", `/assets/uploads/${id}/complete`, { bearer, body: "{}" });
    expect([early.status, early.json().code]).toEqual([409, "upload_incomplete"]);
    expect((await api(s.url, "GET", `/assets/${session.assetId}`, { bearer })).status).toBe(404);

    await putPart(s, bearer, id, 2, partOf(2));
    const done = await api(s.url, "POST", `/assets/uploads/${id}/complete`, { bearer, body: "{}" });
    expect(done.json()).toEqual({ uploadId: id, assetId: session.assetId, bytes: DATA.length, state: "complete" });
    expect((await api(s.url, "POST", `/assets/uploads/${id}/complete`, { bearer, body: "{}" })).status).toBe(200);
    expect((await putPart(s, bearer, id, 1, partOf(1))).json().code).toBe("upload_complete");
    expect(await quota()).toMatchObject({ usedBytes: DATA.length, reservedBytes: 0, quotaBytes: 10 * 1024 ** 3, historyDays: 30 });

    const desc = await api(s.url, "GET", `/assets/${session.assetId}`, { bearer });
    expect(desc.json()).toEqual({
      assetId: session.assetId,
      bytes: DATA.length,
      partBytes: PART,
      partCount: 3,
      parts: [1, 2, 3].map((n) => ({ bytes: partOf(n).length, partNumber: n, sha256: sha256(partOf(n)) })),
    });
  });

  it("serves first, middle and last ranges as 206 with their Content-Range, and refuses other ranges", async () => {
    const { assetId } = await upload(s, bearer, DATA);
    for (const [first, last] of [[0, PART - 1], [PART, 2 * PART - 1], [2 * PART, 2 * PART + 2], [PART - 2, PART + 1]]) {
      const reply = await getRange(s, bearer, assetId, `bytes=${first}-${last}`);
      expect(reply.status).toBe(206);
      expect(reply.headers["content-range"]).toBe(`bytes ${first}-${last}/${DATA.length}`);
      expect(reply.headers["content-length"]).toBe(String(last! - first! + 1));
      expect(reply.body.equals(DATA.subarray(first, last! + 1))).toBe(true);
    }
    expect((await getRange(s, bearer, assetId, "bytes=-2")).body.equals(DATA.subarray(-2))).toBe(true);
    expect((await getRange(s, bearer, assetId)).status).toBe(400);
    expect((await getRange(s, bearer, assetId, "bytes=0-1,4-5")).status).toBe(416);
    const beyond = await getRange(s, bearer, assetId, `bytes=${DATA.length}-`);
    expect([beyond.status, beyond.headers["content-range"]]).toEqual([416, `bytes */${DATA.length}`]);
    expect((await getRange(s, bearer, assetId, "items=0-1")).status).toBe(400);
    const stranger = await signIn(s, "x@b.c");
    expect((await getRange(s, stranger, assetId, "bytes=0-1")).status).toBe(404);
    expect((await api(s.url, "GET", `/assets/${assetId}`, { bearer: stranger })).status).toBe(404);
  });

  it("lets an account read another's asset through a canvas shared with it", async () => {
    const owner = await signIn(s, "owner@b.c");
    const asset = await upload(s, owner, Buffer.from("shared bytes"));
    const id = randomUUID();
    const { uploadId: _u, ...binding } = asset;
    const rev = (await commit(s, owner, id, null, project(id, "S", [imageItem("i", asset.localAssetId)]), { assets: [binding] })).json().revision;
    expect(rev).toBeDefined();
    expect((await getRange(s, bearer, asset.assetId, "bytes=0-5")).status).toBe(404);
    await api(s.url, "POST", `/canvases/${id}/sharing`, { bearer: owner, body: JSON.stringify({ visibility: "link", version: 1, members: [], rotate: false }) });
    expect((await getRange(s, bearer, asset.assetId, "bytes=0-5")).text).toBe("shared");
  });

  it("keeps the stored asset intact when a range reply is mutated or a 503 is injected", async () => {
    const { assetId } = await upload(s, bearer, DATA);
    await control(s.url, "POST", "faults", { path: `/assets/${assetId}/download`, skip: 1, mutate: { flip: [0, -1] } });
    await control(s.url, "POST", "faults", { path: `/assets/${assetId}/download`, skip: 1, status: 503, code: "unavailable" });
    const first = await getRange(s, bearer, assetId, `bytes=0-${PART - 1}`);
    const second = await getRange(s, bearer, assetId, `bytes=${PART}-${2 * PART - 1}`);
    const third = await getRange(s, bearer, assetId, `bytes=${2 * PART}-${2 * PART + 2}`);
    expect(first.body.equals(partOf(1))).toBe(true);
    expect(second.status).toBe(206);
    expect(sha256(second.body)).not.toBe(sha256(partOf(2)));
    expect(second.body.subarray(1, -1).equals(partOf(2).subarray(1, -1))).toBe(true);
    expect([third.status, third.json().code]).toEqual([503, "unavailable"]);
    const again = await getRange(s, bearer, assetId, `bytes=${PART}-${2 * PART - 1}`);
    expect(again.body.equals(partOf(2))).toBe(true);
    const desc = (await api(s.url, "GET", `/assets/${assetId}`, { bearer })).json();
    expect(desc.parts[1].sha256).toBe(sha256(partOf(2)));
  });

  it("follows the states a test sets: expired, aborted, completing", async () => {
    const make = async () => {
      const session = (await reserve(3)).json();
      await putPart(s, bearer, session.uploadId, 1, Buffer.from("abc"));
      return session.uploadId as string;
    };
    const expired = await make();
    await control(s.url, "POST", "uploads/state", { uploadId: expired, state: "expired" });
    expect((await api(s.url, "GET", `/assets/uploads/${expired}`, { bearer })).json().code).toBe("upload_expired");
    expect((await api(s.url, "POST", `/assets/uploads/${expired}/complete`, { bearer, body: "{}" })).status).toBe(410);
    expect((await quota()).reservedBytes).toBe(0);

    const aborted = await make();
    await control(s.url, "POST", "uploads/state", { uploadId: aborted, state: "aborted" });
    expect((await api(s.url, "GET", `/assets/uploads/${aborted}`, { bearer })).json().state).toBe("aborted");
    expect((await api(s.url, "POST", `/assets/uploads/${aborted}/complete`, { bearer, body: "{}" })).json().code).toBe("upload_aborted");

    const completing = await make();
    await control(s.url, "POST", "uploads/state", { uploadId: completing, state: "completing" });
    expect((await api(s.url, "GET", `/assets/uploads/${completing}`, { bearer })).json().state).toBe("completing");
    expect((await api(s.url, "POST", `/assets/uploads/${completing}/complete`, { bearer, body: "{}" })).json().code).toBe("upload_busy");
  });

  it("refuses a reservation beyond the quota and of a size out of range", async () => {
    await control(s.url, "POST", "accounts/update", { email: "a@b.c", quotaBytes: 10 });
    await upload(s, bearer, Buffer.from("123456"));
    const over = await reserve(5);
    expect([over.status, over.json().code]).toEqual([403, "quota_exceeded"]);
    expect((await reserve(4)).status).toBe(201);
    expect(await quota()).toMatchObject({ usedBytes: 6, reservedBytes: 4, quotaBytes: 10 });
    expect((await reserve(0)).status).toBe(422);
    expect((await reserve(536_870_913)).status).toBe(422);
    expect((await api(s.url, "POST", "/assets/uploads", { bearer, body: JSON.stringify({ bytes: 1 }) })).status).toBe(400);
  });
});
