// The owner's sharing of one cloud canvas: who may see it (only the owner, named accounts, anyone
// with the link), the named accounts and their roles, and a new link in place of the old one.
import { useEffect, useId, useRef, useState } from 'react';
import { currentShell } from '../../base/bridge/flag';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { Modal } from '../../base/ui/Modal';
import {
  addMember,
  changeFailureText,
  isDirty,
  readSharingSettings,
  removalChange,
  saveChange,
  visibleLink,
  type Member,
  type Role,
  type SharingChange,
  type SharingSettings,
  type Visibility,
} from './rules';
import '../account/account.css';
import './sharing.css';

export interface ShareDialogProps {
  canvasName: string;
  /** Without a body reads the settings; with one changes them; resolves the service's reply. */
  load: (body?: SharingChange) => Promise<unknown>;
  onClose: () => void;
  /** Writes the link to the clipboard (the shell's clipboard by default). */
  writeText?: (text: string) => Promise<void>;
  /** The web application's address (the page flag's by default). */
  webAddress?: string;
}

function shellWriteText(text: string): Promise<void> {
  const clipboard = currentShell()?.clipboard;
  if (!clipboard) return Promise.reject(new Error('The clipboard is unavailable'));
  return clipboard.writeText(text);
}

function visibilityHint(visibility: Visibility): string {
  if (visibility === 'private') return translate('画布是私有的，只有你可以访问。');
  if (visibility === 'restricted') return translate('仅下方账号登录后可查看。');
  return translate('持链接者无需登录即可查看，请谨慎分享。');
}

function RoleSelect({ value, label, disabled, onChange }: { value: Role; label: string; disabled: boolean; onChange: (role: Role) => void }) {
  return (
    <select className="kd-input share-role" aria-label={label} value={value} disabled={disabled} onChange={(event) => onChange(event.target.value as Role)}>
      <option value="viewer">{translate('可查看')}</option>
      <option value="editor">{translate('可编辑')}</option>
    </select>
  );
}

