import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

import { afterAll, describe, expect, it } from "vitest";

import { createStandin } from "../src/standin.ts";
import { generateTlsMaterial } from "../src/tls.ts";
import { api, control, request } from "./client.ts";

const dirs: string[] = [];
function tempDir(): string {
  const dir = mkdtempSync(join(tmpdir(), "standin-test-"));
  dirs.push(dir);
  return dir;
}
afterAll(() => {
  for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
});

describe("HTTPS", () => {
  it("is trusted with the generated CA and refused without it or with another CA", async () => {
    const material = generateTlsMaterial(tempDir());
    const other = generateTlsMaterial(tempDir(), "Some other CA");
    const s = await createStandin({ tls: { key: material.key, cert: material.cert } });
    try {
      expect(s.url).toMatch(/^https:\/\/127\.0\.0\.1:\d+$/);
      const ca = readFileSync(material.caFile);
      const reply = await request(`${s.url}/__standin/health`, { ca });
      expect(reply.json()).toEqual({ ok: true });
      await expect(request(`${s.url}/__standin/health`)).rejects.toThrow();
      await expect(request(`${s.url}/__standin/health`, { ca: readFileSync(other.caFile) })).rejects.toThrow();
    } finally {
      await s.close();
    }
  });
});

describe("command line", () => {
  function waitFor<T>(probe: () => T | null, ms: number): Promise<T> {
    return new Promise((resolve, reject) => {
      const started = Date.now();
      const tick = () => {
        const value = probe();
        if (value !== null) return resolve(value);
        if (Date.now() - started > ms) return reject(new Error("timed out"));
        setTimeout(tick, 25);
      };
      tick();
    });
  }

  it("writes its port, seeds accounts, and ends when its standard input closes", async () => {
    const dir = tempDir();
    const portFile = join(dir, "port");
    const child = spawn(
      process.execPath,
      ["--import", "tsx", "src/main.ts", "--port-file", portFile, "--account", "a@b.c:pw", "--exit-on-stdin-close", "--max-lifetime", "60"],
      { cwd: join(import.meta.dirname, ".."), stdio: ["pipe", "pipe", "inherit"] },
    );
    const exited = new Promise<number | null>((resolve) => child.on("exit", (code) => resolve(code)));
    try {
      const port = await waitFor(() => (existsSync(portFile) ? Number(readFileSync(portFile, "utf8")) : null), 15_000);
      const accounts = await control(`http://127.0.0.1:${port}`, "GET", "accounts");
      expect(accounts.map((a: any) => [a.email, a.hasPassword, a.password, a.passwordHash])).toEqual([["a@b.c", true, undefined, undefined]]);
      const login = await api(`http://127.0.0.1:${port}`, "POST", "/auth/native/password/login", {
        body: JSON.stringify({ deviceId: "3f1c1a9e-1111-4a4a-8b8b-123456789abc", email: "a@b.c", password: "pw" }),
      });
      expect(login.status).toBe(200);
      await control(`http://127.0.0.1:${port}`, "POST", "reset");
      expect((await control(`http://127.0.0.1:${port}`, "GET", "accounts")).length).toBe(1);
      child.stdin!.end();
      expect(await exited).toBe(0);
    } finally {
      child.kill("SIGKILL");
    }
  }, 30_000);
});
