import { afterEach, describe, expect, it } from 'vitest';
import { attachStage, classifyReply, failureDetail, mapNativeError, onSessionEnded, SyncTransportError } from './errors';

const REQUEST_ID = '0123abcd-0123-4abc-8def-0123456789AB';

describe('classifying a failed reply', () => {
  // Rows in the order of the rules: each shows an earlier rule winning over a later one.
  it.each<[number, string | undefined, string]>([
    [401, 'canvas_removed', 'needs_login'],
    [401, 'quota_exceeded', 'needs_login'],
    [409, 'canvas_removed', 'remote_deleted'],
    [412, 'canvas_removed', 'remote_deleted'],
    [412, 'upload_busy', 'conflict'],
    [412, 'quota_exceeded', 'conflict'],
    [503, 'quota_exceeded', 'quota_exceeded'],
    [403, 'live_canvas_limit', 'quota_exceeded'],
    [422, 'quota_or_upload_limit', 'quota_exceeded'],
    [500, undefined, 'retryable'],
    [429, 'rate_limited', 'retryable'],
    [409, 'part_busy', 'retryable'],
    [409, 'session_refresh_busy', 'retryable'],
    [404, undefined, 'error'],
    [400, 'invalid_request', 'error'],
  ])('%i with code %s gives %s', (status, code, reason) => {
    const error = classifyReply(status, code === undefined ? null : { code });
    expect(error).toBeInstanceOf(SyncTransportError);
    expect(error.reason).toBe(reason);
    expect(error.status).toBe(status);
    expect(error.code).toBe(code);
    expect(error.message).toBe(`Cloud synchronization transport failed: ${reason}`);
  });

  it('keeps a request id only in its 36-character form', () => {
    expect(classifyReply(500, { requestId: REQUEST_ID }).requestId).toBe(REQUEST_ID);
    expect(classifyReply(500, { requestId: REQUEST_ID.slice(1) }).requestId).toBeUndefined();
    expect(classifyReply(500, { requestId: 42 }).requestId).toBeUndefined();
  });
});

describe('session-ended listeners', () => {
  const removals: (() => void)[] = [];
  afterEach(() => removals.splice(0).forEach((remove) => remove()));

  it('run on a 401 that ends the session, each on its own', () => {
    const heard: string[] = [];
    removals.push(onSessionEnded(() => heard.push('first')));
    removals.push(
      onSessionEnded(() => {
        throw new Error('broken listener');
      }),
    );
    removals.push(onSessionEnded(() => heard.push('third')));
    const error = classifyReply(401, { code: 'session_signed_out_remotely' });
    expect(error.reason).toBe('needs_login');
    expect(heard).toEqual(['first', 'third']);
  });

  it.each([
    [401, 'canvas_removed'],
    [403, 'session_expired'],
    [401, undefined],
  ])('do not run for %i with code %s', (status, code) => {
    let heard = 0;
    removals.push(onSessionEnded(() => (heard += 1)));
    classifyReply(status, code === undefined ? {} : { code });
    expect(heard).toBe(0);
  });

  it('stop once removed', () => {
    let heard = 0;
    onSessionEnded(() => (heard += 1))();
    classifyReply(401, { code: 'session_expired' });
    expect(heard).toBe(0);
  });
});

describe('mapping native transport errors', () => {
  it.each<[string, Partial<SyncTransportError>]>([
    ['cloud_network_unavailable', { reason: 'retryable', fault: 'network' }],
    ['cloud_invalid_response', { reason: 'retryable', fault: 'invalid_response' }],
    ['cloud_http_503:part_busy:', { reason: 'retryable', status: 503, code: 'part_busy', requestId: undefined }],
    ['cloud_http_418', { reason: 'error', status: 418, code: undefined }],
    [`cloud_http_412:revision_mismatch:${REQUEST_ID}`, { reason: 'conflict', status: 412, code: 'revision_mismatch', requestId: REQUEST_ID }],
    ['cloud_http_500::', { reason: 'retryable', status: 500, code: undefined }],
  ])('%s', (text, expected) => {
    for (const form of [text, new Error(text)]) {
      const error = mapNativeError(form) as SyncTransportError;
      expect(error).toBeInstanceOf(SyncTransportError);
      expect(error).toMatchObject(expected);
    }
  });

  it.each(['cloud_stale_session', 'Workspace changed', 'cloud_http_5000', 'cloud_http_503:Part-Busy:', 'cloud_http_503:part_busy'])(
    'passes %s on unchanged',
    (text) => {
      const error = mapNativeError(text) as Error;
      expect(error).not.toBeInstanceOf(SyncTransportError);
      expect(error.message).toBe(text);
      const original = new Error(text);
      expect(mapNativeError(original)).toBe(original);
    },
  );
});

describe('stages and failure details', () => {
  it('writes a stage only into an error object without a valid one', () => {
    const fresh = new SyncTransportError('retryable');
    attachStage(fresh, 'commit');
    expect(fresh.stage).toBe('commit');
    attachStage(fresh, 'query');
    expect(fresh.stage).toBe('commit');
    const invalid = Object.assign(new Error('x'), { stage: 'elsewhere' });
    attachStage(invalid, 'verify');
    expect(invalid.stage).toBe('verify');
    const frozen = Object.freeze(new Error('frozen'));
    expect(() => attachStage(frozen, 'query')).not.toThrow();
    expect(() => attachStage('text', 'query')).not.toThrow();
  });

  it('reads the five members, or nothing', () => {
    expect(failureDetail(new Error('plain'))).toBeUndefined();
    expect(failureDetail('text')).toBeUndefined();
    const error = new SyncTransportError('conflict', { status: 412, code: 'revision_mismatch', stage: 'commit', requestId: REQUEST_ID });
    expect(failureDetail(error)).toEqual({ status: 412, code: 'revision_mismatch', stage: 'commit', requestId: REQUEST_ID });
    expect(failureDetail({ stage: 'nowhere', fault: 'client' })).toEqual({ fault: 'client' });
  });
});
