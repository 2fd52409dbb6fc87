// The states of the update check and of the install controller, and the status texts shown for them.
import { translate } from '../../base/i18n/translate';
import type { DownloadState, Release } from './updater';
import { displayVersion } from './version';

export type CheckState =
  | { status: 'idle' | 'checking' | 'current' | 'unsupported' | 'error' }
  | { status: 'available'; release: Release };

export type FailureReason = 'download' | 'save' | 'install';

export type InstallState =
  | { phase: 'idle' | 'saving' | 'installing' | 'restarting' }
  | { phase: 'downloading'; progress: DownloadState }
  | { phase: 'failed'; reason: FailureReason };

/** Whether the install controller is working (anything but idle or failed). */
export function installBusy(state: InstallState): boolean {
  return state.phase !== 'idle' && state.phase !== 'failed';
}

/** The status line of the update check, "" while idle. */
export function updateStatusText(state: CheckState): string {
  switch (state.status) {
    case 'checking':
      return translate('正在检查更新…');
    case 'current':
      return translate('已是最新版本');
    case 'available':
      return translate('发现新版本 {v0}', { v0: displayVersion(state.release.version) });
    case 'unsupported':
      return translate('官网尚未提供此平台的版本');
    case 'error':
      return translate('检查失败，请检查网络后重试');
    default:
      return '';
  }
}

/** The status line of the update dialog for an install state. */
export function installStatusText(state: InstallState): string {
  switch (state.phase) {
    case 'downloading':
      return translate('正在下载并校验…');
    case 'saving':
      return translate('正在保存画布并创建备份…');
    case 'installing':
      return translate('正在安装更新…');
    case 'restarting':
      return translate('正在重启…');
    case 'failed':
      if (state.reason === 'download') return translate('下载或签名校验失败，未安装更新。');
      if (state.reason === 'save') return translate('画布保存失败，已停止安装。请先解决保存问题。');
      return translate('安装或重启失败，请重试或前往官网下载。');
    default:
      return translate('安装后将自动重启，画布和设置会保留。');
  }
}

const MB = 1_048_576;

/** The downloaded amount in MB with one decimal, and " / " and the total when known. */
export function downloadAmountText(progress: DownloadState): string {
  const amount = (bytes: number) => `${(bytes / MB).toFixed(1)} MB`;
  return progress.total === undefined ? amount(progress.downloaded) : `${amount(progress.downloaded)} / ${amount(progress.total)}`;
}
