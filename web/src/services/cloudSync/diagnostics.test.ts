import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n';
import {
  combinedNotice,
  DIAGNOSTICS_KEY,
  diagnosticsReport,
  readDiagnostics,
  recordDiagnostic,
  recordOperationFailure,
  recordSyncReport,
  sanitizeCurrent,
  sanitizeEntry,
  setDiagnosticsEnvironment,
  technicalLine,
} from './diagnostics';
import { SyncTransportError } from './errors';

const REQUEST_ID = '0123abcd-0123-4abc-8def-0123456789ab';
const NOW = Date.UTC(2026, 11, 13, 22, 0, 0, 5);

class MemoryStorage {
  items = new Map<string, string>();
  failWrites = false;
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new DOMException('full', 'QuotaExceededError');
    this.items.set(key, value);
  }
}

let storage: MemoryStorage;
let online: boolean | undefined;

beforeEach(() => {
  storage = new MemoryStorage();
  online = true;
  setDiagnosticsEnvironment({ storage: () => storage, online: () => online, now: () => NOW });
});
afterEach(() => {
  setDiagnosticsEnvironment(undefined);
  setLanguage('zh-CN');
});

describe('stored diagnostics', () => {
  it('keeps the last 40 entries, oldest first', () => {
    for (let attempt = 0; attempt < 41; attempt += 1) recordDiagnostic({ outcome: 'retry', attempt });
    const entries = readDiagnostics();
    expect(entries).toHaveLength(40);
    expect(entries[0].attempt).toBe(1);
    expect(entries[39]).toEqual({ at: '2026-12-13T22:00:00.005Z', outcome: 'retry', attempt: 40, online: true });
  });

  it('reads only the valid entries of foreign data', () => {
    const good = { at: '2026-01-02T03:04:05Z', outcome: 'error', code: 'quota_exceeded' };
    storage.items.set(DIAGNOSTICS_KEY, JSON.stringify([good, { at: '2026-01-02T03:04:05', outcome: 'error' }, 'text', { ...good, outcome: 'odd' }, { ...good, at: '2026-01-02T03:04:05.1234Z' }]));
    expect(readDiagnostics()).toEqual([good]);
    for (const text of ['not json', '{"a":1}', 'null']) {
      storage.items.set(DIAGNOSTICS_KEY, text);
      expect(readDiagnostics()).toEqual([]);
    }
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['a code with capitals or a hyphen is dropped', { code: 'Quota-Exceeded' }, {}],
    ['a snake-case code is kept', { code: 'quota_exceeded' }, { code: 'quota_exceeded' }],
    ['a status outside 100 to 599 is dropped', { status: 600 }, {}],
    ['a request id of 35 characters is dropped', { requestId: REQUEST_ID.slice(1) }, {}],
    ['an attempt above 9999 is dropped', { attempt: 10_000 }, {}],
    ['an unknown stage is dropped', { stage: 'upload' }, {}],
    ['a note with a digit is dropped', { note: 'Failed 3 times' }, {}],
    ['a plain note is kept', { note: "Asset identity changed, can't go on" }, { note: "Asset identity changed, can't go on" }],
    ['an op with digits is dropped', { op: 'upload2' }, {}],
    ['unknown members are dropped', { canvasId: 'c1', name: 'Board' }, {}],
  ])('%s', (_name, extra, kept) => {
    expect(sanitizeEntry({ at: '2026-01-02T03:04:05.123Z', outcome: 'blocked', ...extra })).toEqual({ at: '2026-01-02T03:04:05.123Z', outcome: 'blocked', ...kept });
  });

  it('ignores storage that cannot be written or is missing', () => {
    storage.failWrites = true;
    expect(() => recordDiagnostic({ outcome: 'error' })).not.toThrow();
    setDiagnosticsEnvironment({ storage: () => undefined, online: () => undefined, now: () => NOW });
    expect(() => recordDiagnostic({ outcome: 'error' })).not.toThrow();
    expect(readDiagnostics()).toEqual([]);
  });
});

