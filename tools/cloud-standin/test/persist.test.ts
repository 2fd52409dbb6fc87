import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, describe, expect, it } from "vitest";

import { StateFolder, StateFolderError } from "../src/persist.ts";
import { createStandin, type Standin } from "../src/standin.ts";
import { State } from "../src/state.ts";
import { api } from "./client.ts";
import { PART, sha256, commit, getRange, imageItem, item, patterned, project, upload } from "./cloud_helpers.ts";

const dirs: string[] = [];
function tempDir(): string {
  const dir = mkdtempSync(join(tmpdir(), "standin-state-"));
  dirs.push(dir);
  return dir;
}
afterAll(() => {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

const DEVICE = "3f1c1a9e-1111-4a4a-8b8b-123456789abc";

async function startOn(dir: string): Promise<Standin> {
  const state = new State();
  const folder = new StateFolder(dir);
  folder.load(state);
  state.onChange = () => folder.save(state);
  return createStandin({ state });
}

function login(s: Standin, password = "pw") {
  return api(s.url, "POST", "/auth/native/password/login", { body: JSON.stringify({ deviceId: DEVICE, email: "a@b.c", password }) });
}

// An account with a session, a live canvas with one change and a medium of two parts, kept in `dir`.
async function fill(dir: string) {
  const s = await startOn(dir);
  const { credential } = (await login(s)).json();
  const data = patterned(PART + 5, 3);
  const asset = await upload(s, credential, data);
  const { uploadId: _u, ...binding } = asset;
  const id = randomUUID();
  const rev = (await commit(s, credential, id, null, project(id, "Kept", [imageItem("m", asset.localAssetId)]), { assets: [binding] })).json().revision;
  await api(s.url, "POST", `/canvases/${id}/live/open`, { bearer: credential, body: JSON.stringify({ baseRevision: rev }) });
  await api(s.url, "POST", `/canvases/${id}/live/ops`, {
    bearer: credential,
    body: JSON.stringify({ assets: [], baseSeq: 0, mutationId: randomUUID(), ops: [{ type: "add", item: item("n") }] }),
  });
  const listed = (await api(s.url, "GET", "/canvases", { bearer: credential })).json().canvases[0];
  await s.close();
  return { credential, data, asset, id, listed };
}

describe("state folder", () => {
  it("keeps accounts, sessions, canvases with their live history and asset bytes across a restart", async () => {
    const dir = tempDir();
    const before = await fill(dir);
    expect(readFileSync(join(dir, "state.json"), "utf8")).not.toContain(before.credential);

    const s = await startOn(dir);
    try {
      expect((await api(s.url, "GET", "/quota", { bearer: before.credential })).json()).toMatchObject({ usedBytes: before.data.length, liveCanvasCount: 1 });
      expect((await api(s.url, "GET", "/canvases", { bearer: before.credential })).json().canvases).toEqual([before.listed]);
      const changes = (await api(s.url, "GET", `/canvases/${before.id}/live?after=0`, { bearer: before.credential })).json();
      expect(changes.changes.map((c: any) => c.seq)).toEqual([1]);
      const range = await getRange(s, before.credential, before.asset.assetId, `bytes=${PART - 1}-${PART + 4}`);
      expect(range.body.equals(before.data.subarray(PART - 1, PART + 5))).toBe(true);
      expect((await login(s)).status).toBe(200);
      expect((await login(s, "wrong")).status).toBe(401);
    } finally {
      await s.close();
    }
  });

  it("refuses a damaged state file or part file with its path and leaves it as it is", async () => {
    const dir = tempDir();
    await fill(dir);
    const stateFile = join(dir, "state.json");
    const good = readFileSync(stateFile);
    const cases: [string, () => void, string][] = [
      ["cut state", () => writeFileSync(stateFile, good.subarray(0, good.length - 10)), stateFile],
      ["broken record", () => writeFileSync(stateFile, good.toString().replace(/"seq":1/, '"seq":-1')), stateFile],
      ["other format", () => writeFileSync(stateFile, JSON.stringify({ format: "x", version: 1 })), stateFile],
    ];
    const blob = readdirSync(join(dir, "blobs"))[0]!;
    const blobPath = join(dir, "blobs", blob);
    const blobBytes = readFileSync(blobPath);
    cases.push(["flipped part", () => writeFileSync(blobPath, Buffer.concat([Buffer.from([blobBytes[0]! ^ 1]), blobBytes.subarray(1)])), blobPath]);
    cases.push(["missing part", () => rmSync(blobPath), blobPath]);
    for (const [name, damage, path] of cases) {
      writeFileSync(stateFile, good);
      writeFileSync(blobPath, blobBytes);
      damage();
      const damaged = existsSync(path) ? sha256(readFileSync(path)) : null;
      const state = new State();
      expect(() => new StateFolder(dir).load(state), name).toThrow(StateFolderError);
      expect(() => new StateFolder(dir).load(new State()), name).toThrow(path);
      expect(state.accounts.size, name).toBe(0);
      expect(existsSync(path) ? sha256(readFileSync(path)) : null, name).toBe(damaged);
    }
  });

  it("ignores what a write cut short left behind", async () => {
    const dir = tempDir();
    const before = await fill(dir);
    writeFileSync(join(dir, `.state.json.999.tmp`), "{ half");
    writeFileSync(join(dir, "blobs", "a".repeat(64)), "orphan");
    const state = new State();
    expect(new StateFolder(dir).load(state)).toBe(true);
    expect(state.cloud.canvases.get(before.id)?.seq).toBe(1);
    expect(readdirSync(dir).filter((n) => n.endsWith(".tmp"))).toEqual([]);
    expect(existsSync(join(dir, "blobs", "a".repeat(64)))).toBe(false);
  });

  it("keeps an account signed in and its canvas listed across a restart of the program", async () => {
    const dir = tempDir();
    const run = async (check: (base: string) => Promise<void>) => {
      const portFile = join(dir, `port-${randomUUID()}`);
      const child = spawn(process.execPath, ["--import", "tsx", "src/main.ts", "--port-file", portFile, "--state-dir", join(dir, "state"), "--exit-on-stdin-close", "--max-lifetime", "60"], {
        cwd: join(import.meta.dirname, ".."),
        stdio: ["pipe", "ignore", "inherit"],
      });
      const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
      try {
        const deadline = Date.now() + 15_000;
        while (!existsSync(portFile) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
        await check(`http://127.0.0.1:${Number(readFileSync(portFile, "utf8"))}`);
        child.stdin!.end();
        expect(await exited).toBe(0);
      } finally {
        child.kill("SIGKILL");
      }
    };
    const pw = (base: string) => api(base, "POST", "/auth/native/password/login", { body: JSON.stringify({ deviceId: DEVICE, email: "a@b.c", password: "secret" }) });
    let credential = "";
    let listed: unknown;
    await run(async (base) => {
      credential = (await pw(base)).json().credential;
      const id = randomUUID();
      const body = JSON.stringify({ baseRevision: null, manifest: { syncProtocolVersion: 1, contentSchemaVersion: 3, canvasId: id, project: project(id), assets: [] }, mutationId: randomUUID() });
      expect((await api(base, "POST", `/canvases/${id}/commits`, { bearer: credential, body, headers: [["If-None-Match", "*"]] })).status).toBe(200);
      listed = (await api(base, "GET", "/canvases", { bearer: credential })).json();
    });
    await run(async (base) => {
      expect((await pw(base)).status).toBe(200);
      expect((await api(base, "GET", "/quota", { bearer: credential })).status).toBe(200);
      expect((await api(base, "GET", "/canvases", { bearer: credential })).json()).toEqual(listed);
    });
  }, 40_000);
});
