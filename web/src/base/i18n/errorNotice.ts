// How a failure is presented: a message the user can read as it stands, else a translated fallback
// with the failure's text as technical detail.
import { isUserFacingText, translate } from './translate';

export const DEFAULT_FAILURE = '操作未完成，请重试。';

/** What the user is told of a file over the cloud's limit on one upload: it stays on this device only. */
export function overCloudLimitText(): string {
  return translate('单个文件超过 50 MB，无法上传到云端。原文件仍保留在本机。');
}
const DETAIL_LIMIT = 400;

/** An error whose message is already translated for the user. */
export class UserFacingError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'UserFacingError';
  }
}

export interface Notice {
  message: string;
  detail?: string;
}

// A bare "Error: " counts too: the save loop reports its failures in that form.
const TYPE_PREFIX = /^(?:[A-Za-z]*Error|DOMException): /;

/** The text of a failure: an error's message or the value itself, its error-type prefix removed, trimmed. */
export function failureMessage(error: unknown): string {
  let text: string;
  if (error instanceof Error) text = error.message;
  else if (typeof error === 'string') text = error;
  else if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    text = (error as { message: string }).message;
  } else text = String(error);
  return text.replace(TYPE_PREFIX, '').trim();
}

/** The notice of a failure: its own text when the user can read it, else the translated fallback with the text as detail. */
export function errorNotice(error: unknown, fallback: string = DEFAULT_FAILURE): Notice {
  const text = failureMessage(error);
  if (error instanceof UserFacingError || (text !== '' && isUserFacingText(text))) return { message: text };
  const notice: Notice = { message: translate(fallback) };
  if (text !== '') notice.detail = text.slice(0, DETAIL_LIMIT);
  return notice;
}

/** The failure's text when the user can read it as it stands, else "". */
export function displayableText(error: unknown): string {
  const text = failureMessage(error);
  if (error instanceof UserFacingError) return text;
  return text !== '' && isUserFacingText(text) ? text : '';
}
