// The dialog frame every dialog of the interface uses: a backdrop, a box with a header (title and a
// close button) and the dialog's content. While it is open the dialog sees key presses first: Escape
// closes a dismissible dialog, Tab and Shift+Tab keep the focus among its controls. Focus moves into
// the dialog when it opens and back to where it was when it closes.
import { useEffect, useId, useLayoutEffect, useRef, type ReactNode } from 'react';
import { translate } from '../i18n/translate';
import { useLanguage } from '../i18n/useLanguage';
import { useNativeTooltipsOff } from './nativeTooltips';
import './ui.css';

export interface ModalProps {
  title: string;
  onClose: () => void;
  children: ReactNode;
  /** A wider box. */
  wide?: boolean;
  /** When false the close button is disabled and neither Escape nor the backdrop closes. Default true. */
  dismissible?: boolean;
  /** A press on the backdrop itself closes (when dismissible). Default true. */
  closeOnBackdrop?: boolean;
  /** An extra class on the dialog box. */
  className?: string;
}

const FIRST_FIELD = 'input:not([type="hidden"]):not([disabled]), textarea:not([disabled]), [contenteditable]:not([contenteditable="false"])';
const TABBABLE = 'button:not([disabled]), input:not([type="hidden"]):not([disabled]), textarea:not([disabled]), select:not([disabled]), [tabindex="0"]';

/** Elements inside a dialog that keep Escape for themselves: shortcut recorders and open popups. */
const KEEPS_ESCAPE = '[data-shortcut-recorder], [aria-expanded="true"]';

// Open dialogs, innermost last: only the innermost one answers keys.
const openDialogs: HTMLElement[] = [];

function visible(element: HTMLElement): boolean {
  if (element.closest('[hidden], [inert]')) return false;
  const style = getComputedStyle(element);
  return style.display !== 'none' && style.visibility !== 'hidden';
}

/** The controls Tab moves between inside `box`, in document order. */
export function tabbableIn(box: HTMLElement): HTMLElement[] {
  return [...box.querySelectorAll<HTMLElement>(TABBABLE)].filter(visible);
}

function initialFocus(box: HTMLElement): HTMLElement | null {
  const fields = [...box.querySelectorAll<HTMLElement>(FIRST_FIELD)].filter(visible);
  if (fields.length > 0) return fields[0];
  // The header's close button comes first in the box but is the last choice for the first focus.
  const buttons = [...box.querySelectorAll<HTMLButtonElement>('button:not([disabled])')].filter(visible);
  return buttons.find((button) => !button.classList.contains('modal-close')) ?? buttons[0] ?? null;
}

export function Modal({ title, onClose, children, wide = false, dismissible = true, closeOnBackdrop = true, className }: ModalProps) {
  useLanguage();
  useNativeTooltipsOff();
  const boxRef = useRef<HTMLDivElement>(null);
  const titleId = useId();
  // The latest options for the key listener, which is registered once.
  const latest = useRef({ onClose, dismissible });
  useLayoutEffect(() => {
    latest.current = { onClose, dismissible };
  });

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return undefined;
    const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    openDialogs.push(box);
    if (!box.contains(document.activeElement)) initialFocus(box)?.focus();

    function onKeyDown(event: KeyboardEvent) {
      if (openDialogs[openDialogs.length - 1] !== box || !box) return;
      if (event.key === 'Escape') {
        const target = event.target instanceof Element ? event.target : null;
        if (target && box.contains(target) && target.closest(KEEPS_ESCAPE)) return;
        event.preventDefault();
        event.stopPropagation();
        if (latest.current.dismissible) latest.current.onClose();
        return;
      }
      if (event.key !== 'Tab') return;
      event.preventDefault();
      event.stopPropagation();
      const controls = tabbableIn(box);
      if (controls.length === 0) return;
      const index = controls.indexOf(document.activeElement as HTMLElement);
      const next = event.shiftKey
        ? controls[index <= 0 ? controls.length - 1 : index - 1]
        : controls[index < 0 || index === controls.length - 1 ? 0 : index + 1];
      next.focus();
    }

    window.addEventListener('keydown', onKeyDown, true);
    return () => {
      window.removeEventListener('keydown', onKeyDown, true);
      const at = openDialogs.lastIndexOf(box);
      if (at >= 0) openDialogs.splice(at, 1);
      if (previous && previous.isConnected) previous.focus();
    };
  }, []);

  return (
    <div
      className="modal-backdrop"
      onPointerDown={(event) => {
        if (event.target === event.currentTarget && dismissible && closeOnBackdrop) onClose();
      }}
    >
      <div
        ref={boxRef}
        className={['modal', wide ? 'modal-wide' : '', className ?? ''].filter(Boolean).join(' ')}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
      >
        <header className="modal-header">
          <h2 id={titleId} className="modal-title">
            {title}
          </h2>
          <button type="button" className="modal-close" aria-label={translate('关闭')} title={translate('关闭')} disabled={!dismissible} onClick={onClose}>
            <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
              <path d="M4 4l8 8M12 4l-8 8" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
            </svg>
          </button>
        </header>
        <div className="modal-body">{children}</div>
      </div>
    </div>
  );
}
