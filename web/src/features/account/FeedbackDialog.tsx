// The "feedback" dialog: a suggestion and an optional reply address, sent to the maker's service.
// A suggestion longer than 2,000 characters, or one whose JSON would be larger than the native
// side forwards, cannot be submitted; nothing is sent for it.
import { useState } from 'react';
import { currentShell } from '../../base/bridge/flag';
import { currentLanguage } from '../../base/i18n/current';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { Modal } from '../../base/ui/Modal';
import {
  checkFeedback,
  FEEDBACK_EMAIL_LIMIT,
  FEEDBACK_FIELD_LIMIT,
  FEEDBACK_MESSAGE_LIMIT,
  FeedbackError,
  sendFeedback,
  type FeedbackFailure,
  type FeedbackInput,
} from './feedback';
import './account.css';

/** The address shown when the page flag carries none. */
export const FALLBACK_SUPPORT_EMAIL = 'support@kelpdawn.app';

export interface FeedbackDialogProps {
  onClose: () => void;
  /** Sends the suggestion (`sendFeedback` by default); rejects with a `FeedbackError`. */
  send?: (input: FeedbackInput) => Promise<void>;
  /** The maker's support address (the page flag's by default). */
  supportEmail?: string;
}

// The field accepts 2,200 characters counted as code points (a length limit of the element would
// count UTF-16 units and stop astral characters at half the number).
function fieldText(text: string): string {
  if (text.length <= FEEDBACK_FIELD_LIMIT) return text;
  const characters = Array.from(text);
  return characters.length <= FEEDBACK_FIELD_LIMIT ? text : characters.slice(0, FEEDBACK_FIELD_LIMIT).join('');
}

function failureText(reason: FeedbackFailure, email: string): string {
  if (reason === 'rate_limited') return translate('提交得有点频繁，请过一会儿再试。');
  if (reason === 'invalid') return translate('请检查联系邮箱是否填写正确。');
  return translate('暂时无法提交，请稍后再试，也可以发邮件到 {email}。', { email });
}

export function FeedbackDialog({ onClose, send = sendFeedback, supportEmail }: FeedbackDialogProps) {
  useLanguage();
  const [message, setMessage] = useState('');
  const [contactEmail, setContactEmail] = useState('');
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [failure, setFailure] = useState<FeedbackFailure | null>(null);
  const email = supportEmail ?? currentShell()?.supportEmail ?? FALLBACK_SUPPORT_EMAIL;
  const check = checkFeedback({ message, contactEmail }, currentLanguage());
  const blank = message.trim() === '';

  const submit = async () => {
    if (sending || !check.sendable) return;
    setSending(true);
    setFailure(null);
    try {
      await send({ message, contactEmail });
      setSent(true);
    } catch (error) {
      setFailure(error instanceof FeedbackError ? error.reason : 'unavailable');
    } finally {
      setSending(false);
    }
  };

  return (
    <Modal title={translate('提建议')} dismissible={!sending} closeOnBackdrop={blank || sent} onClose={onClose} className="feedback-dialog">
      {sent ? (
        <div className="feedback-done">
          <p>{translate('已收到，谢谢你的建议。')}</p>
          <div className="dialog-buttons">
            <button type="button" className="kd-button kd-primary" onClick={onClose}>
              {translate('完成')}
            </button>
          </div>
        </div>
      ) : (
        <form
          className="feedback-form"
          noValidate
          onSubmit={(event) => {
            event.preventDefault();
            void submit();
          }}
        >
          <label className="dialog-field">
            <span>{translate('你的建议')}</span>
            <textarea
              rows={6}
              placeholder={translate('想要的功能、遇到的问题，或者任何想法。')}
              value={message}
              disabled={sending}
              onChange={(event) => setMessage(fieldText(event.target.value))}
            />
          </label>
          <div className="feedback-meta">
            <span className={check.over ? 'feedback-count over' : 'feedback-count'}>
              {check.count} / {FEEDBACK_MESSAGE_LIMIT}
            </span>
            {check.tooLarge ? (
              <span className="feedback-too-long" role="status">
                {translate('内容太长，无法提交。请删减一些文字或特殊字符。')}
              </span>
            ) : null}
          </div>
          <label className="dialog-field">
            <span>{translate('联系邮箱（选填）')}</span>
            <input
              type="email"
              maxLength={FEEDBACK_EMAIL_LIMIT}
              placeholder={translate('想让我们回复你时填写')}
              value={contactEmail}
              disabled={sending}
              onChange={(event) => setContactEmail(event.target.value)}
            />
          </label>
          <p className="account-muted">{translate('会附带软件版本、系统和界面语言；登录时也会附带你的账号。')}</p>
          {failure ? (
            <p className="form-error" role="alert">
              {failureText(failure, email)}
            </p>
          ) : null}
          <div className="dialog-buttons">
            <button type="button" className="kd-button" disabled={sending} onClick={onClose}>
              {translate('取消')}
            </button>
            <button type="submit" className="kd-button kd-primary" disabled={sending || !check.sendable}>
              {sending ? translate('正在提交…') : translate('提交')}
            </button>
          </div>
        </form>
      )}
    </Modal>
  );
}
