// The main window's "account" dialog: sign-in when signed out; when signed in the profile, cloud
// usage, the paused-sync and conflict actions, the way to the canvas manager, the short
// preferences, the controller's notice and sign-out. Everything it does goes through the cloud
// controller, whose view state it shows.
import { useEffect, useRef } from 'react';
import type { AccountQuota } from '../../services/cloudSync/client';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { AccountPreferences } from '../../base/preferences/AccountPreferences';
import type { Preferences } from '../../base/preferences/record';
import { Modal } from '../../base/ui/Modal';
import { SignInAddress } from '../../base/ui/SignInAddress';
import { TechnicalDetail } from '../../base/ui/TechnicalDetail';
import { CopyDiagnosticsButton } from './CopyDiagnosticsButton';
import { OfflineIcon, SignOutIcon } from './icons';
import { ProfileHeader } from './ProfileHeader';
import { formatSize, type CanvasStatus } from './status';
import './account.css';

export type AccountActivity = 'checking' | 'signing_in' | 'signing_out' | 'refreshing' | 'downloading' | 'uploading' | 'resolving';

/** The part of the cloud controller's view state the dialog shows. */
export interface AccountViewState {
  signedIn: boolean;
  /** The cloud client can be used on this page. */
  available: boolean;
  online: boolean;
  activity: AccountActivity | null;
  notice: { message: string; error: boolean; detail?: string } | null;
  /** While a browser sign-in waits and no browser could be opened: the address to open by hand. */
  signInAddress: string | null;
  syncPaused: boolean;
  quota: AccountQuota | null;
  profile: { profile: { name?: string; jobTitle?: string } | null } | null;
  currentCanvas: { status: CanvasStatus; canResolveConflict: boolean } | null;
}

/** The controller's actions the dialog calls. */
export interface AccountActions {
  signInBrowser(): Promise<unknown> | void;
  signOut(): Promise<unknown> | void;
  resumeSync(): Promise<unknown> | void;
  resolveConflict(): Promise<unknown> | void;
  cancel(): void;
  /** Reads the account's usage, canvases and profile again in the background. */
  refreshData(): void;
}

export interface AccountDialogProps {
  preferences: Preferences;
  onPreferences: (patch: Partial<Preferences>) => void;
  state: AccountViewState;
  actions: AccountActions;
  /** Opens the settings dialog: on its general page, or on the "canvases" page. */
  onSettings: (page?: 'canvases') => void;
  onClose: () => void;
}

function activityText(activity: AccountActivity): string {
  switch (activity) {
    case 'uploading':
      return translate('正在上传画布…');
    case 'downloading':
      return translate('正在下载画布…');
    case 'resolving':
      return translate('正在保留两份画布…');
    default:
      return translate('正在处理…');
  }
}

function UsageSection({ quota }: { quota: AccountQuota | null }) {
  if (!quota) return <p className="account-muted">{translate('刷新后可查看云端用量。')}</p>;
  const max = quota.quotaBytes > 0 ? quota.quotaBytes : 1;
  const value = Math.min(quota.quotaBytes, quota.usedBytes + quota.reservedBytes);
  return (
    <div className="account-usage">
      <div className="account-row">
        <span>{translate('云端空间')}</span>
        <span>
          {formatSize(quota.usedBytes)} / {formatSize(quota.quotaBytes)}
        </span>
      </div>
      <progress aria-label={translate('云端空间使用量')} max={max} value={Math.max(0, value)} />
      {quota.reservedBytes > 0 ? (
        <p className="account-muted">{translate('上传预留 {size}', { size: formatSize(quota.reservedBytes) })}</p>
      ) : null}
    </div>
  );
}

