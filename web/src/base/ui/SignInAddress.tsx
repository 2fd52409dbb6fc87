// What a browser sign-in shows when no browser could be opened: the sign-in address, selectable,
// with a button that copies it. The sign-in goes on waiting for the browser's callback meanwhile.
import { useState } from 'react';
import { currentShell } from '../bridge/flag';
import { translate } from '../i18n/translate';
import { useLanguage } from '../i18n/useLanguage';
import './ui.css';

function shellWriteText(text: string): Promise<void> {
  const clipboard = currentShell()?.clipboard;
  if (clipboard) return clipboard.writeText(text);
  return navigator.clipboard.writeText(text);
}

export function SignInAddress({ url, writeText = shellWriteText }: { url: string; writeText?: (text: string) => Promise<void> }) {
  useLanguage();
  const [copy, setCopy] = useState<{ url: string; state: 'copied' | 'failed' } | null>(null);
  const state = copy?.url === url ? copy.state : 'idle';
  return (
    <div className="sign-in-address" role="status">
      <p>{translate('无法打开浏览器。请复制下面的登录地址，在浏览器中打开；登录完成后会自动回到这里。')}</p>
      <div className="sign-in-address-row">
        <input
          type="text"
          readOnly
          value={url}
          aria-label={translate('登录地址')}
          onFocus={(event) => event.currentTarget.select()}
        />
        <button
          type="button"
          className="secondary-button"
          onClick={() => {
            writeText(url).then(
              () => setCopy({ url, state: 'copied' }),
              () => setCopy({ url, state: 'failed' }),
            );
          }}
        >
          {state === 'copied' ? translate('已复制') : translate('复制')}
        </button>
      </div>
      {state === 'failed' && <p role="alert">{translate('复制失败，请手动复制链接。')}</p>}
    </div>
  );
}