describe('recording failures', () => {
  it('records a sync report with the native code and a note only for client faults', () => {
    recordSyncReport({ outcome: 'error', detail: { stage: 'asset_prepare', fault: 'client' }, attempt: 2, error: new Error('Invalid cloud revision') });
    recordSyncReport({ outcome: 'error', detail: { fault: 'client' }, attempt: 0, error: new Error('cloud_task_failed') });
    recordSyncReport({ outcome: 'retry', reason: 'retryable', detail: { fault: 'network' }, attempt: 1, error: new Error('Network broke down') });
    recordSyncReport({ outcome: 'error', detail: { fault: 'client' }, attempt: 0, error: new Error('No such file /home/me/a.png') });
    const entries = readDiagnostics();
    expect(entries[0]).toMatchObject({ outcome: 'error', stage: 'asset_prepare', fault: 'client', attempt: 2, note: 'Invalid cloud revision' });
    expect(entries[1]).toMatchObject({ code: 'cloud_task_failed' });
    expect(entries[2].note).toBeUndefined();
    expect(entries[3].note).toBeUndefined();
  });

  it('records an operation failure from the error object', () => {
    const error = new SyncTransportError('conflict', { status: 412, code: 'revision_mismatch', requestId: REQUEST_ID, stage: 'commit' });
    recordOperationFailure('upload_canvas', error);
    recordOperationFailure('sign_in', 'cloud_network_unavailable');
    recordOperationFailure('rename', new Error('Canvas name too long'), 'Refused by the form');
    expect(readDiagnostics()).toEqual([
      { at: '2026-12-13T22:00:00.005Z', outcome: 'error', reason: 'conflict', stage: 'commit', status: 412, code: 'revision_mismatch', requestId: REQUEST_ID, online: true, op: 'upload_canvas' },
      { at: '2026-12-13T22:00:00.005Z', outcome: 'error', code: 'cloud_network_unavailable', online: true, op: 'sign_in' },
      { at: '2026-12-13T22:00:00.005Z', outcome: 'error', online: true, op: 'rename', note: 'Refused by the form' },
    ]);
  });
});

describe('the report', () => {
  const options = { version: '1.2.3', platform: 'desktop-linux', language: 'en', now: NOW };

  it('has the header and closing lines without entries', () => {
    online = undefined;
    expect(diagnosticsReport(options).split('\n')).toEqual([
      'KelpDawn sync diagnostics',
      'generated: 2026-12-13T22:00:00.005Z',
      'app: 1.2.3 (desktop-linux)',
      'language: en',
      'online: true',
      'recent failures: 0',
      'No account, canvas or file content is included.',
    ]);
  });

  it('lists the entries and a sanitised current line', () => {
    online = false;
    recordDiagnostic({ outcome: 'blocked', op: 'sync', reason: 'conflict', stage: 'commit', fault: 'client', status: 412, code: 'revision_mismatch', requestId: REQUEST_ID, attempt: 3, note: 'Plain words' });
    const current = `Cloud synchronization transport failed: conflict · HTTP 412 · revision_mismatch · conflict · ${REQUEST_ID}\n/home/me/secret board.json · 我的画布`;
    const lines = diagnosticsReport({ ...options, current }).split('\n');
    expect(lines[4]).toBe('online: false');
    expect(lines[5]).toBe(`current: HTTP 412 · revision_mismatch · conflict · ${REQUEST_ID}`);
    expect(lines[6]).toBe('recent failures: 1');
    expect(lines[7]).toBe(
      `2026-12-13T22:00:00.005Z | blocked | op=sync | conflict | stage=commit | fault=client | HTTP 412 | revision_mismatch | ${REQUEST_ID} | attempt=3 | offline | note=Plain words`,
    );
  });

  it('drops what an entry may not keep from the current line', () => {
    expect(sanitizeCurrent('Canvas "Trip 2026" failed · HTTP 999 · cloud_http_500 · Plain note here')).toBe('cloud_http_500 · Plain note here');
  });
});

describe('notices', () => {
  it('gives the technical line of a transport error', () => {
    const error = new SyncTransportError('conflict', { status: 412, code: 'live_conflict' });
    expect(technicalLine(error)).toBe('Cloud synchronization transport failed: conflict · HTTP 412 · live_conflict · conflict');
  });

  it.each<[string, unknown, string | undefined]>([
    ['a plain object without text', {}, undefined],
    ['a text', 'cloud_stale_session', 'cloud_stale_session'],
    ['a code equal to the text', Object.assign(new Error('quota_exceeded'), { code: 'quota_exceeded' }), 'quota_exceeded'],
    ['a long text', new Error('x'.repeat(300)), 'x'.repeat(200)],
  ])('technical line of %s', (_name, error, line) => {
    expect(technicalLine(error)).toBe(line);
  });

  it('combines distinct messages and details', () => {
    setLanguage('en');
    const notice = combinedNotice([new Error('cloud_http_500'), new Error('cloud_http_500'), new Error('Workspace changed'), '画布已删除']);
    expect(notice.message).toBe('The operation did not finish. Please try again.\n画布已删除');
    expect(notice.detail).toBe('cloud_http_500\nWorkspace changed');
    expect(combinedNotice(['画布已删除']).detail).toBeUndefined();
    expect(combinedNotice(Array.from({ length: 5 }, (_, i) => 'y'.repeat(300) + i)).detail).toHaveLength(800);
  });
});
