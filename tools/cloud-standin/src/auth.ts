// Sign-in, session and feedback routes, and the browser sign-in page.
import type { IncomingMessage, ServerResponse } from "node:http";

import { checkPassword, isCanonicalUuid, randomHex, sha256Hex, uuid } from "./ids.ts";
import { bearer, header, headerCount, isValidUtf8, parseJsonBody, sendError, sendJson, sendText } from "./http_util.ts";
import { SIGN_IN_BODIES } from "./routes.ts";
import type { Account, BrowserLogin, Session, State } from "./state.ts";

export interface Exchange {
  state: State;
  req: IncomingMessage;
  res: ServerResponse;
  method: string;
  // Path after the API base, without query.
  path: string;
  query: string | null;
  body: Buffer;
}

const FEEDBACK_LIMIT = 8192;

function loginReply(session: Session): Record<string, unknown> {
  return {
    credential: session.credential,
    accountId: session.accountId,
    sessionId: session.sessionId,
    expiresAt: session.expiresAt,
  };
}

// Parses a sign-in body: a JSON object with exactly the expected keys, in this order, all texts.
function signInBody(x: Exchange, keys: readonly string[]): Record<string, string> | null {
  const fail = (detail: string) => {
    sendError(x.res, 400, "invalid_request", detail);
    return null;
  };
  if (x.method !== "POST") return fail("method must be POST");
  if (headerCount(x.req, "content-type") !== 1 || header(x.req, "content-type") !== "application/json") {
    return fail("Content-Type must be application/json");
  }
  if (headerCount(x.req, "authorization") !== 0) return fail("sign-in requests carry no credential");
  const value = parseJsonBody(x.body);
  if (value === undefined) return fail("body is not JSON in UTF-8");
  if (value === null || typeof value !== "object" || Array.isArray(value)) return fail("body is not an object");
  const record = value as Record<string, unknown>;
  const got = Object.keys(record);
  if (got.length !== keys.length || got.some((k, i) => k !== keys[i])) {
    return fail(`body keys must be ${keys.join(", ")} in this order`);
  }
  for (const k of keys) if (typeof record[k] !== "string") return fail(`${k} must be a string`);
  // The desktop program writes compact JSON; white space is a fault. (Escapes are left alone: two
  // writers may choose different ones for the same text.)
  const text = x.body.toString("utf8");
  const compact = JSON.stringify(Object.fromEntries(keys.map((k) => [k, record[k]])));
  if (!text.includes("\\") && compact !== text) return fail("body is not compact JSON");
  return record as Record<string, string>;
}

// Checks the bearer credential of a session route; answers 401 itself when it does not hold.
export function liveSession(x: Exchange): Session | null {
  const credential = bearer(x.req);
  if (credential === null) {
    sendError(x.res, 401, "unauthorized");
    return null;
  }
  const session = x.state.sessionByCredential(credential);
  if (session === undefined) {
    sendError(x.res, 401, "session_invalid");
    return null;
  }
  if (session.revokedCode !== null) {
    sendError(x.res, 401, session.revokedCode);
    return null;
  }
  if (session.expiresAt <= x.state.now()) {
    sendError(x.res, 401, "session_expired");
    return null;
  }
  return session;
}

function accountForSignIn(state: State, email: string): Account | null {
  const known = state.accounts.get(email);
  if (known !== undefined) return known;
  if (!state.config.autoSignup) return null;
  return state.addAccount(email, null);
}

function otpRequest(x: Exchange): void {
  const body = signInBody(x, SIGN_IN_BODIES["/auth/native/otp/request"]!);
  if (body === null) return;
  if (!body.email!.includes("@")) return sendError(x.res, 422, "invalid_email");
  const entry = x.state.newOtp(body.email!);
  if (x.state.config.announceCodes) {
    process.stderr.write(`cloud-standin: one-time code for ${entry.email}: ${entry.code}\n`);
  }
  sendJson(x.res, 202, { challenge: entry.challenge, expiresAt: entry.expiresAt });
}

function otpVerify(x: Exchange): void {
  const body = signInBody(x, SIGN_IN_BODIES["/auth/native/otp/verify"]!);
  if (body === null) return;
  if (!isCanonicalUuid(body.deviceId!)) return sendError(x.res, 400, "invalid_request", "deviceId");
  const entry = x.state.otp.get(body.challenge!);
  if (entry === undefined || entry.used || entry.expiresAt <= x.state.now()) {
    return sendError(x.res, 401, "otp_expired");
  }
  if (body.token !== entry.code) {
    entry.failures += 1;
    if (entry.failures >= 5) entry.used = true;
    return sendError(x.res, 401, "otp_invalid");
  }
  const account = accountForSignIn(x.state, entry.email);
  if (account === null) return sendError(x.res, 401, "account_not_found");
  entry.used = true;
  sendJson(x.res, 200, loginReply(x.state.newSession(account.accountId, body.deviceId!)));
}

