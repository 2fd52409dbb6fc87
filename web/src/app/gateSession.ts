// The account gate's session check and the failures it shows on the sign-in page.
import type { ClientSession, LocalSession } from '../services/cloudSync/client';
import { credentialNotice } from '../services/cloudController/messages';

/** A failure shown with its own message and technical detail. */
export interface CredentialNotice {
  message: string;
  detail?: string;
}

export type GateState = 'checking' | 'prompt' | 'ready';
/** No error, the generic one (true), or a message with its technical detail. */
export type GateError = null | true | CredentialNotice;

export const UNREADABLE_CREDENTIAL = '无法读取这台电脑上保存的登录信息，请重新登录。';

export interface GateClient {
  localSession(signal?: AbortSignal): Promise<LocalSession>;
  me(signal?: AbortSignal): Promise<ClientSession | null>;
  signInUnreadable(): boolean;
}

export interface GateOutcome {
  state: 'prompt' | 'ready';
  error: GateError;
}

/** A failure of the gate: the credential message when it is one, else the generic error. */
export function gateError(error: unknown, deviceHint: string | null): GateError {
  return credentialNotice(error, deviceHint) ?? true;
}

/**
 * One session check: a stored session goes straight on, an expired one asks the native session
 * check once, none prompts. `preload` starts loading the main view's code. The device hint names
 * the keyring entry in a credential failure only, so it may still be on its way.
 */
export async function checkSession(
  client: GateClient,
  deviceHint: string | null | Promise<string | null>,
  preload: () => void,
  signal?: AbortSignal,
): Promise<GateOutcome> {
  try {
    const local = await client.localSession(signal);
    if (local.state === 'stored') {
      preload();
      return { state: 'ready', error: null };
    }
    if (local.state === 'none') {
      preload();
      return { state: 'prompt', error: client.signInUnreadable() ? { message: UNREADABLE_CREDENTIAL } : null };
    }
    const session = await client.me(signal);
    preload();
    return session ? { state: 'ready', error: null } : { state: 'prompt', error: null };
  } catch (error) {
    return { state: 'prompt', error: gateError(error, await deviceHint) };
  }
}

/** The device hint is kept only when it is exactly 8 lower-case hexadecimal digits. */
export function keptDeviceHint(reply: unknown): string | null {
  return typeof reply === 'string' && /^[0-9a-f]{8}$/.test(reply) ? reply : null;
}

