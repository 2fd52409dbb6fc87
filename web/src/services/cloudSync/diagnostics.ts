// The last 40 sync and cloud-operation failures, kept sanitised in local storage (no account,
// canvas or file content), the plain-text report support gets, and the notice helpers.
import { errorNotice, failureMessage, type Notice } from '../../base/i18n/errorNotice';
import { isFault, isRequestId, isSyncReason, isSyncStage, type FailureDetail, type Fault, type SyncReason, type SyncStage } from './errors';

export const DIAGNOSTICS_KEY = 'kelpdawn-sync-diagnostics:v1';
const MAX_ENTRIES = 40;

export type Outcome = 'retry' | 'blocked' | 'error';

export interface DiagnosticEntry {
  at: string;
  outcome: Outcome;
  reason?: SyncReason;
  stage?: SyncStage;
  fault?: Fault;
  status?: number;
  code?: string;
  requestId?: string;
  attempt?: number;
  online?: boolean;
  op?: string;
  note?: string;
}

const AT = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,3})?Z$/;
const CODE = /^[a-z0-9_]{1,64}$/;
const OP = /^[a-z_]{1,32}$/;
const NOTE = /^[A-Za-z][A-Za-z _.,'-]{2,79}$/;
const NATIVE_CODE = /^cloud_[a-z0-9_]{1,58}$/;

function isOutcome(value: unknown): value is Outcome {
  return value === 'retry' || value === 'blocked' || value === 'error';
}

function isIntegerIn(value: unknown, low: number, high: number): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high;
}

/** The entry with only the members that pass their rules, in key order; undefined without a valid `at` and `outcome`. */
export function sanitizeEntry(value: unknown): DiagnosticEntry | undefined {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const v = value as Record<string, unknown>;
  if (typeof v.at !== 'string' || !AT.test(v.at) || !isOutcome(v.outcome)) return undefined;
  const entry: DiagnosticEntry = { at: v.at, outcome: v.outcome };
  if (isSyncReason(v.reason)) entry.reason = v.reason;
  if (isSyncStage(v.stage)) entry.stage = v.stage;
  if (isFault(v.fault)) entry.fault = v.fault;
  if (isIntegerIn(v.status, 100, 599)) entry.status = v.status;
  if (typeof v.code === 'string' && CODE.test(v.code)) entry.code = v.code;
  if (isRequestId(v.requestId)) entry.requestId = v.requestId;
  if (isIntegerIn(v.attempt, 0, 9999)) entry.attempt = v.attempt;
  if (typeof v.online === 'boolean') entry.online = v.online;
  if (typeof v.op === 'string' && OP.test(v.op)) entry.op = v.op;
  if (typeof v.note === 'string' && NOTE.test(v.note)) entry.note = v.note;
  return entry;
}

/** Where the diagnostics live and what they read of the page; tests give their own. */
export interface DiagnosticsEnvironment {
  storage(): Pick<Storage, 'getItem' | 'setItem'> | undefined;
  online(): boolean | undefined;
  now(): number;
}

export const pageDiagnosticsEnvironment: DiagnosticsEnvironment = {
  storage: () => {
    try {
      return globalThis.localStorage;
    } catch {
      return undefined;
    }
  },
  online: () => (typeof navigator === 'undefined' ? undefined : navigator.onLine),
  now: () => Date.now(),
};

let environment: DiagnosticsEnvironment = pageDiagnosticsEnvironment;

/** Replaces where diagnostics are kept (tests); undefined restores the page's. */
export function setDiagnosticsEnvironment(next: DiagnosticsEnvironment | undefined): void {
  environment = next ?? pageDiagnosticsEnvironment;
}

