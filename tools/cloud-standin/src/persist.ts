// The state folder: accounts, sessions and the cloud data kept across restarts.
//
//   DIR/state.json        everything but asset bytes (sessions by the SHA-256 of their credential)
//   DIR/blobs/<sha256>    the bytes of one part, named by their digest, written once
//
// Every file is written to a temporary name, flushed and renamed into place, and the folder is
// flushed after it, so a crash mid-write leaves the previous state. Reading is strict: a file that
// does not parse or breaks a rule stops the start with its path; nothing is reset silently.
import { closeSync, existsSync, fsyncSync, mkdirSync, openSync, readFileSync, readdirSync, renameSync, rmSync, writeSync } from "node:fs";
import { join } from "node:path";

import type { Asset, Binding, CloudCanvas, Mutation, StoredPart, Upload } from "./cloud_state.ts";
import { PART_BYTES, partCount } from "./cloud_state.ts";
import { isCanonicalUuid, sha256Bytes } from "./ids.ts";
import type { Account, Session, State } from "./state.ts";

const FORMAT = "kelpdawn-cloud-standin-state";
const VERSION = 1;

export class StateFolderError extends Error {}

type Json = Record<string, unknown>;

function writeAtomic(dir: string, name: string, data: Buffer | string): void {
  const target = join(dir, name);
  const temp = join(dir, `.${name}.${process.pid}.tmp`);
  const fd = openSync(temp, "w", 0o600);
  try {
    const bytes = typeof data === "string" ? Buffer.from(data, "utf8") : data;
    let at = 0;
    while (at < bytes.length) at += writeSync(fd, bytes, at, bytes.length - at);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(temp, target);
}

function syncDir(dir: string): void {
  const fd = openSync(dir, "r");
  try {
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
}

const partMeta = (p: StoredPart) => ({ partNumber: p.partNumber, bytes: p.bytes, sha256: p.sha256 });

export class StateFolder {
  private readonly blobs: string;
  private readonly written = new Set<string>();

  constructor(readonly dir: string) {
    this.blobs = join(dir, "blobs");
    mkdirSync(this.blobs, { recursive: true, mode: 0o700 });
  }

  get stateFile(): string {
    return join(this.dir, "state.json");
  }

  save(state: State): void {
    const cloud = state.cloud;
    let newBlobs = false;
    const keep = (part: StoredPart) => {
      if (this.written.has(part.sha256)) return;
      if (!existsSync(join(this.blobs, part.sha256))) {
        writeAtomic(this.blobs, part.sha256, part.data);
        newBlobs = true;
      }
      this.written.add(part.sha256);
    };
    for (const asset of cloud.assets.values()) asset.parts.forEach(keep);
    for (const upload of cloud.uploads.values()) upload.parts.forEach(keep);
    if (newBlobs) syncDir(this.blobs);
    const doc = {
      format: FORMAT,
      version: VERSION,
      accounts: [...state.accounts.values()],
      sessions: [...state.sessions.values()].map(({ credential: _c, ...rest }) => rest),
      canvases: [...cloud.canvases.values()],
      assets: [...cloud.assets.values()].map((a) => ({ ...a, parts: a.parts.map(partMeta) })),
      uploads: [...cloud.uploads.values()].map((u) => ({ ...u, parts: [...u.parts.values()].map(partMeta) })),
      mutations: [...cloud.mutations.values()],
    };
    writeAtomic(this.dir, "state.json", JSON.stringify(doc));
    syncDir(this.dir);
  }

  // Reads the folder into `state` (which must be empty); false when there is no state yet.
  load(state: State): boolean {
    const file = this.stateFile;
    this.removeTemporaries();
    if (!existsSync(file)) return false;
    let doc: unknown;
    try {
      doc = JSON.parse(readFileSync(file, "utf8"));
    } catch (err) {
      throw new StateFolderError(`damaged state file ${file}: ${err instanceof Error ? err.message : String(err)}`);
    }
    const fail = (what: string): never => {
      throw new StateFolderError(`damaged state file ${file}: ${what}`);
    };
    try {
      this.read(state, doc, fail);
    } catch (err) {
      state.accounts.clear();
      state.sessions.clear();
      state.cloud.clear();
      throw err;
    }
    return true;
  }

  private removeTemporaries(): void {
    for (const dir of [this.dir, this.blobs]) {
      for (const name of readdirSync(dir)) if (name.startsWith(".") && name.endsWith(".tmp")) rmSync(join(dir, name), { force: true });
    }
  }

  private readBlob(meta: Json, expected: number, fail: (what: string) => never, cache: Map<string, Buffer>): StoredPart {
    const { partNumber, bytes, sha256 } = meta;
    if (!isCount(partNumber) || !isCount(bytes) || bytes !== expected || typeof sha256 !== "string" || !/^[0-9a-f]{64}$/.test(sha256)) {
      fail(`part ${JSON.stringify(meta)}`);
    }
    let data = cache.get(sha256 as string);
    if (data === undefined) {
      const path = join(this.blobs, sha256 as string);
      try {
        data = readFileSync(path);
      } catch {
        throw new StateFolderError(`missing part file ${path}`);
      }
      if (data.length !== bytes || sha256Bytes(data) !== sha256) throw new StateFolderError(`damaged part file ${path}`);
      cache.set(sha256 as string, data);
      this.written.add(sha256 as string);
    }
    return { partNumber: partNumber as number, bytes: bytes as number, sha256: sha256 as string, data };
  }

  private read(state: State, doc: unknown, fail: (what: string) => never): void {
    if (!isObj(doc) || doc.format !== FORMAT || doc.version !== VERSION) fail("not a state file of this version");
    const d = doc as Json;
    for (const key of ["accounts", "sessions", "canvases", "assets", "uploads", "mutations"]) {
      if (!Array.isArray(d[key])) fail(`${key} is not a list`);
    }
    const cache = new Map<string, Buffer>();
    const accountIds = new Set<string>();
    for (const a of d.accounts as Json[]) {
      const ok =
        isObj(a) && isStr(a.accountId) && isStr(a.email) && (a.passwordHash === null || isStr(a.passwordHash)) &&
        isCount(a.quotaBytes) && isCount(a.historyDays) && (a.liveCanvasLimit === null || isCount(a.liveCanvasLimit)) &&
        isObj(a.profile) && isStr(a.profile.name) && isStr(a.profile.jobTitle) &&
        (a.welcomeCanvasId === null || isUuid(a.welcomeCanvasId));
      if (!ok || state.accounts.has(a.email as string)) fail(`account ${JSON.stringify(isObj(a) ? a.email : a)}`);
      state.accounts.set(a.email as string, a as unknown as Account);
      accountIds.add(a.accountId as string);
    }
    for (const s of d.sessions as Json[]) {
      const ok =
        isObj(s) && isStr(s.credentialHash) && /^[0-9a-f]{64}$/.test(s.credentialHash) && isUuid(s.sessionId) &&
        accountIds.has(s.accountId as string) && isStr(s.deviceId) && isCount(s.expiresAt) && (s.revokedCode === null || isStr(s.revokedCode));
      if (!ok) fail(`session ${JSON.stringify(isObj(s) ? s.sessionId : s)}`);
      state.sessions.set(s.credentialHash as string, { ...(s as unknown as Session), credential: null });
    }
    for (const a of d.assets as Json[]) {
      if (!isObj(a) || !isUuid(a.assetId) || !accountIds.has(a.ownerId as string) || !isCount(a.bytes) || a.bytes < 1 || !isCount(a.createdAt) || !Array.isArray(a.parts)) {
        fail(`asset ${JSON.stringify(isObj(a) ? a.assetId : a)}`);
      }
      const bytes = a.bytes as number;
      const metas = a.parts as Json[];
      if (metas.length !== partCount(bytes)) fail(`asset ${a.assetId as string}: part count`);
      const parts = metas.map((m, i) => {
        if (!isObj(m) || m.partNumber !== i + 1) fail(`asset ${a.assetId as string}: part ${i + 1}`);
        return this.readBlob(m, Math.min(PART_BYTES, bytes - i * PART_BYTES), fail, cache);
      });
      state.cloud.assets.set(a.assetId as string, { ...(a as unknown as Asset), parts });
    }
    for (const u of d.uploads as Json[]) {
      const ok =
        isObj(u) && isUuid(u.uploadId) && isUuid(u.assetId) && accountIds.has(u.ownerId as string) && isUuid(u.mutationId) &&
        isCount(u.bytes) && u.bytes >= 1 && ["open", "completing", "complete", "aborted"].includes(u.state as string) &&
        isCount(u.expiresAt) && isCount(u.createdAt) && Array.isArray(u.parts);
      if (!ok) fail(`upload ${JSON.stringify(isObj(u) ? u.uploadId : u)}`);
      const bytes = u.bytes as number;
      const parts = new Map<number, StoredPart>();
      for (const m of u.parts as Json[]) {
        if (!isObj(m) || !isCount(m.partNumber) || m.partNumber < 1 || m.partNumber > partCount(bytes) || parts.has(m.partNumber)) {
          fail(`upload ${u.uploadId as string}: part`);
        }
        const n = m.partNumber as number;
        parts.set(n, this.readBlob(m, Math.min(PART_BYTES, bytes - (n - 1) * PART_BYTES), fail, cache));
      }
      state.cloud.uploads.set(u.uploadId as string, { ...(u as unknown as Upload), parts });
    }
    for (const c of d.canvases as Json[]) {
      const ok =
        isObj(c) && isUuid(c.canvasId) && accountIds.has(c.ownerId as string) && isStr(c.revision) && isCount(c.createdAt) &&
        isCount(c.updatedAt) && typeof c.removed === "boolean" && isObj(c.project) && isBindings(c.assets) && isBindings(c.known) &&
        ["off", "on", "paused"].includes(c.live as string) && isCount(c.generation) && isCount(c.seq) &&
        Array.isArray(c.changes) && Array.isArray(c.checkpoints) && isObj(c.sharing) && isObj(c.collaborators) &&
        (c.changes as unknown[]).every((ch) => isObj(ch) && isCount(ch.seq) && isUuid(ch.mutationId) && Array.isArray(ch.ops) && isBindings(ch.assets)) &&
        (c.checkpoints as unknown[]).every((p) => isObj(p) && isCount(p.seq) && isCount(p.createdAt) && isObj(p.project) && isBindings(p.assets));
      if (!ok || state.cloud.canvases.has(c.canvasId as string)) fail(`canvas ${JSON.stringify(isObj(c) ? c.canvasId : c)}`);
      const sh = c.sharing as Json;
      const sharingOk =
        ["private", "restricted", "link"].includes(sh.visibility as string) && isCount(sh.version) && (sh.token === null || isStr(sh.token)) &&
        Array.isArray(sh.members) && (sh.members as unknown[]).every((m) => isObj(m) && isStr(m.email) && (m.role === "viewer" || m.role === "editor"));
      if (!sharingOk) fail(`canvas ${c.canvasId as string}: sharing`);
      state.cloud.canvases.set(c.canvasId as string, c as unknown as CloudCanvas);
    }
    for (const m of d.mutations as Json[]) {
      const ok = isObj(m) && isUuid(m.mutationId) && accountIds.has(m.accountId as string) && isUuid(m.canvasId) && isStr(m.revision) && isStr(m.bodyHash) && isCount(m.createdAt);
      if (!ok) fail(`mutation ${JSON.stringify(isObj(m) ? m.mutationId : m)}`);
      state.cloud.mutations.set(m.mutationId as string, m as unknown as Mutation);
    }
    // Part files no record names (left by a crash before the state was written) go.
    for (const name of readdirSync(this.blobs)) {
      if (/^[0-9a-f]{64}$/.test(name) && !cache.has(name)) rmSync(join(this.blobs, name), { force: true });
    }
  }
}

function isObj(v: unknown): v is Json {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function isStr(v: unknown): v is string {
  return typeof v === "string";
}

function isCount(v: unknown): v is number {
  return typeof v === "number" && Number.isSafeInteger(v) && v >= 0;
}

function isUuid(v: unknown): v is string {
  return typeof v === "string" && isCanonicalUuid(v);
}

function isBindings(v: unknown): v is Binding[] {
  return Array.isArray(v) && v.every((b) => isObj(b) && isStr(b.localAssetId) && isUuid(b.assetId) && isCount(b.bytes));
}
