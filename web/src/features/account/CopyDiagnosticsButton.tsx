// Copies the sync diagnostics report (with the failure on show as its `current` line) to the
// clipboard through the shell.
import { useState } from 'react';
import { currentShell } from '../../base/bridge/flag';
import { DIAGNOSTICS_PLATFORM, diagnosticsReport } from '../../services/cloudSync/diagnostics';
import { currentLanguage } from '../../base/i18n/current';
import { translate } from '../../base/i18n/translate';
import { useLanguage } from '../../base/i18n/useLanguage';
import { INTERFACE_VERSION } from '../../version';

export interface CopyDiagnosticsButtonProps {
  /** The technical detail of the failure on show. */
  current?: string;
  /** Writes text to the clipboard (the shell's clipboard by default). */
  writeText?: (text: string) => Promise<void>;
}

function shellWriteText(text: string): Promise<void> {
  const clipboard = currentShell()?.clipboard;
  if (!clipboard) return Promise.reject(new Error('The clipboard is unavailable'));
  return clipboard.writeText(text);
}

export function CopyDiagnosticsButton({ current, writeText = shellWriteText }: CopyDiagnosticsButtonProps) {
  useLanguage();
  const [state, setState] = useState<'idle' | 'copied' | 'failed'>('idle');
  const copy = async () => {
    try {
      const report = diagnosticsReport({ version: INTERFACE_VERSION, platform: DIAGNOSTICS_PLATFORM, language: currentLanguage(), current });
      await writeText(report);
      setState('copied');
    } catch {
      setState('failed');
    }
  };
  return (
    <span className="copy-diagnostics">
      <button type="button" className="kd-button" onClick={() => void copy()}>
        {state === 'copied' ? translate('已复制') : translate('复制诊断信息')}
      </button>
      {state === 'failed' ? (
        <span className="copy-diagnostics-failed" role="alert">
          {translate('复制失败，请稍后重试。')}
        </span>
      ) : null}
    </span>
  );
}
