// The account gate's session check and the failures it shows on the sign-in page.
import type { NativeBridge } from '../base/bridge/nativeBridge';
import type { ClientSession, LocalSession, SentSessionCheck } from '../services/cloudSync/client';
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

/** A gate client that can take a session metadata read already sent. */
export interface SessionClient extends GateClient {
  localSession(signal?: AbortSignal, sent?: Promise<unknown>): Promise<LocalSession>;
}

/**
 * The client of a check that takes the metadata read `sent` (sent at the page's start). When the
 * read shows a stored session, the main view follows at once and the read is the bridge's one of
 * this page: the bridge sends no other. The service's check of that session, which the main view's
 * controller asks first, is handed to `stored` with the read: the one the page's start sent with
 * the read (`sentCheck`), else one sent now. It runs while the main view's code and first screen
 * are coming. Otherwise a sign-in may come between, and the bridge reads for itself when it needs to.
 */
export function takingSentRead(
  client: SessionClient,
  sent: Promise<unknown>,
  bridge: Pick<NativeBridge, 'shareSessionMetadata' | 'raw'>,
  stored: (check: SentSessionCheck) => void,
  sentCheck: Promise<{ reply: Promise<unknown> } | undefined> = Promise.resolve(undefined),
): GateClient {
  return {
    localSession: async (signal) => {
      const local = await client.localSession(signal, sent);
      if (local.state === 'stored') {
        bridge.shareSessionMetadata(sent);
        // The check the page's start sent with the read, else one sent now.
        const status = (await sentCheck)?.reply ?? bridge.raw('cloud_auth_status');
        // Whoever takes the check handles its failure; an untaken one fails silently.
        status.catch(() => undefined);
        stored({ metadata: sent, status });
      }
      return local;
    },
    me: (signal) => client.me(signal),
    signInUnreadable: () => client.signInUnreadable(),
  };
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

