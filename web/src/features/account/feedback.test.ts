import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import {
  checkFeedback,
  FEEDBACK_BYTE_LIMIT,
  feedbackBytes,
  feedbackFailure,
  feedbackObject,
  FeedbackError,
  sendFeedback,
} from './feedback';

beforeEach(() => setLanguage('zh-CN'));
afterEach(() => setLanguage('zh-CN'));

describe('feedback object', () => {
  it('trims the text and the address and leaves an empty address out', () => {
    setLanguage('zh-TW');
    expect(feedbackObject({ message: '  想要暗色模式 \n', contactEmail: '   ' })).toEqual({
      message: '想要暗色模式',
      appVersion: '1.1.002',
      platform: 'linux',
      language: 'zh-TW',
    });
    expect(feedbackObject({ message: 'x', contactEmail: ' a@b.co ' }, 'en').contactEmail).toBe('a@b.co');
  });

  it('turns lone surrogates into replacement characters', () => {
    expect(feedbackObject({ message: 'a\uD800b\uDC00c😀', contactEmail: '' }, 'en').message).toBe('a\uFFFDb\uFFFDc😀');
  });
});

describe('feedback counter and byte limit', () => {
  const astral = '😀';
  it.each<[string, string, string, number, boolean, boolean, boolean]>([
    ['spaces only', '     ', '', 0, false, false, false],
    ['one character', '好', '', 1, false, false, true],
    ['2,000 CJK characters (6,000 bytes)', '好'.repeat(2000), '', 2000, false, false, true],
    ['2,001 characters', 'a'.repeat(2001), '', 2001, true, false, false],
    ['2,000 characters with spaces around', `  ${'a'.repeat(2000)}  `, '', 2000, false, false, true],
    // 2,000 astral characters are 4,000 UTF-16 units but 2,000 code points and 8,000 bytes.
    ['2,000 astral characters', astral.repeat(2000), '', 2000, false, false, true],
    ['2,000 astral characters and a long address', astral.repeat(2000), `${'m'.repeat(150)}@example.com`, 2000, false, true, false],
    // Control characters travel as six-byte escapes.
    ['2,000 control characters', '\u0001'.repeat(2000), '', 2000, false, true, false],
    ['1,300 control characters', '\u0001'.repeat(1300), '', 1300, false, false, true],
    ['quotes and backslashes', '"\\'.repeat(1000), '', 2000, false, false, true],
  ])('%s', (_name, message, contactEmail, count, over, tooLarge, sendable) => {
    const check = checkFeedback({ message, contactEmail }, 'en');
    expect(check).toEqual({ count, over, tooLarge, sendable });
    const size = feedbackBytes(feedbackObject({ message, contactEmail }, 'en'));
    expect(size > FEEDBACK_BYTE_LIMIT).toBe(tooLarge);
  });

  it('counts the exact native size at the limit', () => {
    const base = feedbackBytes(feedbackObject({ message: '', contactEmail: '' }, 'en'));
    const fits = 'a'.repeat(FEEDBACK_BYTE_LIMIT - base);
    // Not sendable because of the count, but the byte size is exactly the limit.
    expect(feedbackBytes(feedbackObject({ message: fits, contactEmail: '' }, 'en'))).toBe(FEEDBACK_BYTE_LIMIT);
    const over = '\u001f'.repeat(1400);
    expect(checkFeedback({ message: `x${over}x`, contactEmail: '' }, 'en')).toMatchObject({ count: 1402, tooLarge: true, sendable: false });
  });
});

describe('sendFeedback', () => {
  it('sends the object through cloud_feedback', async () => {
    setLanguage('en');
    const channel = vi.fn(async () => null);
    await sendFeedback({ message: ' hi ', contactEmail: '' }, channel);
    expect(channel).toHaveBeenCalledWith('cloud_feedback', {
      feedback: { message: 'hi', appVersion: '1.1.002', platform: 'linux', language: 'en' },
    });
  });

  it.each([
    ['cloud_feedback_rate_limited', 'rate_limited'],
    ['cloud_feedback_invalid', 'invalid'],
    ['cloud_feedback_unavailable', 'unavailable'],
    ['cloud_network_unavailable', 'unavailable'],
  ])('reads the failure %s as %s', async (text, reason) => {
    expect(feedbackFailure(text)).toBe(reason);
    const failure = await sendFeedback({ message: 'x', contactEmail: '' }, async () => Promise.reject(text)).catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(FeedbackError);
    expect((failure as FeedbackError).reason).toBe(reason);
  });

  it.each([
    ['empty', '  '],
    ['overlong', 'a'.repeat(2001)],
    ['oversized', '\u0001'.repeat(1500)],
  ])('sends nothing for an %s text', async (_name, message) => {
    const channel = vi.fn(async () => null);
    await expect(sendFeedback({ message, contactEmail: '' }, channel)).rejects.toMatchObject({ reason: 'invalid' });
    expect(channel).not.toHaveBeenCalled();
  });
});
