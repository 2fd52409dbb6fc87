// The update flow and the settings dialog as the main view hosts them: the real check and install
// controllers on the test host's updater, the notice, the update dialog and the settings dialog.
// The save step checkpoints a workspace in the host's data directory, as the main view's does.
// Query: ?auto=1 lets the automatic check run; ?settings=<page> opens the settings on that page.
import '../../src/base/i18n/current';
import '../../src/base/preferences/theme.css';
// The interface's built-in fonts, after the theme as the page entry has them (CJK glyphs included).
import '../../src/base/fonts/fonts.css';
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { pageBridge } from '../../src/base/bridge/nativeBridge';
import { isLanguage } from '../../src/base/i18n/languages';
import { LegacyCanvasList, type LegacyRow } from '../../src/features/legacy';
import { createWorkspace } from '../../src/base/model/document';
import { usePreferences } from '../../src/base/preferences/usePreferences';
import { SettingsDialog, type SettingsPage } from '../../src/features/settings';
import { UpdateDialog, UpdateNotice, useUpdateCheck, useUpdateInstall } from '../../src/features/update';

const query = new URLSearchParams(window.location.search);
const auto = query.get('auto') === '1';
const settingsPage = query.get('settings') as SettingsPage | null;

const LEGACY_ROWS: LegacyRow[] = [
  { id: 'local:moodboard', title: '旧版灵感板', itemCount: 24, updatedAt: '2026-03-02T08:15:00.000Z' },
  { id: 'local:trip', title: 'Trip references', itemCount: 3, updatedAt: '2025-11-20T16:40:00.000Z', hasCloudCopy: true },
];

function save(): Promise<void> {
  const bridge = pageBridge();
  return bridge.runGuarded(async () => {
    await bridge.callNative('checkpoint_workspace', { workspace: createWorkspace('测试画布') });
  });
}

function Page() {
  const { preferences, updatePreferences } = usePreferences();
  const check = useUpdateCheck(auto && preferences.autoCheckUpdates, true);
  const install = useUpdateInstall();
  const [dialog, setDialog] = useState<'update' | 'settings' | null>(settingsPage ? 'settings' : null);
  const [toast, setToast] = useState('');

  useEffect(() => {
    (window as unknown as { __kdSetLanguage?: (language: string) => void }).__kdSetLanguage = (language) => {
      if (isLanguage(language)) updatePreferences({ language });
    };
  }, [updatePreferences]);

  const openUpdate = () => {
    install.reset();
    setDialog('update');
  };

  return (
    <main className="board-background" style={{ minHeight: '100vh', padding: 24, boxSizing: 'border-box', background: 'var(--canvas)' }}>
      <div style={{ maxWidth: 760 }}>
        {!check.dismissed && <UpdateNotice state={check.state} onUpdate={openUpdate} onError={setToast} onClose={check.dismiss} />}
      </div>
      <p id="check-state" data-status={check.state.status} data-phase={install.state.phase} data-locked={String(install.locked)} />
      <button type="button" onClick={() => setDialog('settings')}>
        settings
      </button>
      {dialog === 'update' && check.state.status === 'available' && (
        <UpdateDialog
          release={check.state.release}
          state={install.state}
          onInstall={() => install.start(save)}
          onClose={() => {
            if (!install.locked) setDialog(null);
          }}
        />
      )}
      {dialog === 'settings' && (
        <SettingsDialog
          preferences={preferences}
          onPreferences={updatePreferences}
          updateState={check.state}
          onCheckUpdate={() => check.check()}
          onShowUpdate={openUpdate}
          onUpdateError={setToast}
          onClose={() => setDialog(null)}
          onFeedback={() => setToast('feedback')}
          onManageDevices={() => setToast('devices')}
          initialPage={settingsPage ?? 'general'}
          legacy={<LegacyCanvasList rows={LEGACY_ROWS} view={() => {}} export={async () => false} />}
        />
      )}
      {toast !== '' && (
        <p role="alert" id="toast">
          {toast}
        </p>
      )}
    </main>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
