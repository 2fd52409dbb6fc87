// The stand-in's whole in-memory state: accounts, sessions, pending sign-ins, the cloud data,
// scripted replies, faults and the request log. Accounts, sessions and the cloud data are kept in
// a state folder when one is given (persist.ts); the rest lives in memory only.
import { CloudData } from "./cloud_state.ts";
import { accountId as newAccountId, hashPassword, numericCode, opaqueToken, sha256Hex, uuid } from "./ids.ts";

export interface Profile {
  name: string;
  jobTitle: string;
}

export interface Account {
  accountId: string;
  email: string;
  // "scrypt$salt$hash", or null for an account that has no password yet.
  passwordHash: string | null;
  quotaBytes: number;
  historyDays: number;
  liveCanvasLimit: number | null;
  profile: Profile;
  welcomeCanvasId: string | null;
}

export interface Session {
  // The bearer credential as handed out; only its SHA-256 is kept on disk, so a session read back
  // from the state folder has null here.
  credential: string | null;
  credentialHash: string;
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
  // Matching requests to let pass before this one applies.
  skip?: number;
}

// How a fault alters the reply of whatever answers the request (see installMutation).
export interface ReplyMutation {
  status?: number;
  headers?: Record<string, string | null>;
  // JSON members to set (null removes one).
  json?: Record<string, unknown>;
  // Byte offsets to invert (negative: from the end).
  flip?: number[];
  // Bytes to remove from the end, or to add (spaces) at the end.
  cut?: number;
  extend?: number;
  // The handler runs, then the connection closes without a reply.
  drop?: boolean;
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
  // With `hold`: the request stays held when its client goes away, and is served on release all
  // the same (a commit the server applies after its client stopped waiting).
  serveAfterClose?: boolean;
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
  // The request is served, and its reply altered.
  mutate?: ReplyMutation;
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
  // How long an upload session stays open.
  uploadTtlSeconds: number;
  // How long a live wait (and mode wait) is held before it answers with nothing new.
  liveWaitMs: number;
  // Changes one `?after=` reply carries at most.
  liveChangesPage: number;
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
    uploadTtlSeconds: 86_400,
    liveWaitMs: 20_000,
    liveChangesPage: 50,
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
  sessions = new Map<string, Session>(); // by SHA-256 of the credential
  cloud = new CloudData();
  otp = new Map<string, OtpChallenge>(); // by challenge
  browser = new Map<string, BrowserLogin>(); // by id
  feedback: Feedback[] = [];
  handlers: Handler[] = [];
  faults: Fault[] = [];
  log: LogEntry[] = [];
  held = new Map<number, HeldRequest>();
  // Applied after every reset (the settings and accounts the process was started with).
  startup: ((state: State) => void) | null = null;
  // Called after every change of what is kept (accounts, sessions, cloud data).
  onChange: (() => void) | null = null;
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
    this.cloud.clear();
    this.startup?.(this);
    this.changed();
  }

  // Records that kept state changed (the state folder, when there is one, is written at once).
  changed(): void {
    this.onChange?.();
  }

  addAccount(email: string, password: string | null, id?: string): Account {
    const existing = this.accounts.get(email);
    if (existing) {
      if (password !== null) {
        existing.passwordHash = hashPassword(password);
        this.changed();
      }
      return existing;
    }
    const account: Account = {
      accountId: id ?? newAccountId(),
      email,
      passwordHash: password === null ? null : hashPassword(password),
      quotaBytes: 10 * 1024 ** 3,
      historyDays: 30,
      liveCanvasLimit: null,
      profile: { name: email.slice(0, Math.max(0, email.indexOf("@"))).slice(0, 80), jobTitle: "" },
      welcomeCanvasId: null,
    };
    this.accounts.set(email, account);
    this.changed();
    return account;
  }

  accountById(id: string): Account | undefined {
    for (const account of this.accounts.values()) if (account.accountId === id) return account;
    return undefined;
  }

  newSession(accountId: string, deviceId: string, fields: Partial<Session> = {}): Session {
    const credential = fields.credential ?? opaqueToken();
    const session: Session = {
      credential,
      credentialHash: sha256Hex(credential),
      sessionId: fields.sessionId ?? uuid(),
      accountId,
      deviceId,
      expiresAt: fields.expiresAt ?? this.now() + this.config.sessionTtlSeconds,
      revokedCode: fields.revokedCode ?? null,
    };
    this.sessions.set(session.credentialHash, session);
    this.changed();
    return session;
  }

  sessionByCredential(credential: string): Session | undefined {
    return this.sessions.get(sha256Hex(credential));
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
