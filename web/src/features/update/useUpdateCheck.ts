// View hook of the update check: a manual check, and one automatic check 3 s after the view has a
// workspace while the preference allows it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { currentShell } from '../../base/bridge/flag';
import type { CheckState } from './status';
import { checkForUpdate, fromReleasePage, type Release } from './updater';
import { compareVersions, CURRENT_VERSION } from './version';

export const AUTO_CHECK_DELAY_MS = 3_000;

export interface UpdateCheck {
  state: CheckState;
  /** Runs a check unless one runs; `auto` marks the automatic one. */
  check: (auto?: boolean) => void;
  dismissed: boolean;
  dismiss: () => void;
}

/** The check state a finished check leaves. */
export function checkOutcome(release: Release | undefined): CheckState {
  if (release === undefined) return { status: 'unsupported' };
  try {
    if (compareVersions(release.version, CURRENT_VERSION) > 0) return { status: 'available', release };
  } catch {
    return { status: 'error' };
  }
  return fromReleasePage(release) ? { status: 'error' } : { status: 'current' };
}

export function useUpdateCheck(autoCheck: boolean, hasWorkspace: boolean): UpdateCheck {
  const [state, setState] = useState<CheckState>({ status: 'idle' });
  const [dismissed, setDismissed] = useState(false);
  const [started, setStarted] = useState(false);
  const running = useRef(false);
  const startedRef = useRef(false);
  const alive = useRef(true);
  const autoCheckRef = useRef(autoCheck);
  autoCheckRef.current = autoCheck;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const check = useCallback((auto = false) => {
    if (running.current) return;
    running.current = true;
    startedRef.current = true;
    setStarted(true);
    setState({ status: 'checking' });
    const switchedOff = () => auto && !autoCheckRef.current;
    checkForUpdate().then(
      (release) => {
        running.current = false;
        if (!alive.current) return;
        if (switchedOff()) return setState({ status: 'idle' });
        const next = checkOutcome(release);
        if (next.status === 'available') setDismissed(false);
        setState(next);
      },
      () => {
        running.current = false;
        if (!alive.current) return;
        setState({ status: switchedOff() ? 'idle' : 'error' });
      },
    );
  }, []);

  const desktop = currentShell() !== undefined;
  useEffect(() => {
    if (!desktop || !hasWorkspace || !autoCheck || started) return;
    const timer = setTimeout(() => {
      if (!startedRef.current) check(true);
    }, AUTO_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [desktop, hasWorkspace, autoCheck, started, check]);

  const dismiss = useCallback(() => setDismissed(true), []);
  return { state, check, dismissed, dismiss };
}