export function ShareDialog({ canvasName, load, onClose, writeText = shellWriteText, webAddress }: ShareDialogProps) {
  useLanguage();
  const [saved, setSaved] = useState<SharingSettings | undefined>(undefined);
  const [visibility, setVisibility] = useState<Visibility>('private');
  const [members, setMembers] = useState<readonly Member[]>([]);
  const [rotate, setRotate] = useState(false);
  const [newEmail, setNewEmail] = useState('');
  const [newRole, setNewRole] = useState<Role>('viewer');
  const [busy, setBusy] = useState(true);
  const [error, setError] = useState('');
  const [copied, setCopied] = useState(false);
  const visibilityId = useId();
  const loadRef = useRef(load);
  useEffect(() => {
    loadRef.current = load;
  });

  const apply = (settings: SharingSettings) => {
    setSaved(settings);
    setVisibility(settings.visibility);
    setMembers(settings.members);
    setRotate(false);
    setCopied(false);
  };

  useEffect(() => {
    let current = true;
    loadRef
      .current()
      .then((reply) => {
        if (current) apply(readSharingSettings(reply));
      })
      .catch(() => {
        if (current) setError(translate('无法读取分享设置，请关闭后重试。'));
      })
      .finally(() => {
        if (current) setBusy(false);
      });
    return () => {
      current = false;
    };
  }, []);

  const change = async (body: SharingChange, after: (settings: SharingSettings) => void) => {
    setBusy(true);
    setError('');
    try {
      after(readSharingSettings(await loadRef.current(body)));
    } catch (failure) {
      setError(changeFailureText(failure));
    } finally {
      setBusy(false);
    }
  };

  const edit = { visibility, members: [...members], rotate };
  const dirty = isDirty(saved, edit);
  const link = visibleLink(saved, edit, webAddress);

  const add = () => {
    const next = addMember(members, newEmail, newRole);
    if (next === members) return;
    setMembers(next);
    setNewEmail('');
  };

  const remove = (email: string) => {
    if (!saved || !saved.members.some((member) => member.email === email)) {
      setMembers((list) => list.filter((member) => member.email !== email));
      return;
    }
    void change(removalChange(saved, email), (settings) => {
      // Only the saved settings and that member change; other unsaved edits stay.
      setSaved(settings);
      setMembers((list) => list.filter((member) => member.email !== email));
      setCopied(false);
    });
  };

  const copy = async () => {
    if (!link) return;
    try {
      await writeText(link);
      setCopied(true);
    } catch {
      setError(translate('复制失败，请手动复制链接。'));
    }
  };

  return (
    <Modal title={translate('分享画布')} dismissible={!busy} onClose={onClose} className="share-dialog">
      <p className="share-canvas-name">{canvasName}</p>
      <div className="dialog-field">
        <label htmlFor={visibilityId}>{translate('谁可以查看')}</label>
        <select id={visibilityId} className="kd-input" value={visibility} disabled={busy} onChange={(event) => setVisibility(event.target.value as Visibility)}>
          <option value="private">{translate('仅自己')}</option>
          <option value="restricted">{translate('指定账号')}</option>
          <option value="link">{translate('持链接的任何人')}</option>
        </select>
        <span className="share-hint">{visibilityHint(visibility)}</span>
      </div>

      {visibility !== 'private' ? (
        <>
          <div className="dialog-field">
            <span>{translate('画布链接')}</span>
            {link ? (
              <div className="share-link-row">
                <input className="kd-input" readOnly aria-label={translate('分享链接')} value={link} disabled={busy} onFocus={(event) => event.currentTarget.select()} />
                <button type="button" className="kd-button" disabled={busy} onClick={() => void copy()}>
                  {copied ? translate('已复制') : translate('复制链接')}
                </button>
              </div>
            ) : (
              <span className="share-hint">{translate('保存后会生成画布链接。')}</span>
            )}
          </div>
          <ul className="share-members">
            {members.map((member) => (
              <li key={member.email}>
                <span className="share-member-email">{member.email}</span>
                <RoleSelect
                  value={member.role}
                  label={translate('成员权限')}
                  disabled={busy}
                  onChange={(role) => setMembers((list) => list.map((m) => (m.email === member.email ? { ...m, role } : m)))}
                />
                <button
                  type="button"
                  className="kd-button kd-small"
                  aria-label={translate('移除 {email}', { email: member.email })}
                  title={translate('移除访问权限')}
                  disabled={busy}
                  onClick={() => remove(member.email)}
                >
                  {translate('移除')}
                </button>
              </li>
            ))}
          </ul>
          <div className="share-add">
            <input
              type="email"
              className="kd-input"
              aria-label={translate('账号邮箱')}
              placeholder={translate('账号邮箱')}
              value={newEmail}
              disabled={busy}
              onChange={(event) => setNewEmail(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === 'Enter') {
                  event.preventDefault();
                  add();
                }
              }}
            />
            <RoleSelect value={newRole} label={translate('新成员权限')} disabled={busy} onChange={setNewRole} />
            <button type="button" className="kd-button" disabled={busy || newEmail.trim() === ''} onClick={add}>
              {translate('添加')}
            </button>
          </div>
          <p className="account-muted">{translate('编辑者必须登录。只有拥有者能管理权限和删除整张画布。')}</p>
          {saved?.token !== undefined ? (
            <label className="share-rotate">
              <input type="checkbox" checked={rotate} disabled={busy} onChange={(event) => setRotate(event.target.checked)} />
              <span>{translate('生成新链接，使旧链接失效')}</span>
            </label>
          ) : null}
        </>
      ) : null}

      {dirty ? <p className="share-dirty">{translate('更改将在保存后生效。')}</p> : null}
      {error !== '' ? (
        <p className="form-error" role="alert">
          {error}
        </p>
      ) : null}
      <div className="dialog-buttons">
        <button type="button" className="kd-button" disabled={busy} onClick={onClose}>
          {translate('关闭')}
        </button>
        <button
          type="button"
          className="kd-button kd-primary"
          disabled={busy || !saved || !dirty}
          onClick={() => {
            if (saved) void change(saveChange(saved, edit), apply);
          }}
        >
          {busy ? translate('正在保存') : translate('保存')}
        </button>
      </div>
    </Modal>
  );
}
