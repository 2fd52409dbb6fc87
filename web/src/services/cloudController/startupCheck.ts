// The start-up session check as one call: the stored session and the service's check of it, and
// the notice for what they found. The main view's controller runs it when it opens; the account
// gate runs it again after a failure caused by the network (see app/checkRetry.ts), so it is kept
// apart from the controller's owners, light enough for the gate's start.
import { failureText } from '../../base/bridge/nativeBridge';
import { sourceText, translate } from '../../base/i18n/translate';
import type { CloudClient, ClientSession, SentSessionCheck } from '../cloudSync/client';
import { SyncTransportError } from '../cloudSync/errors';
import { credentialNotice } from './messages';
import type { ControllerNotice } from './types';

/**
 * What one start-up check found: the session (none when signed out) with the notice to show, or
 * the notice of a check that failed, and whether the network caused the failure (it is then worth
 * asking again).
 */
export type StartupFinding =
  | { found: true; session: ClientSession | null; notice: ControllerNotice | null }
  | { found: false; notice: ControllerNotice; networkLike: boolean };

/** The client's part in the start-up check. */
export type StartupClient = Pick<CloudClient, 'startupSession' | 'signInUnreadable' | 'signedOutReason'>;

/** Why the native side ended the session, as a message; none when it gave no reason. */
export function endedMessage(client: Pick<CloudClient, 'signedOutReason'>): string | undefined {
  const reason = client.signedOutReason();
  if (reason === 'device_limit') return translate('已在其他设备登录，这台已退出，未同步的修改已保留。');
  if (reason === 'remote') return translate('这台设备已被你在其他设备上退出登录，未同步的修改已保留。');
  return undefined;
}

/**
 * One start-up check: the stored session and the service's check of it. A failure caused by the
 * network (the service unreachable) says so with the notice that a retry follows; a credential
 * failure and any other one wait for the user. The device hint, named in the keyring help, is read
 * when a failure needs it. `sent` is a check the page sent already (see `SentSessionCheck`).
 */
export async function checkAtStartup(
  client: StartupClient,
  deviceHint: () => string | null | undefined,
  sent?: SentSessionCheck,
): Promise<StartupFinding> {
  try {
    // The check is asked with the stored-session read, not after it: only the notice below
    // depends on what that read found. A check already sent is taken as it is.
    const { local, session } = await client.startupSession(sent);
    let notice: ControllerNotice | null = null;
    if (session === null) {
      const ended = endedMessage(client);
      if (client.signInUnreadable()) notice = { message: sourceText('无法读取这台电脑上保存的登录信息，请重新登录。'), error: true };
      else if (ended !== undefined) notice = { message: ended, error: true };
      else if (local.state === 'stored') notice = { message: sourceText('登录已过期。请重新登录以打开云画布。'), error: true };
    }
    return { found: true, session, notice };
  } catch (error) {
    const networkLike = (error instanceof SyncTransportError && error.reason === 'retryable') || failureText(error).includes('cloud_network_unavailable');
    const credential = credentialNotice(error, deviceHint());
    if (credential) return { found: false, notice: { message: credential.message, error: true, detail: credential.detail }, networkLike: false };
    if (networkLike) return { found: false, notice: { message: sourceText('暂时无法检查登录状态。恢复联网后会自动重试。'), error: true, retry: true }, networkLike };
    return { found: false, notice: { message: sourceText('暂时无法检查登录状态，你可以重新尝试登录。'), error: true }, networkLike };
  }
}