function storedArray(): unknown[] {
  try {
    const text = environment.storage()?.getItem(DIAGNOSTICS_KEY);
    if (typeof text !== 'string') return [];
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

/** The stored entries, each sanitised, invalid ones dropped, the last 40 kept. */
export function readDiagnostics(): DiagnosticEntry[] {
  const entries: DiagnosticEntry[] = [];
  for (const value of storedArray()) {
    const entry = sanitizeEntry(value);
    if (entry) entries.push(entry);
  }
  return entries.slice(-MAX_ENTRIES);
}

/** Stores one failure (time and online flag filled in); invalid entries and storage failures are ignored. */
export function recordDiagnostic(entry: Partial<Record<keyof DiagnosticEntry, unknown>>): void {
  try {
    const online = environment.online();
    const candidate: Record<string, unknown> = { at: new Date(environment.now()).toISOString(), ...entry };
    if (online !== undefined) candidate.online = online;
    const sanitized = sanitizeEntry(candidate);
    if (!sanitized) return;
    const entries = [...readDiagnostics().slice(-MAX_ENTRIES), sanitized].slice(-MAX_ENTRIES);
    environment.storage()?.setItem(DIAGNOSTICS_KEY, JSON.stringify(entries));
  } catch {
    // storage that is missing or full never disturbs the interface
  }
}

/** The code a native failure text is: "cloud_" and its name. */
export function nativeCode(error: unknown): string | undefined {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : undefined;
  return text !== undefined && NATIVE_CODE.test(text) ? text : undefined;
}

/** The failure's text when it is a plain English message a note may keep. */
export function noteText(error: unknown): string | undefined {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : undefined;
  return text !== undefined && NOTE.test(text) ? text : undefined;
}

/** What the sync engine reports of a failure. */
export interface SyncReport {
  outcome: Outcome;
  reason?: SyncReason;
  detail: FailureDetail;
  attempt: number;
  error: unknown;
}

/** The sync engine's failure report as an entry. */
export function recordSyncReport(report: SyncReport): void {
  const { detail } = report;
  recordDiagnostic({
    outcome: report.outcome,
    reason: report.reason,
    stage: detail.stage,
    fault: detail.fault,
    status: detail.status,
    code: detail.code ?? nativeCode(report.error),
    requestId: detail.requestId,
    attempt: report.attempt,
    note: detail.fault === 'client' ? noteText(report.error) : undefined,
  });
}

/** A failed or refused cloud operation of the controller as an entry. */
export function recordOperationFailure(op: string, error: unknown, note?: string): void {
  const fields: Record<string, unknown> = {};
  if (typeof error === 'object' && error !== null) {
    const e = error as Record<string, unknown>;
    if (isSyncReason(e.reason)) fields.reason = e.reason;
    fields.stage = e.stage;
    if (isFault(e.fault)) fields.fault = e.fault;
    fields.status = e.status;
    fields.code = e.code;
    fields.requestId = e.requestId;
  }
  if (!(typeof fields.code === 'string' && CODE.test(fields.code))) fields.code = nativeCode(error);
  const hasCode = typeof fields.code === 'string';
  recordDiagnostic({ outcome: 'error', op, ...fields, note: note ?? (hasCode ? undefined : noteText(error)) });
}

export interface ReportOptions {
  version: string;
  platform: string;
  language: string;
  current?: string;
  now?: number;
}

/**
 * The `current` line keeps only what an entry may keep: an HTTP status, codes, a reason, a request
 * id and a plain note, taken from the " · "-joined technical detail it is given.
 */
export function sanitizeCurrent(text: string): string {
  const kept: string[] = [];
  for (const raw of text.split(/\s*(?:·|\n)\s*/)) {
    const part = raw.trim();
    const status = /^HTTP (\d{3})$/.exec(part);
    if (status && isIntegerIn(Number(status[1]), 100, 599)) kept.push(part);
    else if (CODE.test(part) || isRequestId(part) || NOTE.test(part)) kept.push(part);
  }
  return [...new Set(kept)].join(' · ');
}

function entryLine(entry: DiagnosticEntry): string {
  const parts: string[] = [entry.at, entry.outcome];
  if (entry.op !== undefined) parts.push(`op=${entry.op}`);
  if (entry.reason !== undefined) parts.push(entry.reason);
  if (entry.stage !== undefined) parts.push(`stage=${entry.stage}`);
  if (entry.fault !== undefined) parts.push(`fault=${entry.fault}`);
  if (entry.status !== undefined) parts.push(`HTTP ${entry.status}`);
  if (entry.code !== undefined) parts.push(entry.code);
  if (entry.requestId !== undefined) parts.push(entry.requestId);
  if (entry.attempt !== undefined) parts.push(`attempt=${entry.attempt}`);
  if (entry.online === false) parts.push('offline');
  if (entry.note !== undefined) parts.push(`note=${entry.note}`);
  return parts.join(' | ');
}

/** The report text support gets; it carries no account, canvas or file content. */
export function diagnosticsReport(options: ReportOptions): string {
  const entries = readDiagnostics();
  const lines = [
    'KelpDawn sync diagnostics',
    `generated: ${new Date(options.now ?? environment.now()).toISOString()}`,
    `app: ${options.version} (${options.platform})`,
    `language: ${options.language}`,
    `online: ${environment.online() === false ? 'false' : 'true'}`,
  ];
  if (options.current !== undefined) {
    const current = sanitizeCurrent(options.current);
    if (current !== '') lines.push(`current: ${current}`);
  }
  lines.push(`recent failures: ${entries.length}`);
  for (const entry of entries) lines.push(entryLine(entry));
  lines.push('No account, canvas or file content is included.');
  return lines.join('\n');
}

/** The platform name the report gives on this system. */
export const DIAGNOSTICS_PLATFORM = 'desktop-linux';

// ---------------------------------------------------------------------------------------------
// Notices

/** One notice for several failures: distinct messages, distinct details (at most 800 characters). */
export function combinedNotice(errors: readonly unknown[], fallback?: string): Notice {
  const messages: string[] = [];
  const details: string[] = [];
  for (const error of errors) {
    const notice = errorNotice(error, fallback);
    if (!messages.includes(notice.message)) messages.push(notice.message);
    if (notice.detail !== undefined && !details.includes(notice.detail)) details.push(notice.detail);
  }
  const notice: Notice = { message: messages.join('\n') };
  if (details.length > 0) notice.detail = details.join('\n').slice(0, 800);
  return notice;
}

/** A one-line technical summary of a failure: its text, HTTP status, code, reason and request id. */
export function technicalLine(error: unknown): string | undefined {
  const parts: string[] = [];
  if (typeof error === 'object' && error !== null) {
    const e = error as Record<string, unknown>;
    if (typeof e.status === 'number' && Number.isInteger(e.status)) parts.push(`HTTP ${e.status}`);
    for (const value of [e.code, e.reason]) {
      if (typeof value === 'string' && CODE.test(value) && !parts.includes(value)) parts.push(value);
    }
    if (isRequestId(e.requestId) && !parts.includes(e.requestId)) parts.push(e.requestId);
  }
  const text = failureMessage(error);
  if (text !== '' && text !== '[object Object]' && !parts.includes(text)) parts.unshift(text.slice(0, 200));
  if (parts.length === 0) return undefined;
  return parts.join(' · ').slice(0, 400);
}
