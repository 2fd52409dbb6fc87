// The account button at the bottom of the sidebar: avatar, name and, when given, a status line.
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { accountLabel } from './accountLabel';
import { PersonIcon } from './icons';
import './account.css';

export interface AccountEntryProps {
  signedIn: boolean;
  /** The account's e-mail address, when known. */
  email?: string | null;
  /** The profile name, when the account has one. */
  name?: string | null;
  disabled?: boolean;
  /** A short status line (the sync status label of the open canvas), or nothing. */
  status?: string | null;
  /** Opens the account dialog. */
  onOpen: () => void;
}

export function AccountEntry({ signedIn, email, name, disabled = false, status, onOpen }: AccountEntryProps) {
  useLanguage();
  const label = signedIn ? accountLabel(email, name) : undefined;
  const shown = label?.name ?? translate('登录');
  return (
    <button
      type="button"
      className="account-entry"
      // A long name or status is cut with an ellipsis on purpose; the tooltip holds the name.
      data-truncates
      aria-haspopup="dialog"
      aria-label={signedIn ? translate('个人设置和信息') : translate('登录')}
      title={shown}
      disabled={disabled}
      onClick={onOpen}
    >
      <span className="account-avatar" aria-hidden="true">
        {label ? label.initial : <PersonIcon />}
      </span>
      <span className="account-entry-text">
        <span className="account-entry-name">{shown}</span>
        {status ? <span className="account-entry-status">{status}</span> : null}
      </span>
    </button>
  );
}
