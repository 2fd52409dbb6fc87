import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installShell, type ShellFlag } from '../../base/bridge/flag';
import { setLanguage } from '../../base/i18n/current';
import { SyncTransportError } from '../../services/cloudSync/errors';
import {
  addMember,
  changeFailureText,
  cloudWebAddress,
  collaborationName,
  isDirty,
  readSharingSettings,
  removalChange,
  saveChange,
  shareAddress,
  visibleLink,
  type Member,
  type SharingEdit,
  type SharingSettings,
} from './rules';

beforeEach(() => setLanguage('zh-CN'));

afterEach(() => {
  setLanguage('zh-CN');
  installShell(undefined);
});

const BASE = 'https://web.example';
const saved: SharingSettings = {
  visibility: 'link',
  version: 7,
  members: [{ email: 'ann@example.com', role: 'editor' }],
  token: 'tok_123',
};
const unchanged: SharingEdit = { visibility: 'link', members: saved.members, rotate: false };

describe('share settings', () => {
  it('reads the reply and ignores further keys', () => {
    expect(readSharingSettings({ canvasId: 'c', visibility: 'restricted', version: 'v9', members: [{ email: 'a@b.co', role: 'viewer', extra: 1 }] })).toEqual({
      visibility: 'restricted',
      version: 'v9',
      members: [{ email: 'a@b.co', role: 'viewer' }],
    });
  });

  it.each([null, [], { visibility: 'public', version: 1, members: [] }, { visibility: 'link', version: 1 }, { visibility: 'link', version: 1, members: [{ email: 'a@b.co', role: 'owner' }] }])(
    'refuses the reply %j',
    (reply) => {
      expect(() => readSharingSettings(reply)).toThrow('Invalid sharing settings');
    },
  );

  it.each<[string, string, string[]]>([
    ['  Bob@Example.COM ', 'viewer', ['ann@example.com', 'bob@example.com']],
    ['ANN@example.com', 'viewer', ['ann@example.com']],
    ['no-at-sign.example.com', 'viewer', ['ann@example.com']],
    ['bob@localhost', 'viewer', ['ann@example.com']],
    ['bo b@example.com', 'viewer', ['ann@example.com']],
    ['@example.com', 'viewer', ['ann@example.com']],
    ['', 'viewer', ['ann@example.com']],
  ])('adding %j', (typed, role, emails) => {
    const next = addMember(saved.members, typed, role as Member['role']);
    expect(next.map((m) => m.email)).toEqual(emails);
    if (emails.length === saved.members.length) expect(next).toBe(saved.members);
  });

  it.each<[string, SharingEdit, boolean]>([
    ['nothing changed', unchanged, false],
    ['another visibility', { ...unchanged, visibility: 'restricted' }, true],
    ['rotate set', { ...unchanged, rotate: true }, true],
    ['a role changed', { ...unchanged, members: [{ email: 'ann@example.com', role: 'viewer' }] }, true],
    ['a member added', { ...unchanged, members: [...saved.members, { email: 'b@c.de', role: 'viewer' }] }, true],
  ])('dirty when %s', (_name, edit, dirty) => {
    expect(isDirty(saved, edit)).toBe(dirty);
    expect(isDirty(undefined, edit)).toBe(false);
  });

  it('compares members in order', () => {
    const two: SharingSettings = { ...saved, members: [{ email: 'a@b.co', role: 'viewer' }, { email: 'c@d.ef', role: 'viewer' }] };
    expect(isDirty(two, { visibility: 'link', rotate: false, members: [...two.members].reverse() })).toBe(true);
  });

  it.each<[string, SharingSettings | undefined, SharingEdit, string | undefined]>([
    ['saved link', saved, unchanged, `${BASE}/s/tok_123`],
    ['not loaded', undefined, unchanged, undefined],
    ['visibility edited away', saved, { ...unchanged, visibility: 'restricted' }, undefined],
    ['rotate pending', saved, { ...unchanged, rotate: true }, undefined],
    ['saved private', { ...saved, visibility: 'private' }, { ...unchanged, visibility: 'private' }, undefined],
    ['no token yet', { ...saved, token: undefined }, unchanged, undefined],
    ['restricted with a token', { ...saved, visibility: 'restricted' }, { ...unchanged, visibility: 'restricted' }, `${BASE}/s/tok_123`],
  ])('link: %s', (_name, settings, edit, link) => {
    expect(visibleLink(settings, edit, BASE)).toBe(link);
  });

  it('takes the web address from the page flag', () => {
    installShell({ desktop: true, windowLabel: 'main', cloudWebUrl: 'http://127.0.0.1:4100//' } as unknown as ShellFlag);
    expect(cloudWebAddress()).toBe('http://127.0.0.1:4100');
    expect(shareAddress('a-b_c')).toBe('http://127.0.0.1:4100/s/a-b_c');
  });

  it('builds the removal and save changes from the saved version', () => {
    const settings: SharingSettings = { ...saved, members: [...saved.members, { email: 'bob@example.com', role: 'viewer' }] };
    expect(removalChange(settings, 'ann@example.com')).toEqual({
      visibility: 'link',
      version: 7,
      members: [{ email: 'bob@example.com', role: 'viewer' }],
      rotate: false,
    });
    expect(saveChange(settings, { visibility: 'private', members: [], rotate: true })).toEqual({ visibility: 'private', version: 7, members: [], rotate: true });
  });

  it.each<[unknown, string]>([
    [new SyncTransportError('error', { code: 'share_account_unavailable', status: 422 }), '找不到这个已注册账号，请核对邮箱。'],
    [new SyncTransportError('conflict', { code: 'share_changed', status: 409 }), '分享设置已在另一端更改，请关闭后重新打开。'],
    [new SyncTransportError('retryable', { fault: 'network' }), '未能保存分享设置，请重试。'],
    [new Error('Sharing unavailable'), '未能保存分享设置，请重试。'],
  ])('failure %#', (error, text) => {
    expect(changeFailureText(error)).toBe(text);
  });

  it('names an unnamed collaboration', () => {
    expect(collaborationName('')).toBe('未命名画布');
    setLanguage('en');
    expect(collaborationName('')).toBe('Untitled canvas');
    expect(collaborationName('Trip')).toBe('Trip');
  });
});
