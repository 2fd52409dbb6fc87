// Sharing settings as the share dialog edits them: reading the service's reply, member addresses,
// what counts as a change, the share link and the failure texts.
import { currentShell } from '../../base/bridge/flag';
import { translate } from '../../base/i18n/translate';

export type Visibility = 'private' | 'restricted' | 'link';
export type Role = 'viewer' | 'editor';

export interface Member {
  email: string;
  role: Role;
}

export interface SharingSettings {
  visibility: Visibility;
  /** Opaque; sent back unchanged with a change. */
  version: unknown;
  members: Member[];
  token?: string;
}

export interface SharingChange {
  visibility: Visibility;
  version: unknown;
  members: Member[];
  rotate: boolean;
}

export interface SharingEdit {
  visibility: Visibility;
  members: Member[];
  rotate: boolean;
}

const VISIBILITIES: readonly string[] = ['private', 'restricted', 'link'];

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** The reply of the sharing route as the dialog uses it; anything else is refused. */
export function readSharingSettings(value: unknown): SharingSettings {
  if (!isObject(value) || typeof value.visibility !== 'string' || !VISIBILITIES.includes(value.visibility)) {
    throw new Error('Invalid sharing settings');
  }
  if (!Array.isArray(value.members)) throw new Error('Invalid sharing settings');
  const members = value.members.map((member: unknown): Member => {
    if (!isObject(member) || typeof member.email !== 'string' || (member.role !== 'viewer' && member.role !== 'editor')) {
      throw new Error('Invalid sharing settings');
    }
    return { email: member.email, role: member.role };
  });
  const settings: SharingSettings = { visibility: value.visibility as Visibility, version: value.version, members };
  if (typeof value.token === 'string' && value.token !== '') settings.token = value.token;
  return settings;
}

// Some text, an at sign, then a name with a dot; no white space anywhere.
const ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

/** The address as a member is kept: trimmed and lower-cased. */
export function memberAddress(typed: string): string {
  return typed.trim().toLowerCase();
}

/** The list with the typed address appended, or the list itself when the address is malformed or present. */
export function addMember(members: readonly Member[], typed: string, role: Role): readonly Member[] {
  const email = memberAddress(typed);
  if (!ADDRESS.test(email) || members.some((member) => member.email === email)) return members;
  return [...members, { email, role }];
}

/** Whether the edit differs from the saved settings (members compared in order). */
export function isDirty(saved: SharingSettings | undefined, edit: SharingEdit): boolean {
  if (!saved) return false;
  return edit.visibility !== saved.visibility || edit.rotate || JSON.stringify(edit.members) !== JSON.stringify(saved.members);
}

/** The cloud service's web address without trailing slashes, from the page flag. */
export function cloudWebAddress(): string {
  return (currentShell()?.cloudWebUrl ?? '').replace(/\/+$/, '');
}

/** The address that opens a share token in the web application. */
export function shareAddress(token: string, base: string = cloudWebAddress()): string {
  return `${base}/s/${encodeURIComponent(token)}`;
}

/** The link to show: only for saved, non-private settings with a token that the edit leaves alone. */
export function visibleLink(saved: SharingSettings | undefined, edit: SharingEdit, base: string = cloudWebAddress()): string | undefined {
  if (!saved || saved.token === undefined || saved.visibility === 'private') return undefined;
  if (edit.visibility !== saved.visibility || edit.rotate) return undefined;
  return shareAddress(saved.token, base);
}

/** The change that removes one saved member at once, leaving everything else as saved. */
export function removalChange(saved: SharingSettings, email: string): SharingChange {
  return {
    visibility: saved.visibility,
    version: saved.version,
    members: saved.members.filter((member) => member.email !== email),
    rotate: false,
  };
}

/** The change "保存" sends. */
export function saveChange(saved: SharingSettings, edit: SharingEdit): SharingChange {
  return { visibility: edit.visibility, version: saved.version, members: edit.members, rotate: edit.rotate };
}

function errorCode(error: unknown): string | undefined {
  if (isObject(error) || error instanceof Error) {
    const code = (error as { code?: unknown }).code;
    if (typeof code === 'string') return code;
  }
  return undefined;
}

/** The text shown when a change fails, by the failure's code. */
export function changeFailureText(error: unknown): string {
  const code = errorCode(error);
  if (code === 'share_account_unavailable') return translate('找不到这个已注册账号，请核对邮箱。');
  if (code === 'share_changed') return translate('分享设置已在另一端更改，请关闭后重新打开。');
  return translate('未能保存分享设置，请重试。');
}

/** A collaboration's display name: its name, or "未命名画布" when it has none. */
export function collaborationName(name: string): string {
  return name === '' ? translate('未命名画布') : name;
}
