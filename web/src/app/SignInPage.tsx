// The page a signed-out main window shows: sign in (or sign up) through the system browser.
import { translate } from '../base/i18n/translate';
import { useLanguage } from '../base/i18n/useLanguage';
import { SignInAddress } from '../base/ui/SignInAddress';
import { TechnicalDetail } from '../base/ui/TechnicalDetail';
import { INTERFACE_VERSION } from '../version';
import type { GateError } from './gateSession';
import { Logo } from '../base/ui/Logo';
import type { ReactNode } from 'react';

export interface SignInPageProps {
  signingIn: boolean;
  error: GateError;
  /** While a sign-in waits and no browser could be opened: the address to open by hand. */
  signInAddress: string | null;
  onSignIn: () => void;
  onCancel: () => void;
  onRetry: () => void;
  /** The export of the local canvases kept on this device, offered while no sign-in runs. */
  legacyExport?: ReactNode;
  /** Why the last session ended (signed out here or elsewhere, expired), shown through `translate`. */
  notice?: { message: string; error: boolean; detail?: string } | null;
}

export function SignInPage({ signingIn, error, signInAddress, onSignIn, onCancel, onRetry, legacyExport, notice = null }: SignInPageProps) {
  useLanguage();
  return (
    <main className="sign-in-page" data-version={INTERFACE_VERSION}>
      <section className="sign-in-card" aria-labelledby="sign-in-heading">
        <Logo size={72} className="sign-in-logo" />
        <h1 id="sign-in-heading">{translate('欢迎来到岚苇')}</h1>
        <p className="sign-in-text">{translate('登录后使用云画布，在 Windows、Mac 和网页之间接着编辑。')}</p>
        {notice && error === null && (
          <div className={notice.error ? 'sign-in-notice is-error' : 'sign-in-notice'} role={notice.error ? 'alert' : 'status'}>
            <p>{translate(notice.message)}</p>
            {notice.detail !== undefined && <TechnicalDetail detail={notice.detail} />}
          </div>
        )}
        <div className="sign-in-actions">
          <button type="button" className="primary-button sign-in-button" disabled={signingIn} onClick={onSignIn}>
            {signingIn ? translate('请在浏览器中完成登录…') : translate('登录或注册')}
          </button>
          {signingIn && (
            <button type="button" className="secondary-button" onClick={onCancel}>
              {translate('取消')}
            </button>
          )}
        </div>
        {signingIn && signInAddress !== null && <SignInAddress url={signInAddress} />}
        {error === true && (
          <div className="sign-in-error" role="alert">
            <p>{translate('暂时无法完成登录，请检查网络后重试。')}</p>
            <button type="button" className="secondary-button" onClick={onRetry}>
              {translate('重试')}
            </button>
          </div>
        )}
        {error !== null && error !== true && (
          <div className="sign-in-error" role="alert">
            <p>{translate(error.message)}</p>
            {error.detail !== undefined && <TechnicalDetail detail={error.detail} />}
          </div>
        )}
        {!signingIn && legacyExport}
      </section>
    </main>
  );
}