function passwordLogin(x: Exchange): void {
  const body = signInBody(x, SIGN_IN_BODIES["/auth/native/password/login"]!);
  if (body === null) return;
  if (!isCanonicalUuid(body.deviceId!)) return sendError(x.res, 400, "invalid_request", "deviceId");
  let account = x.state.accounts.get(body.email!);
  if (account === undefined && x.state.config.autoSignup) {
    account = x.state.addAccount(body.email!, body.password!);
  } else if (account !== undefined && account.passwordHash === null && x.state.config.autoSignup) {
    // An account made by a code or browser sign-in takes the first password it is given.
    account = x.state.addAccount(body.email!, body.password!);
  }
  if (account === undefined || account.passwordHash === null || !checkPassword(body.password!, account.passwordHash)) {
    return sendError(x.res, 401, "invalid_credentials");
  }
  sendJson(x.res, 200, loginReply(x.state.newSession(account.accountId, body.deviceId!)));
}

const CALLBACK_FORM = /^http:\/\/127\.0\.0\.1:[0-9]{1,5}\/callback\/[0-9a-f]{64}$/;

function browserStart(x: Exchange): void {
  const body = signInBody(x, SIGN_IN_BODIES["/auth/native/browser/start"]!);
  if (body === null) return;
  if (!CALLBACK_FORM.test(body.callback!)) return sendError(x.res, 400, "invalid_request", "callback");
  if (!/^[0-9a-f]{64}$/.test(body.challenge!)) return sendError(x.res, 400, "invalid_request", "challenge");
  if (!isCanonicalUuid(body.deviceId!)) return sendError(x.res, 400, "invalid_request", "deviceId");
  const login: BrowserLogin = {
    id: uuid(),
    callback: body.callback!,
    challenge: body.challenge!,
    deviceId: body.deviceId!,
    expiresAt: x.state.now() + x.state.config.browserTtlSeconds,
    code: null,
    email: null,
    used: false,
  };
  x.state.browser.set(login.id, login);
  sendJson(x.res, 201, { id: login.id, expiresAt: login.expiresAt });
}

function browserExchange(x: Exchange): void {
  const body = signInBody(x, SIGN_IN_BODIES["/auth/native/browser/exchange"]!);
  if (body === null) return;
  const login = x.state.browser.get(body.id!);
  if (
    login === undefined ||
    login.used ||
    login.code === null ||
    login.expiresAt <= x.state.now() ||
    login.code !== body.code
  ) {
    return sendError(x.res, 401, "login_expired");
  }
  if (sha256Hex(body.verifier!) !== login.challenge) return sendError(x.res, 401, "verifier_mismatch");
  login.used = true;
  const account = accountForSignIn(x.state, login.email!);
  if (account === null) return sendError(x.res, 401, "account_not_found");
  sendJson(x.res, 200, loginReply(x.state.newSession(account.accountId, login.deviceId)));
}

function me(x: Exchange): void {
  if (x.method !== "GET") return sendError(x.res, 405, "method_not_allowed");
  if (x.body.length !== 0) return sendError(x.res, 400, "invalid_request", "no body expected");
  const session = liveSession(x);
  if (session === null) return;
  sendJson(x.res, 200, { accountId: session.accountId, expiresAt: session.expiresAt });
}

function logout(x: Exchange): void {
  if (x.method !== "POST") return sendError(x.res, 405, "method_not_allowed");
  if (x.body.length !== 0) return sendError(x.res, 400, "invalid_request", "no body expected");
  const session = liveSession(x);
  if (session === null) return;
  x.state.sessions.delete(session.credentialHash);
  x.state.changed();
  sendJson(x.res, 200, { ok: true });
}

function feedback(x: Exchange): void {
  if (x.method !== "POST") return sendError(x.res, 405, "method_not_allowed");
  if (header(x.req, "content-type") !== "application/json") {
    return sendError(x.res, 400, "invalid_request", "Content-Type must be application/json");
  }
  let accountId: string | null = null;
  if (headerCount(x.req, "authorization") > 0) {
    const session = liveSession(x);
    if (session === null) return;
    accountId = session.accountId;
  }
  if (x.body.length > FEEDBACK_LIMIT) return sendError(x.res, 413, "feedback_too_large");
  // Refused as any other body that is no JSON object (the program reads 413 and 422 as its own fault).
  const value = parseJsonBody(x.body);
  if (value === null || value === undefined || typeof value !== "object" || Array.isArray(value)) {
    return sendError(x.res, 422, "feedback_invalid");
  }
  x.state.feedback.push({ at: x.state.now(), accountId, body: value });
  sendJson(x.res, 201, { id: uuid() });
}

