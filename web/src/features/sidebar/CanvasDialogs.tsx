// The canvas dialogs of the sidebar and the top bar: naming a new or renamed canvas, confirming a
// deletion, and the help page with the canvas shortcuts.
import { useState, type FormEvent, type ReactNode } from 'react';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { shortcutLabel } from '../../base/preferences/shortcuts';
import { Modal } from '../../base/ui/Modal';
import { NAME_LIMIT } from './actions';
import './sidebar.css';

export interface CanvasNameDialogProps {
  kind: 'new' | 'rename';
  /** The name the field starts with ("" for a new canvas). */
  initialName: string;
  /** The main view's busy label ("" when idle). */
  busyText: string;
  /** For "new": why no cloud canvas can be made now, or null. */
  blockedReason?: string | null;
  /** Called with the trimmed, non-empty name. */
  onSubmit: (name: string) => void;
  onClose: () => void;
}

export function CanvasNameDialog({ kind, initialName, busyText, blockedReason = null, onSubmit, onClose }: CanvasNameDialogProps) {
  useLanguage();
  const [name, setName] = useState(initialName);
  const blocked = kind === 'new' && blockedReason !== null;
  const disabled = busyText !== '' || blocked;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    const trimmed = name.trim();
    if (disabled || trimmed === '') return;
    onSubmit(trimmed);
  };
  return (
    <Modal title={kind === 'new' ? translate('新建画布') : translate('重命名画布')} onClose={onClose}>
      <form className="sb-form" onSubmit={submit}>
        <label className="sb-field">
          <span>{translate('画布名称')}</span>
          <input value={name} required maxLength={NAME_LIMIT} autoComplete="off" onChange={(event) => setName(event.target.value)} />
        </label>
        {blocked && <p className="sb-blocked" role="status">{blockedReason}</p>}
        <div className="sb-dialog-actions">
          <button type="button" className="sb-button" onClick={onClose}>{translate('取消')}</button>
          <button type="submit" className="sb-button sb-primary" disabled={disabled}>
            {busyText !== '' ? translate('正在保存') : kind === 'new' ? translate('创建画布') : translate('保存名称')}
          </button>
        </div>
      </form>
    </Modal>
  );
}

/** The confirmation text of deleting a canvas from the title menu. */
export function deleteProjectMessage(name: string): string {
  return translate('删除「{v0}」？这台设备上不会保留备份。', { v0: name });
}

/** The confirmation text of deleting a cloud canvas from its row. */
export function deleteCanvasMessage(name: string): string {
  return translate('删除云画布「{v0}」？云端内容将被删除，其他设备也将无法打开。此操作无法撤销。', { v0: name });
}

export interface DeleteConfirmDialogProps {
  message: string;
  cancelDisabled?: boolean;
  confirmDisabled?: boolean;
  onConfirm: () => void;
  onClose: () => void;
}

/** The one deletion confirmation: title "删除画布", the message, cancel and a danger button. */
export function DeleteConfirmDialog({ message, cancelDisabled = false, confirmDisabled = false, onConfirm, onClose }: DeleteConfirmDialogProps) {
  useLanguage();
  return (
    <Modal title={translate('删除画布')} onClose={onClose} dismissible={!cancelDisabled}>
      <p className="sb-message">{message}</p>
      <div className="sb-dialog-actions">
        <button type="button" className="sb-button" disabled={cancelDisabled} onClick={onClose}>{translate('取消')}</button>
        <button type="button" className="sb-button sb-danger" disabled={confirmDisabled} onClick={onConfirm}>{translate('删除画布')}</button>
      </div>
    </Modal>
  );
}

export interface HelpDialogProps {
  /** The immersive shortcut preference. */
  immersiveShortcut: string;
  /** Closes the dialog and pastes the clipboard into the active canvas. */
  onCollectClipboard: () => void;
  /** Opens the feedback dialog. */
  onFeedback: () => void;
  onClose: () => void;
  mac?: boolean;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="sb-help-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

export function HelpDialog({ immersiveShortcut, onCollectClipboard, onFeedback, onClose, mac = false }: HelpDialogProps) {
  useLanguage();
  const key = (shortcut: string) => shortcutLabel(shortcut, mac);
  const rows: [string, string][] = [
    [translate('沉浸模式'), key(immersiveShortcut)],
    [translate('沉浸时移动窗口'), translate('直接拖动')],
    [translate('平移画布'), translate('空格 + 拖动 / 鼠标中键')],
    [translate('缩放画布'), translate('滚轮 / 触控板')],
    [translate('选择 / 手形工具'), 'V / H'],
    [translate('多选'), translate('Shift + 点击 / 空白处框选')],
    [translate('文字 / 矩形 / 箭头'), 'T / R / A'],
    [translate('适应画布'), 'F'],
    [translate('编组 / 取消编组'), `${key('Mod+G')} / Shift + G`],
    [translate('等比例缩放'), translate('Shift + 拖动角点')],
    [translate('撤销 / 重做'), `${key('Mod+Z')} / Shift + Z`],
    [translate('复制所选'), key('Mod+C')],
    [translate('粘贴'), key('Mod+V')],
    [translate('创建副本'), key('Mod+D')],
    [translate('删除所选 / 取消选择'), 'Delete / Esc'],
    [translate('立即保存'), key('Mod+S')],
  ];
  return (
    <Modal title={translate('使用帮助')} onClose={onClose} wide>
      <div className="sb-help">
        <Section title={translate('收集与保存')}>
          <p>{translate('可拖入或粘贴图片、视频、音频文件，也可以粘贴文字、截图和网址。')}</p>
          <p>{translate('画布保存在你的云端账号，并缓存在这台设备，离线时也能继续编辑。也可以导出画布包。')}</p>
          <button
            type="button"
            className="sb-button"
            onClick={() => {
              onClose();
              onCollectClipboard();
            }}
          >
            {translate('从剪贴板收集')}
          </button>
        </Section>
        <Section title={translate('画布快捷键')}>
          <dl className="sb-shortcuts">
            {rows.map(([label, keys]) => (
              <div key={label} className="sb-shortcut">
                <dt>{label}</dt>
                <dd><kbd>{keys}</kbd></dd>
              </div>
            ))}
          </dl>
        </Section>
        <Section title={translate('意见与建议')}>
          <p>{translate('有想法或遇到问题，告诉我们。')}</p>
          <button type="button" className="sb-button" onClick={onFeedback}>{translate('提建议')}</button>
        </Section>
        <p className="sb-note">{translate('网页以链接保存；音视频播放取决于系统支持的编码。')}</p>
      </div>
      <div className="sb-dialog-actions">
        <button type="button" className="sb-button sb-primary" onClick={onClose}>{translate('完成')}</button>
      </div>
    </Modal>
  );
}
