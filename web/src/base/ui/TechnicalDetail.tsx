// A failure's technical detail: collapsed under "技术细节"; a detail the user can read is shown
// translated as a paragraph, anything else as code. Controls given as children follow the detail
// inside the block.
import type { ReactNode } from 'react';
import { isUserFacingText, translate } from '../i18n/translate';
import { useLanguage } from '../i18n/useLanguage';
import './ui.css';

export function TechnicalDetail({ detail, onOpen, children }: { detail: string; onOpen?: () => void; children?: ReactNode }) {
  useLanguage();
  if (detail === '' && !children) return null;
  const readable = isUserFacingText(detail);
  return (
    <details
      className="technical-detail"
      onToggle={(event) => {
        if ((event.currentTarget as HTMLDetailsElement).open) onOpen?.();
      }}
    >
      <summary>{translate('技术细节')}</summary>
      {detail === '' ? null : readable ? <p>{translate(detail)}</p> : <code>{detail}</code>}
      {children}
    </details>
  );
}