// The built-in answers of the sign-in, session and feedback routes; false when the path is none.
export function serveAuthRoute(x: Exchange): boolean {
  const routes: Record<string, (x: Exchange) => void> = {
    "/auth/native/otp/request": otpRequest,
    "/auth/native/otp/verify": otpVerify,
    "/auth/native/password/login": passwordLogin,
    "/auth/native/browser/start": browserStart,
    "/auth/native/browser/exchange": browserExchange,
    "/auth/native/me": me,
    "/auth/native/logout": logout,
    "/native/feedback": feedback,
  };
  const route = routes[x.path];
  if (route === undefined) return false;
  route(x);
  return true;
}

// Approves a pending browser sign-in for an account: returns where the browser goes next.
export function approveBrowserLogin(state: State, id: string, email: string): string | null {
  const login = state.browser.get(id);
  if (login === undefined || login.used || login.expiresAt <= state.now()) return null;
  if (accountForSignIn(state, email) === null) return null;
  login.code = randomHex(64);
  login.email = email;
  return `${login.callback}?code=${login.code}`;
}

function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

function page(title: string, inner: string): string {
  return `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:system-ui,sans-serif;max-width:28rem;margin:4rem auto;padding:0 1rem}
input,button{font:inherit;padding:.4rem .6rem}button{cursor:pointer}</style></head>
<body><h1>${escapeHtml(title)}</h1>${inner}</body></html>
`;
}

// Query or form parameters whose escapes spell valid UTF-8 (null otherwise: URLSearchParams would
// put replacement characters in their place).
function strictParams(text: string): URLSearchParams | null {
  try {
    for (const part of text.split(/[&=]/)) decodeURIComponent(part.replace(/\+/g, " "));
  } catch {
    return null;
  }
  return new URLSearchParams(text);
}

function invalidPage(res: ServerResponse): true {
  sendText(res, 400, page("Invalid sign-in request", "<p>Start again from KelpDawn.</p>"), "text/html; charset=utf-8");
  return true;
}

// GET /auth?desktop=<id>: a page with one button that approves the sign-in and sends the browser
// to the desktop program's callback. With "auto=1" (or the automatic mode of the configuration)
// the browser is sent on at once.
export function serveSignInPage(state: State, res: ServerResponse, method: string, path: string, query: string | null, body: Buffer): boolean {
  if (path === "/auth" && method === "GET") {
    const params = strictParams(query ?? "");
    if (params === null) return invalidPage(res);
    const id = params.get("desktop") ?? "";
    const email = params.get("email") ?? state.config.defaultEmail;
    const login = state.browser.get(id);
    if (login === undefined || login.used || login.expiresAt <= state.now()) {
      sendText(res, 404, page("Sign-in link expired", "<p>This sign-in link is no longer valid. Start again from KelpDawn.</p>"), "text/html; charset=utf-8");
      return true;
    }
    if (params.get("auto") === "1" || state.config.autoApprove) {
      const location = approveBrowserLogin(state, id, email);
      if (location === null) {
        sendText(res, 403, page("Sign-in refused", "<p>No such account.</p>"), "text/html; charset=utf-8");
      } else {
        sendText(res, 302, "", "text/plain", { Location: location });
      }
      return true;
    }
    const form = `<form method="post" action="/auth/approve">
<input type="hidden" name="desktop" value="${escapeHtml(id)}">
<p><label>Account <input type="email" name="email" value="${escapeHtml(email)}" required></label></p>
<p><button type="submit">Sign in to KelpDawn</button></p></form>`;
    sendText(res, 200, page("Sign in to KelpDawn (stand-in)", form), "text/html; charset=utf-8");
    return true;
  }
  if (path === "/auth/approve" && method === "POST") {
    const params = isValidUtf8(body) ? strictParams(body.toString("utf8")) : null;
    if (params === null) return invalidPage(res);
    const location = approveBrowserLogin(state, params.get("desktop") ?? "", params.get("email") ?? state.config.defaultEmail);
    if (location === null) {
      sendText(res, 404, page("Sign-in link expired", "<p>This sign-in link is no longer valid.</p>"), "text/html; charset=utf-8");
    } else {
      sendText(res, 303, "", "text/plain", { Location: location });
    }
    return true;
  }
  return false;
}
