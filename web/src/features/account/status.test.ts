import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import type { Language } from '../../base/i18n/languages';
import { accountLabel } from './accountLabel';
import { formatSize, statusLabel, type CanvasStatus } from './status';

beforeEach(() => setLanguage('zh-CN'));
afterEach(() => setLanguage('zh-CN'));

describe('formatSize', () => {
  it.each<[number, Language, string]>([
    [0, 'en', '0 B'],
    [999, 'en', '999 B'],
    [1_000, 'en', '1 KB'],
    [1_500, 'zh-CN', '1.5 KB'],
    [999_999, 'en', '1,000 KB'],
    [1_000_000, 'en', '1 MB'],
    [12_345_678, 'zh-TW', '12.35 MB'],
    [1_234_567_890, 'en', '1.23 GB'],
    [20_000_000_000, 'en', '20 GB'],
    [1_234_567_890_000, 'en', '1,234.57 GB'],
    [-5, 'en', '0 B'],
    [Number.NaN, 'en', '0 B'],
  ])('%d bytes in %s read %s', (bytes, language, text) => {
    expect(formatSize(bytes, language)).toBe(text);
  });

  it('follows the current language by default', () => {
    setLanguage('en');
    expect(formatSize(2_500_000)).toBe('2.5 MB');
  });
});

describe('statusLabel', () => {
  const rows: [CanvasStatus, string, string, string][] = [
    ['local_only', '仅保存在本机', '僅儲存在本機', 'Local only'],
    ['queued', '有待上传的更改', '有待上傳的變更', 'Changes ready to upload'],
    ['uploading', '正在上传…', '正在上傳…', 'Uploading...'],
    ['synced', '已同步到云端', '已同步至雲端', 'Saved to cloud'],
    ['live', '已同步到云端', '已同步至雲端', 'Saved to cloud'],
    ['offline', '离线，等待上传', '離線，等待上傳', 'Offline · upload pending'],
    ['needs_login', '请重新登录', '請重新登入', 'Sign in again'],
    ['quota_exceeded', '云端空间不足', '雲端空間不足', 'Cloud storage is full'],
    ['conflict', '存在版本冲突', '存在版本衝突', 'Version conflict'],
    ['remote_deleted', '云画布已删除', '雲端畫布已刪除', 'Cloud canvas deleted'],
    ['error', '上传未完成', '上傳未完成', 'Upload incomplete'],
    ['other_account', '属于其他账号', '屬於其他帳號', 'Belongs to another account'],
  ];
  it.each(rows)('%s', (status, simplified, traditional, english) => {
    setLanguage('zh-CN');
    expect(statusLabel(status)).toBe(simplified);
    setLanguage('zh-TW');
    expect(statusLabel(status)).toBe(traditional);
    setLanguage('en');
    expect(statusLabel(status)).toBe(english);
  });
});

describe('accountLabel', () => {
  it.each<[string | null, string | null, string, string]>([
    ['ann@example.com', 'Ann Lee', 'Ann Lee', 'A'],
    ['bob@example.com', '', 'bob', 'B'],
    ['  zoë @example.com', null, 'zoë', 'Z'],
    ['@example.com', '  ', '我的账号', '我'],
    [null, null, '我的账号', '我'],
    ['x@y.z', '𝒜lice', '𝒜lice', '𝒜'],
  ])('%s / %s → %s (%s)', (email, name, label, initial) => {
    expect(accountLabel(email, name)).toEqual({ name: label, initial });
  });
});
