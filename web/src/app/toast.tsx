// The main view's one toast: a new message replaces the previous one; it hides itself after 10 s
// for an error and 4 s otherwise, unless its technical detail was opened.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorNotice } from '../base/i18n/errorNotice';
import { translate } from '../base/i18n/translate';
import { useLanguage } from '../base/i18n/useLanguage';
import { TechnicalDetail } from '../base/ui/TechnicalDetail';

export const ERROR_TOAST_MS = 10_000;
export const INFO_TOAST_MS = 4_000;

export interface ToastState {
  id: number;
  /** Shown through `translate`, so a source text follows a change of language. */
  message: string;
  error: boolean;
  detail?: string;
}

export type Notify = (message: string, error?: boolean, detail?: string) => void;
export type NotifyError = (error: unknown, fallback?: string) => void;

export interface ToastView {
  toast: ToastState | null;
  notify: Notify;
  notifyError: NotifyError;
  dismiss: () => void;
  /** The detail was opened: the toast stays until closed. */
  hold: () => void;
}

export function useToast(): ToastView {
  const [toast, setToast] = useState<ToastState | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const serial = useRef(0);

  const stopTimer = useCallback(() => {
    if (timer.current !== undefined) clearTimeout(timer.current);
    timer.current = undefined;
  }, []);

  const notify = useCallback<Notify>(
    (message, error = false, detail) => {
      stopTimer();
      const id = ++serial.current;
      setToast({ id, message, error, ...(detail ? { detail } : {}) });
      timer.current = setTimeout(() => {
        timer.current = undefined;
        setToast((current) => (current?.id === id ? null : current));
      }, error ? ERROR_TOAST_MS : INFO_TOAST_MS);
    },
    [stopTimer],
  );

  const notifyError = useCallback<NotifyError>(
    (error, fallback) => {
      const notice = errorNotice(error, fallback);
      notify(notice.message, true, notice.detail);
    },
    [notify],
  );

  const dismiss = useCallback(() => {
    stopTimer();
    setToast(null);
  }, [stopTimer]);

  useEffect(() => stopTimer, [stopTimer]);

  return { toast, notify, notifyError, dismiss, hold: stopTimer };
}

export function Toast({ view }: { view: ToastView }) {
  useLanguage();
  const { toast } = view;
  if (!toast) return null;
  return (
    <div
      key={toast.id}
      className={`toast${toast.error ? ' toast-error' : ''}`}
      role={toast.error ? 'alert' : 'status'}
    >
      <div className="toast-body">
        <p className="toast-message">{translate(toast.message)}</p>
        {toast.detail && <TechnicalDetail detail={toast.detail} onOpen={view.hold} />}
      </div>
      <button type="button" className="toast-close" aria-label={translate('关闭消息')} onClick={view.dismiss}>
        ×
      </button>
    </div>
  );
}
