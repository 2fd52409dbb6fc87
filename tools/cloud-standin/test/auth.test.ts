import { createHash } from "node:crypto";

import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";

import { isCanonicalUuid, isOpaque } from "../src/ids.ts";
import { createStandin, type Standin } from "../src/standin.ts";
import { api, control, request } from "./client.ts";

const DEVICE = "3f1c1a9e-1111-4a4a-8b8b-123456789abc";
let s: Standin;

beforeAll(async () => {
  s = await createStandin();
});
afterAll(async () => {
  await s.close();
});
beforeEach(async () => {
  await control(s.url, "POST", "reset");
});

function password(email: string, pw: string) {
  return api(s.url, "POST", "/auth/native/password/login", { body: JSON.stringify({ deviceId: DEVICE, email, password: pw }) });
}

function expectLoginReply(body: any, now: number) {
  expect(Object.keys(body)).toEqual(["credential", "accountId", "sessionId", "expiresAt"]);
  expect(isOpaque(body.credential)).toBe(true);
  expect(body.accountId).toMatch(/^account_/);
  expect(isCanonicalUuid(body.accountId.slice(8))).toBe(true);
  expect(isCanonicalUuid(body.sessionId)).toBe(true);
  expect(body.expiresAt).toBeGreaterThan(now);
  expect(body.expiresAt).toBeLessThanOrEqual(now + 2_678_400);
}

describe("password sign-in", () => {
  it("creates the account on first sign-in and checks the password afterwards", async () => {
    const now = Math.floor(Date.now() / 1000);
    const first = await password("a@b.c", "pw");
    expect(first.status).toBe(200);
    expectLoginReply(first.json(), now);
    const again = await password("a@b.c", "pw");
    expect(again.json().accountId).toBe(first.json().accountId);
    expect(again.json().credential).not.toBe(first.json().credential);
    const wrong = await password("a@b.c", "nope");
    expect(wrong.status).toBe(401);
    expect(wrong.json().code).toBe("invalid_credentials");
    expect(typeof wrong.json().requestId).toBe("string");
  });

  it("refuses unknown addresses when sign-up is off", async () => {
    await control(s.url, "POST", "config", { autoSignup: false });
    expect((await password("new@b.c", "pw")).status).toBe(401);
    await control(s.url, "POST", "accounts", { email: "new@b.c", password: "pw" });
    expect((await password("new@b.c", "pw")).status).toBe(200);
  });

  it.each([
    ["keys out of byte order", { email: "a@b.c", deviceId: DEVICE, password: "pw" }, undefined],
    ["an extra key", { deviceId: DEVICE, email: "a@b.c", extra: "x", password: "pw" }, undefined],
    ["a missing key", { deviceId: DEVICE, email: "a@b.c" }, undefined],
    ["a number instead of a text", { deviceId: DEVICE, email: "a@b.c", password: 5 }, undefined],
    ["white space", null, '{ "deviceId":"' + DEVICE + '","email":"a@b.c","password":"pw"}'],
    ["a device id in upper case", { deviceId: DEVICE.toUpperCase(), email: "a@b.c", password: "pw" }, undefined],
  ])("answers 400 for a body with %s", async (_name, value, raw) => {
    const reply = await api(s.url, "POST", "/auth/native/password/login", { body: raw ?? JSON.stringify(value) });
    expect(reply.status).toBe(400);
    expect(reply.json().code).toBe("invalid_request");
  });

  it("answers 400 when a sign-in request carries a credential or lacks the client header", async () => {
    const body = JSON.stringify({ deviceId: DEVICE, email: "a@b.c", password: "pw" });
    const withBearer = await api(s.url, "POST", "/auth/native/password/login", { body, bearer: "x".repeat(43) });
    expect(withBearer.status).toBe(400);
    const noClient = await request(`${s.url}/api/cloud/v1/auth/native/password/login`, {
      method: "POST",
      headers: [["Accept", "application/json"], ["Content-Type", "application/json"]],
      body,
    });
    expect(noClient.status).toBe(400);
  });
});

describe("one-time code", () => {
  async function requestCode(email: string) {
    return api(s.url, "POST", "/auth/native/otp/request", { body: JSON.stringify({ email }) });
  }
  function verify(challenge: string, token: string) {
    return api(s.url, "POST", "/auth/native/otp/verify", { body: JSON.stringify({ challenge, deviceId: DEVICE, token }) });
  }

  it("issues a challenge, refuses a wrong code without spending the challenge, accepts the right one once", async () => {
    const now = Math.floor(Date.now() / 1000);
    const reply = await requestCode("a@b.c");
    expect(reply.status).toBe(202);
    const { challenge, expiresAt } = reply.json();
    expect(isOpaque(challenge)).toBe(true);
    expect(expiresAt).toBeGreaterThan(now);
    const [pending] = await control(s.url, "GET", "otp");
    expect(pending.code).toMatch(/^[0-9]{6}$/);
    const wrongCode = pending.code === "000000" ? "111111" : "000000";
    const wrong = await verify(challenge, wrongCode);
    expect([wrong.status, wrong.json().code]).toEqual([401, "otp_invalid"]);
    const good = await verify(challenge, pending.code);
    expect(good.status).toBe(200);
    expectLoginReply(good.json(), now);
    expect((await verify(challenge, pending.code)).json().code).toBe("otp_expired");
  });

  it("uses the fixed code when one is configured", async () => {
    await control(s.url, "POST", "config", { fixedOtpCode: "123456" });
    const { challenge } = (await requestCode("a@b.c")).json();
    expect((await verify(challenge, "123456")).status).toBe(200);
  });
});

