// The signed-in account at the top of the account dialog.
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { accountLabel } from './accountLabel';

export interface ProfileHeaderProps {
  /** The account's e-mail address; undefined while it is not known yet. */
  email?: string | null;
  name?: string | null;
  jobTitle?: string | null;
}

export function ProfileHeader({ email, name, jobTitle }: ProfileHeaderProps) {
  useLanguage();
  const label = accountLabel(email, name);
  const heading = name && name.trim() !== '' ? name : label.name;
  return (
    <div className="profile-header">
      <span className="account-avatar account-avatar-large" aria-hidden="true">
        {label.initial}
      </span>
      <div className="profile-header-text">
        <h3 className="profile-name">{heading}</h3>
        <p className="profile-email">{email ? email : translate('正在读取账号信息…')}</p>
        {jobTitle ? <p className="profile-job">{jobTitle}</p> : null}
      </div>
    </div>
  );
}
