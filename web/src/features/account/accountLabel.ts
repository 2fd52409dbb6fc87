// How an account is named in the interface when it has no profile name.
import { translate } from '../../base/i18n/translate';

export interface AccountLabel {
  name: string;
  initial: string;
}

/**
 * The account's name: the given name, else the part of the e-mail address before the at sign,
 * else "我的账号"; the initial is the first character of the upper-cased name, or "?".
 */
export function accountLabel(email: string | null | undefined, name: string | null | undefined): AccountLabel {
  let label = (name ?? '').trim();
  if (label === '') label = (email ?? '').split('@')[0].trim();
  if (label === '') label = translate('我的账号');
  const first = Array.from(label.toLocaleUpperCase())[0];
  return { name: label, initial: first ?? '?' };
}