export function AccountDialog({ preferences, onPreferences, state, actions, onSettings, onClose }: AccountDialogProps) {
  useLanguage();
  const { signedIn, online, available, activity, notice, quota } = state;
  const signingOut = activity === 'signing_out';
  const running = activity !== null;
  // The figures shown are the account's as it is now, not as the last refresh left them.
  const refreshData = useRef(actions.refreshData);
  useEffect(() => {
    refreshData.current();
  }, []);

  const close = () => {
    if (signingOut) return;
    if (running) actions.cancel();
    onClose();
  };

  // A live canvas held by a medium over the upload limit is resolved the same way: keep a copy of
  // this device's version and take the cloud's.
  const held = state.currentCanvas?.status === 'conflict' || state.currentCanvas?.status === 'upload_too_large';
  const conflict = held && state.currentCanvas?.canResolveConflict === true;
  const showDetail = notice !== null && notice.error && (notice.detail !== undefined || signedIn);
  const profile = state.profile?.profile ?? null;

  return (
    <Modal title={signedIn ? translate('个人设置和信息') : translate('登录')} wide dismissible={!signingOut} onClose={close} className="account-dialog">
      {!online ? (
        <p className="account-notice account-offline">
          <OfflineIcon />
          <span>{translate('当前离线，本机更改仍会保存。联网后可继续上传。')}</span>
        </p>
      ) : null}
      {!available ? <p className="account-notice">{translate('此版本的云端连接尚未启用，本机功能不受影响。')}</p> : null}

      {!signedIn ? (
        <section className="account-section">
          <h3>{translate('账号登录')}</h3>
          <p className="account-muted">{translate('在浏览器中登录或注册，完成后自动返回客户端。')}</p>
          <button type="button" className="kd-button kd-primary" disabled={running || !online || !available} onClick={() => void actions.signInBrowser()}>
            {running ? translate('请在浏览器中完成登录…') : translate('在浏览器中登录或注册')}
          </button>
          {state.signInAddress !== null ? <SignInAddress url={state.signInAddress} /> : null}
        </section>
      ) : (
        <>
          <section className="account-section">
            <h3>{translate('我的账号')}</h3>
            <ProfileHeader email={quota?.accountEmail} name={profile?.name} jobTitle={profile?.jobTitle} />
            {quota && typeof quota.liveCanvasCount === 'number' ? (
              <p className="account-row">
                <span>{translate('同步画布')}</span>{' '}
                <strong>
                  {quota.liveCanvasCount} / {typeof quota.liveCanvasLimit === 'number' ? quota.liveCanvasLimit : translate('不限')}
                </strong>
              </p>
            ) : null}
            <UsageSection quota={quota} />
            {state.syncPaused ? (
              <div className="account-notice account-paused">
                <span>{translate('同步已暂停。本机更改仍会保存，继续后仅同步已开启的画布。')}</span>
                <button type="button" className="kd-button" disabled={running || !online} onClick={() => void actions.resumeSync()}>
                  {translate('继续同步')}
                </button>
              </div>
            ) : null}
          </section>
          <section className="account-section">
            <div className="account-section-heading">
              <h3>{translate('画布管理')}</h3>
              <button type="button" className="kd-button" onClick={() => onSettings('canvases')}>
                {translate('管理画布')}
              </button>
            </div>
            <p className="account-muted">{translate('在设置中打开、重命名、导出或删除画布，也可以批量处理。')}</p>
            {conflict ? (
              <button type="button" className="kd-button" disabled={running || !online} onClick={() => void actions.resolveConflict()}>
                {translate('保留本机副本并取得云端版本')}
              </button>
            ) : null}
          </section>
          <section className="account-section">
            <AccountPreferences preferences={preferences} disabled={running} onPreferences={onPreferences} onSettings={() => onSettings()} />
          </section>
        </>
      )}

      <div aria-live="polite" className="account-live">
        {notice ? (
          <div className={notice.error ? 'form-error' : 'account-message'}>
            <p>{translate(notice.message)}</p>
            {showDetail ? (
              <TechnicalDetail detail={notice.detail ?? ''}>{signedIn ? <CopyDiagnosticsButton current={notice.detail} /> : null}</TechnicalDetail>
            ) : null}
          </div>
        ) : null}
      </div>

      {running ? (
        <div className="account-activity" role="status">
          <span className="account-spinner" aria-hidden="true" />
          <span>{activityText(activity)}</span>
          {!signingOut ? (
            <button type="button" className="kd-button" onClick={actions.cancel}>
              {translate('取消操作')}
            </button>
          ) : null}
        </div>
      ) : null}

      <footer className="account-footer">
        {signedIn ? (
          <button type="button" className="kd-button kd-danger" disabled={running} onClick={() => void actions.signOut()}>
            <SignOutIcon />
            <span>{signingOut ? translate('正在退出…') : translate('退出登录')}</span>
          </button>
        ) : null}
        <button type="button" className="kd-button" disabled={signingOut} onClick={close}>
          {translate('返回画布')}
        </button>
      </footer>
    </Modal>
  );
}
