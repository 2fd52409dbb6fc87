// The stand-in's whole in-memory state: accounts, sessions, pending sign-ins, scripted replies,
// faults and the request log. Nothing is written to disk.
import { accountId as newAccountId, numericCode, opaqueToken, uuid } from "./ids.ts";

export interface Account {
  accountId: string;
  email: string;
  password: string | null;
}

export interface Session {
  credential: string;
  sessionId: string;
  accountId: string;
  deviceId: string;
  expiresAt: number;
  // Set when the session was ended by the service: the code its requests are refused with.
  revokedCode: string | null;
}

export interface OtpChallenge {
  challenge: string;
  email: string;
  code: string;
  expiresAt: number;
  failures: number;
  used: boolean;
}

export interface BrowserLogin {
  id: string;
  callback: string;
  challenge: string;
  deviceId: string;
  expiresAt: number;
  // Set once the sign-in page approved the sign-in.
  code: string | null;
  email: string | null;
  used: boolean;
}

export interface Feedback {
  at: number;
  accountId: string | null;
  body: unknown;
}

// Which requests a scripted reply or a fault applies to. `path` is compared with the request's
// path without its query, unless it contains "?" (then with path and query); a trailing "*" makes
// it a prefix.
export interface Match {
  method?: string;
  path?: string;
}

export interface Handler extends Match {
  id: number;
  status: number;
  body?: unknown;
  rawBody?: string;
  etag?: string;
  headers?: Record<string, string>;
  // How many requests it answers; absent: every one.
  times?: number;
  // Whether the request must carry a live session's bearer credential (default: the route's own rule).
  requireSession?: boolean;
}

export interface Fault extends Match {
  id: number;
  // How many requests it affects (default 1); `persistent` affects every one.
  times?: number;
  persistent?: boolean;
  delayMs?: number;
  // Keeps the request waiting until it is released through the control API.
  hold?: boolean;
  // What happens then (none: the request is served normally).
  status?: number;
  code?: string;
  body?: unknown;
  drop?: boolean;
  redirect?: { status?: number; location?: string };
  // A JSON body of exactly `bytes` bytes; announced with Content-Length unless `announce` is false.
  sized?: { bytes: number; announce?: boolean; status?: number };
  // A body that is sent as it is (not JSON, or empty) with status 200 unless given.
  malformed?: string;
  // A whole HTTP response written to the socket as it is (latin1 text), then the connection closes.
  raw?: string;
}

export interface LogEntry {
  seq: number;
  at: number;
  method: string;
  url: string;
  path: string;
  query: string | null;
  httpVersion: string;
  headers: [string, string][];
  body: string | null;
  bodyBase64: string | null;
  bodyLength: number;
  status: number | null;
  fault: number | null;
  handler: number | null;
  aborted: boolean;
}

export interface Config {
  // Unknown e-mail addresses create an account on their first sign-in.
  autoSignup: boolean;
  sessionTtlSeconds: number;
  otpTtlSeconds: number;
  browserTtlSeconds: number;
  // Every one-time code is this text instead of a random one.
  fixedOtpCode: string | null;
  // The sign-in page sends the browser on at once, without showing its button.
  autoApprove: boolean;
  // The account the sign-in page signs in by default.
  defaultEmail: string;
  // Fixed Unix time in seconds, or null for the system clock (plus `clockOffsetSeconds`).
  fixedNow: number | null;
  clockOffsetSeconds: number;
  // Print one-time codes on standard error.
  announceCodes: boolean;
}

export function defaultConfig(): Config {
  return {
    autoSignup: true,
    sessionTtlSeconds: 30 * 86_400,
    otpTtlSeconds: 600,
    browserTtlSeconds: 300,
    fixedOtpCode: null,
    autoApprove: false,
    defaultEmail: "a@b.c",
    fixedNow: null,
    clockOffsetSeconds: 0,
    announceCodes: false,
  };
}

export interface HeldRequest {
  id: number;
  seq: number;
  method: string;
  url: string;
  release: () => void;
}

export class State {
  config: Config = defaultConfig();
  accounts = new Map<string, Account>(); // by e-mail
  sessions = new Map<string, Session>(); // by credential
  otp = new Map<string, OtpChallenge>(); // by challenge
  browser = new Map<string, BrowserLogin>(); // by id
  feedback: Feedback[] = [];
  handlers: Handler[] = [];
  faults: Fault[] = [];
  log: LogEntry[] = [];
  held = new Map<number, HeldRequest>();
  // Applied after every reset (the settings and accounts the process was started with).
  startup: ((state: State) => void) | null = null;
  private nextSeq = 1;
  private nextId = 1;

  now(): number {
    if (this.config.fixedNow !== null) return this.config.fixedNow;
    return Math.floor(Date.now() / 1000) + this.config.clockOffsetSeconds;
  }

  newId(): number {
    return this.nextId++;
  }

  newSeq(): number {
    return this.nextSeq++;
  }

  reset(): void {
    for (const held of this.held.values()) held.release();
    this.config = defaultConfig();
    this.accounts.clear();
    this.sessions.clear();
    this.otp.clear();
    this.browser.clear();
    this.feedback = [];
    this.handlers = [];
    this.faults = [];
    this.log = [];
    this.held.clear();
    this.startup?.(this);
  }

  addAccount(email: string, password: string | null, id?: string): Account {
    const existing = this.accounts.get(email);
    if (existing) {
      if (password !== null) existing.password = password;
      return existing;
    }
    const account: Account = { accountId: id ?? newAccountId(), email, password };
    this.accounts.set(email, account);
    return account;
  }

  accountById(id: string): Account | undefined {
    for (const account of this.accounts.values()) if (account.accountId === id) return account;
    return undefined;
  }

  newSession(accountId: string, deviceId: string, fields: Partial<Session> = {}): Session {
    const session: Session = {
      credential: fields.credential ?? opaqueToken(),
      sessionId: fields.sessionId ?? uuid(),
      accountId,
      deviceId,
      expiresAt: fields.expiresAt ?? this.now() + this.config.sessionTtlSeconds,
      revokedCode: fields.revokedCode ?? null,
    };
    this.sessions.set(session.credential, session);
    return session;
  }

  sessionById(sessionId: string): Session | undefined {
    for (const session of this.sessions.values()) if (session.sessionId === sessionId) return session;
    return undefined;
  }

  newOtp(email: string): OtpChallenge {
    const entry: OtpChallenge = {
      challenge: opaqueToken(),
      email,
      code: this.config.fixedOtpCode ?? numericCode(),
      expiresAt: this.now() + this.config.otpTtlSeconds,
      failures: 0,
      used: false,
    };
    this.otp.set(entry.challenge, entry);
    return entry;
  }
}

export function matches(m: Match, method: string, path: string, query: string | null): boolean {
  if (m.method !== undefined && m.method !== method) return false;
  if (m.path === undefined) return true;
  const target = m.path.includes("?") ? (query === null ? path : `${path}?${query}`) : path;
  if (m.path.endsWith("*")) return target.startsWith(m.path.slice(0, -1));
  return target === m.path;
}
