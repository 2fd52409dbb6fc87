// What the account views show about canvases and storage: the sync status labels and byte sizes.
import { currentLanguage } from '../../base/i18n/current';
import { overCloudLimitText } from '../../base/i18n/errorNotice';
import { translate } from '../../base/i18n/translate';
import type { Language } from '../../base/i18n/languages';
import type { CanvasStatus } from '../../services/cloudController/types';

export type { CanvasStatus };

/** The label of a sync status in the current language. */
export function statusLabel(status: CanvasStatus): string {
  switch (status) {
    case 'local_only':
      return translate('仅保存在本机');
    case 'queued':
      return translate('有待上传的更改');
    case 'uploading':
      return translate('正在上传…');
    case 'synced':
    case 'live':
      return translate('已同步到云端');
    case 'offline':
      return translate('离线，等待上传');
    case 'needs_login':
      return translate('请重新登录');
    case 'quota_exceeded':
      return translate('云端空间不足');
    case 'conflict':
      return translate('存在版本冲突');
    case 'remote_deleted':
      return translate('云画布已删除');
    case 'other_account':
      return translate('属于其他账号');
    case 'upload_too_large':
      return overCloudLimitText();
    default:
      return translate('上传未完成');
  }
}

const UNITS: readonly [number, string][] = [
  [1_000_000_000, 'GB'],
  [1_000_000, 'MB'],
  [1_000, 'KB'],
];

/**
 * A byte count in decimal units with at most two fraction digits, in the number format of the
 * language ("1.23 GB", "20 GB"); below 1,000 the whole number and " B".
 */
export function formatSize(bytes: number, language: Language = currentLanguage()): string {
  const value = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  for (const [unit, name] of UNITS) {
    if (value >= unit) {
      const number = new Intl.NumberFormat(language, { maximumFractionDigits: 2 }).format(value / unit);
      return `${number} ${name}`;
    }
  }
  return `${Math.floor(value)} B`;
}
