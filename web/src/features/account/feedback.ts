// The suggestion a user sends to the maker: the object, its limits and how a failure is read.
import { invoke } from '../../base/bridge/nativeBridge';
import { currentLanguage } from '../../base/i18n/current';
import type { Language } from '../../base/i18n/languages';
import { CURRENT_DISPLAY_VERSION } from '../update/version';

/** Code points a message may hold after trimming. */
export const FEEDBACK_MESSAGE_LIMIT = 2000;
/** Characters the text area accepts while typing (a little more, so an overlong paste shows as such). */
export const FEEDBACK_FIELD_LIMIT = 2200;
export const FEEDBACK_EMAIL_LIMIT = 254;
/** The largest compact JSON object, in UTF-8 bytes, that the native side forwards. */
export const FEEDBACK_BYTE_LIMIT = 8192;
export const FEEDBACK_PLATFORM = 'linux';

export interface FeedbackInput {
  message: string;
  contactEmail: string;
}

export interface FeedbackObject {
  message: string;
  contactEmail?: string;
  appVersion: string;
  platform: string;
  language: Language;
}

export type FeedbackFailure = 'rate_limited' | 'invalid' | 'unavailable';

export function codePointCount(text: string): number {
  let count = 0;
  for (const character of text) {
    void character;
    count += 1;
  }
  return count;
}

// A lone surrogate cannot travel as JSON text to the native side; it becomes U+FFFD, as the
// native writer would show it.
function wellFormed(text: string): string {
  return text.replace(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g, '\uFFFD');
}

/**
 * The object sent: the trimmed message, the trimmed address when given, the running version in
 * its display form, platform and language.
 */
export function feedbackObject(input: FeedbackInput, language: Language = currentLanguage()): FeedbackObject {
  const feedback: FeedbackObject = {
    message: wellFormed(input.message.trim()),
    appVersion: CURRENT_DISPLAY_VERSION,
    platform: FEEDBACK_PLATFORM,
    language,
  };
  const email = wellFormed(input.contactEmail.trim());
  if (email !== '') feedback.contactEmail = email;
  return feedback;
}

const encoder = new TextEncoder();

/**
 * The size of the object as compact JSON in UTF-8. The page's JSON text escapes exactly the
 * characters the native writer escapes, with escapes of the same length, so the sizes agree.
 */
export function feedbackBytes(feedback: FeedbackObject): number {
  return encoder.encode(JSON.stringify(feedback)).length;
}

export interface FeedbackCheck {
  /** Code points of the trimmed message. */
  count: number;
  /** More than 2,000 code points. */
  over: boolean;
  /** The object would be larger than the native side accepts. */
  tooLarge: boolean;
  /** "提交" may send it. */
  sendable: boolean;
}

export function checkFeedback(input: FeedbackInput, language: Language = currentLanguage()): FeedbackCheck {
  const count = codePointCount(input.message.trim());
  const over = count > FEEDBACK_MESSAGE_LIMIT;
  const tooLarge = feedbackBytes(feedbackObject(input, language)) > FEEDBACK_BYTE_LIMIT;
  return { count, over, tooLarge, sendable: count > 0 && !over && !tooLarge };
}

/** The reason of a failed sending, read from the failure's text. */
export function feedbackFailure(error: unknown): FeedbackFailure {
  const text = error instanceof Error ? error.message : String(error);
  if (text.includes('rate_limited')) return 'rate_limited';
  if (text.includes('feedback_invalid')) return 'invalid';
  return 'unavailable';
}

export type FeedbackChannel = (command: string, args: Record<string, unknown>) => Promise<unknown>;

/**
 * Sends a suggestion; rejects with its `FeedbackFailure` reason. An empty, overlong or oversized
 * suggestion is refused as "invalid" without sending anything.
 */
export async function sendFeedback(input: FeedbackInput, channel: FeedbackChannel = invoke): Promise<void> {
  const language = currentLanguage();
  if (!checkFeedback(input, language).sendable) throw new FeedbackError('invalid', new Error('feedback not sendable'));
  try {
    await channel('cloud_feedback', { feedback: feedbackObject(input, language) });
  } catch (error) {
    throw new FeedbackError(feedbackFailure(error), error);
  }
}

export class FeedbackError extends Error {
  constructor(
    readonly reason: FeedbackFailure,
    cause: unknown,
  ) {
    super(`feedback ${reason}`, { cause });
    this.name = 'FeedbackError';
  }
}
