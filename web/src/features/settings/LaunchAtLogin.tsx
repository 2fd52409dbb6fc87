// The launch-at-login switch: reads the registration when shown, changes it on demand, and shows
// what the shell replies.
import { useEffect, useState } from 'react';
import { currentShell } from '../../base/bridge/flag';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';

export const AUTOSTART_FAILURE = '无法更新开机启动设置，请在系统设置中检查。';

function autostart(args: Record<string, unknown>): Promise<boolean> {
  const shell = currentShell();
  if (!shell) return Promise.reject(new Error('The desktop shell is unavailable'));
  return shell.invoke('desktop_autostart', args).then((reply) => {
    if (typeof reply !== 'boolean') throw new Error('Unexpected autostart reply');
    return reply;
  });
}

export function LaunchAtLogin() {
  useLanguage();
  const [enabled, setEnabled] = useState(false);
  const [busy, setBusy] = useState(true);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    let alive = true;
    autostart({}).then(
      (reply) => {
        if (!alive) return;
        setEnabled(reply);
        setBusy(false);
      },
      () => {
        if (!alive) return;
        setFailed(true);
        setBusy(false);
      },
    );
    return () => {
      alive = false;
    };
  }, []);

  const change = (next: boolean) => {
    setBusy(true);
    setFailed(false);
    autostart({ enabled: next })
      .then(setEnabled, () => setFailed(true))
      .finally(() => setBusy(false));
  };

  return (
    <div className="settings-switch-block">
      <label className="settings-row settings-switch">
        <span className="settings-label">{translate('开机启动')}</span>
        <input
          type="checkbox"
          role="switch"
          checked={enabled}
          disabled={busy}
          onChange={(event) => change(event.target.checked)}
        />
      </label>
      {failed && (
        <p className="settings-error" role="alert">
          {translate(AUTOSTART_FAILURE)}
        </p>
      )}
    </div>
  );
}
