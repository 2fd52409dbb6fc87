// The texts the controller shows for failures: the short message for the notice (first matching
// rule wins), its technical detail line, and the credential errors with their keyring help.
import { failureText } from '../../base/bridge/nativeBridge';
import { isRequestId } from '../cloudSync/errors';
import { overCloudLimitText } from '../../base/i18n/errorNotice';
import { translate, translateNativeError } from '../../base/i18n/translate';
import { CANVAS_TOO_LARGE } from '../../base/model/canvasBytes';
import type { ControllerNotice } from './types';

/** The cancellation error's message: "Cancelled", or "Cancelled: " and the reason. */
export class CancellationError extends Error {
  constructor(reason?: string) {
    super(reason === undefined ? 'Cancelled' : `Cancelled: ${reason}`);
    this.name = 'CancellationError';
  }
}

/** An error with a code besides its message. */
export function codedFailure(message: string, code: string): Error & { code: string } {
  const error = new Error(message) as Error & { code: string };
  error.code = code;
  return error;
}

const HINT = /^[0-9a-f]{8}$/;

/** The device hint when it has the only accepted form (8 lower-case hex digits), else null. */
export function acceptedHint(hint: string | null | undefined): string | null {
  return typeof hint === 'string' && HINT.test(hint) ? hint : null;
}

/** How to remove the stored sign-in by hand with the desktop's keyring tool. */
export function credentialHelp(hint: string | null | undefined): string {
  const device = acceptedHint(hint);
  if (device !== null) {
    return translate(
      '打开“密码和密钥”（或其他密钥环工具），在“登录”密钥环中搜索“KelpDawn sign-in”，删除 account 属性含有 {device} 的那一条，然后重新登录。装了测试版和正式版时会有多条同名条目；删错只会让那个版本需要重新登录，画布不受影响。',
      { device },
    );
  }
  return translate(
    '打开“密码和密钥”（或其他密钥环工具），在“登录”密钥环中搜索“KelpDawn sign-in”并删除，然后重新登录。装了测试版和正式版时会有多条同名条目，account 属性各不相同；删错只会让那个版本需要重新登录，画布不受影响。',
  );
}

export const CREDENTIAL_UNAVAILABLE = 'cloud_credential_unavailable';
export const CREDENTIAL_SAVE_FAILED = 'cloud_credential_save_failed';

/** The message and detail of a credential error, or undefined for any other failure. */
export function credentialNotice(error: unknown, hint: string | null | undefined): { message: string; detail: string } | undefined {
  const text = failureText(error);
  if (text.includes(CREDENTIAL_SAVE_FAILED)) {
    return {
      message: translate('账号已验证，但无法在这台电脑上保存登录信息，所以没有登录。请重试，仍然失败时请查看技术细节。'),
      detail: credentialHelp(hint),
    };
  }
  if (text.includes(CREDENTIAL_UNAVAILABLE)) {
    return { message: translate('无法读取这台电脑上保存的登录信息，请重新登录。'), detail: CREDENTIAL_UNAVAILABLE };
  }
  return undefined;
}

function member(error: unknown, name: string): unknown {
  return typeof error === 'object' && error !== null ? (error as Record<string, unknown>)[name] : undefined;
}

const CODE = /^[a-z0-9_]{1,64}$/;

/** "HTTP <status> · <code> · <request id>" from what the error carries; undefined when none of them. */
export function technicalDetail(error: unknown, hint?: string | null): string | undefined {
  const credential = credentialNotice(error, hint);
  if (credential) return credential.detail;
  if (typeof error !== 'object' || error === null) return undefined;
  const parts: string[] = [];
  const status = member(error, 'status');
  if (typeof status === 'number' && Number.isInteger(status)) parts.push(`HTTP ${status}`);
  const code = member(error, 'code');
  if (typeof code === 'string' && CODE.test(code)) parts.push(code);
  const requestId = member(error, 'requestId');
  if (isRequestId(requestId)) parts.push(requestId);
  return parts.length > 0 ? parts.join(' · ') : undefined;
}

/** The native failure of a change that would take the stored account workspace past its limit. */
const WORKSPACE_LIMIT_TEXT = 'Cloud description exceeds the beta limit';

/** The code of a failure because a canvas would pass the cloud's size limit. */
export const CANVAS_TOO_LARGE_CODE = 'canvas_too_large';

/** The notice text of a failure; the first matching rule wins. */
export function failureMessageOf(error: unknown, hint?: string | null): string {
  const credential = credentialNotice(error, hint);
  if (credential) return credential.message;
  const rawCode = member(error, 'code');
  const code = typeof rawCode === 'string' ? rawCode : undefined;
  const rawReason = member(error, 'reason');
  const reason = typeof rawReason === 'string' ? rawReason : code;
  const text = failureText(error);
  if (code === 'local_changed') return translate('上传期间本地画布发生变化，已保留本地原件，请核对后再处理。');
  if (code === CANVAS_TOO_LARGE_CODE) return translateNativeError(CANVAS_TOO_LARGE);
  if (code === 'password_login_failed' || text.includes('cloud_password_login_failed')) {
    return translate('邮箱或密码不正确，请重试，或通过邮箱重设密码。');
  }
  if (code === 'removal_changed') return translate('云画布有新更改，未删除。请刷新后重试。');
  if (code === 'invalid_upload_size') return overCloudLimitText();
  // The account workspace kept on this device would pass its limit (32 MiB of canvas text).
  if (text.includes(WORKSPACE_LIMIT_TEXT)) return translate('这台设备上的账号画布已达到 32 MB 的存储上限，无法再打开更多画布。');
  if (code === 'live_canvas_limit') return translate('云画布数量已达上限。可以删除不再需要的云画布后再试。');
  if (code === 'live_busy_draft') return translate('本机还有待同步或冲突的修改。请同步或保留副本后再关闭。');
  if (code === 'live_conflict' || code === 'live_generation_changed' || code === 'live_disabled') {
    return translate('画布状态已被另一台设备更改，请刷新后重试。');
  }
  if (reason === 'conflict' || reason === 'conflict_pending') return translate('云端已有其他更改，本机内容已保留。请先保留并处理冲突版本。');
  if (reason === 'missing_cloud_canvas') return translate('此画布已不在账号的云端列表中，请选择其他画布。');
  if (reason === 'quota_exceeded') return translate('云端空间不足，本机更改已保留。');
  if (reason === 'needs_login') return translate('登录已过期，请重新登录后继续。');
  if (reason === 'retryable' && technicalDetail(error) !== undefined) {
    return translate('云端暂时没有完成这次请求，本机内容已保留。请稍后再试一次。');
  }
  return translate('操作未完成，本机内容已保留。请检查网络后重试。');
}

/** The notice of a failed operation: the mapped message and its technical detail. */
export function failureNotice(error: unknown, hint?: string | null): ControllerNotice {
  const notice: ControllerNotice = { message: failureMessageOf(error, hint), error: true };
  const detail = technicalDetail(error, hint);
  if (detail !== undefined) notice.detail = detail;
  return notice;
}
