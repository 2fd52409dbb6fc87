// A failure's technical detail: collapsed under "技术细节"; a detail the user can read is shown
// translated as a paragraph, anything else as code.
import { isUserFacingText, translate } from '../i18n/translate';
import { useLanguage } from '../i18n/useLanguage';
import './ui.css';

export function TechnicalDetail({ detail, onOpen }: { detail: string; onOpen?: () => void }) {
  useLanguage();
  if (detail === '') return null;
  const readable = isUserFacingText(detail);
  return (
    <details
      className="technical-detail"
      onToggle={(event) => {
        if ((event.currentTarget as HTMLDetailsElement).open) onOpen?.();
      }}
    >
      <summary>{translate('技术细节')}</summary>
      {readable ? <p>{translate(detail)}</p> : <code>{detail}</code>}
    </details>
  );
}