describe("browser sign-in", () => {
  const verifier = "ab".repeat(32);
  const challenge = createHash("sha256").update(verifier).digest("hex");
  const callback = `http://127.0.0.1:5555/callback/${"c".repeat(64)}`;

  async function start() {
    const reply = await api(s.url, "POST", "/auth/native/browser/start", { body: JSON.stringify({ callback, challenge, deviceId: DEVICE }) });
    expect(reply.status).toBe(201);
    return reply.json() as { id: string; expiresAt: number };
  }
  function exchange(code: string, id: string, v = verifier) {
    return api(s.url, "POST", "/auth/native/browser/exchange", { body: JSON.stringify({ code, id, verifier: v }) });
  }

  it("starts, shows a page with one button, and signs in through the callback code", async () => {
    const now = Math.floor(Date.now() / 1000);
    const { id, expiresAt } = await start();
    expect(isCanonicalUuid(id)).toBe(true);
    expect(expiresAt - now).toBeLessThanOrEqual(310);
    const pageReply = await request(`${s.url}/auth?desktop=${id}`);
    expect(pageReply.status).toBe(200);
    expect(pageReply.text.match(/<button/g)).toHaveLength(1);
    const approved = await request(`${s.url}/auth/approve`, {
      method: "POST",
      headers: [["Content-Type", "application/x-www-form-urlencoded"]],
      body: `desktop=${id}&email=a%40b.c`,
    });
    expect(approved.status).toBe(303);
    const location = approved.headers.location!;
    expect(location).toMatch(new RegExp(`^${callback}\\?code=[0-9a-f]{64}$`));
    const code = location.split("?code=")[1]!;
    expect((await exchange(code, id, "cd".repeat(32))).json().code).toBe("verifier_mismatch");
    const good = await exchange(code, id);
    expect(good.status).toBe(200);
    expectLoginReply(good.json(), now);
    expect((await exchange(code, id)).status).toBe(401);
  });

  it("sends the browser on at once in automatic mode and refuses unknown sign-ins", async () => {
    const { id } = await start();
    const auto = await request(`${s.url}/auth?desktop=${id}&auto=1`);
    expect(auto.status).toBe(302);
    expect(auto.headers.location).toMatch(/\?code=[0-9a-f]{64}$/);
    expect((await request(`${s.url}/auth?desktop=${"0".repeat(8)}`)).status).toBe(404);
    const badStart = await api(s.url, "POST", "/auth/native/browser/start", {
      body: JSON.stringify({ callback: "http://example.com/callback/x", challenge, deviceId: DEVICE }),
    });
    expect(badStart.status).toBe(400);
  });

  it("refuses an exchange before the page approved it", async () => {
    const { id } = await start();
    expect((await exchange("0".repeat(64), id)).json().code).toBe("login_expired");
  });
});

describe("session routes and feedback", () => {
  async function signIn() {
    return (await password("a@b.c", "pw")).json() as { credential: string; accountId: string; sessionId: string; expiresAt: number };
  }

  it("answers me for a live session and refuses revoked, expired and signed-out ones", async () => {
    const login = await signIn();
    const me = await api(s.url, "GET", "/auth/native/me", { bearer: login.credential });
    expect(me.status).toBe(200);
    expect(me.json()).toEqual({ accountId: login.accountId, expiresAt: login.expiresAt });
    expect((await api(s.url, "GET", "/auth/native/me")).status).toBe(401);

    await control(s.url, "POST", "sessions/update", { sessionId: login.sessionId, expiresAt: 1000 });
    expect((await api(s.url, "GET", "/auth/native/me", { bearer: login.credential })).json().code).toBe("session_expired");

    const second = await signIn();
    await control(s.url, "POST", "sessions/revoke", { sessionId: second.sessionId, code: "session_device_limit" });
    const revoked = await api(s.url, "GET", "/auth/native/me", { bearer: second.credential });
    expect([revoked.status, revoked.json().code]).toEqual([401, "session_device_limit"]);

    const third = await signIn();
    expect((await api(s.url, "POST", "/auth/native/logout", { bearer: third.credential })).status).toBe(200);
    expect((await api(s.url, "GET", "/auth/native/me", { bearer: third.credential })).json().code).toBe("session_invalid");
  });

  it("seeds sessions through the control API", async () => {
    const seeded = await control(s.url, "POST", "sessions", { email: "z@b.c", deviceId: DEVICE, expiresAt: 4_000_000_000 });
    const me = await api(s.url, "GET", "/auth/native/me", { bearer: seeded.credential });
    expect(me.json()).toEqual({ accountId: seeded.accountId, expiresAt: 4_000_000_000 });
  });

  it("stores feedback with or without a session and refuses bad content", async () => {
    const login = await signIn();
    const anonymous = await api(s.url, "POST", "/native/feedback", { body: '{"message":"hi"}' });
    expect(anonymous.status).toBe(201);
    expect((await api(s.url, "POST", "/native/feedback", { body: '{"message":"signed"}', bearer: login.credential })).status).toBe(201);
    expect((await api(s.url, "POST", "/native/feedback", { body: "[1]" })).status).toBe(422);
    const big = JSON.stringify({ message: "x".repeat(8192) });
    expect((await api(s.url, "POST", "/native/feedback", { body: big })).status).toBe(413);
    expect((await api(s.url, "POST", "/native/feedback", { body: "{}", bearer: "A".repeat(43) })).status).toBe(401);
    const stored = await control(s.url, "GET", "feedback");
    expect(stored.map((f: any) => [f.accountId, f.body.message])).toEqual([
      [null, "hi"],
      [login.accountId, "signed"],
    ]);
  });
});
