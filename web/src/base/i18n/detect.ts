// Language detection with the native side's help: the language the installer left beside the
// program and the system's preferred language. Computed once per page and then shared.
import { pageBridge } from '../bridge/nativeBridge';
import { usedBeforeAtLoad } from './current';
import { browserLanguages, readSignInHint, readStoredLanguage } from './environment';
import { isLanguage, resolveLanguage, type Language, type SignInHint } from './languages';

export { readStoredLanguage as storedLanguage } from './environment';

/** A native command without arguments, as detection sends it. */
export type NativeQuery = (command: string) => Promise<unknown>;

export interface DetectionEnvironment {
  invoke: NativeQuery;
  stored: () => Language | undefined;
  usedBefore: () => boolean;
  signIn: () => SignInHint | undefined;
  browserLanguages: () => readonly string[];
}

const SYSTEM_TAG = /^[A-Za-z0-9_-]{2,35}$/;

async function nativeReply(call: NativeQuery, command: string): Promise<unknown> {
  try {
    return await call(command);
  } catch {
    return undefined;
  }
}

/** One detection run against the given environment (no sharing). */
export async function detectLanguageWith(env: DetectionEnvironment): Promise<Language> {
  const stored = env.stored();
  if (stored) return stored;
  const installReply = await nativeReply(env.invoke, 'get_install_language');
  const install = isLanguage(installReply) ? installReply : undefined;
  let system: string | undefined;
  if (!install) {
    const systemReply = await nativeReply(env.invoke, 'get_system_language');
    system = typeof systemReply === 'string' && SYSTEM_TAG.test(systemReply) ? systemReply : undefined;
  }
  return resolveLanguage({
    install,
    usedBefore: env.usedBefore(),
    signIn: env.signIn(),
    system: system === undefined ? [...env.browserLanguages()] : [system, ...env.browserLanguages()],
  });
}

const pageEnvironment: DetectionEnvironment = {
  // Outside the guarded library road: the generation the bridge adds is ignored by these commands.
  invoke: (command) => pageBridge().callNative(command),
  stored: () => readStoredLanguage(),
  usedBefore: usedBeforeAtLoad,
  signIn: () => readSignInHint(),
  browserLanguages,
};

let detection: Promise<Language> | undefined;

/** The language this device points to; the first call starts detection, later calls share it. */
export function detectLanguage(): Promise<Language> {
  detection ??= detectLanguageWith(pageEnvironment);
  return detection;
}
