// View hook of the install controller: download, have the workspace saved, install and restart,
// one run at a time. After a successful install the lock stays set: the process is restarting.
import { useCallback, useRef, useState } from 'react';
import type { FailureReason, InstallState } from './status';
import { downloadUpdate, installUpdate } from './updater';

export interface UpdateInstall {
  state: InstallState;
  /** Runs the install with the main view's save step; ignored while locked. */
  start: (save: () => Promise<void>) => void;
  locked: boolean;
  /** Back to idle unless locked. */
  reset: () => void;
}

export function useUpdateInstall(): UpdateInstall {
  const [state, setState] = useState<InstallState>({ phase: 'idle' });
  const [locked, setLocked] = useState(false);
  const lock = useRef(false);

  const start = useCallback((save: () => Promise<void>) => {
    if (lock.current) return;
    lock.current = true;
    setLocked(true);
    let step: FailureReason = 'download';
    const run = async () => {
      setState({ phase: 'downloading', progress: { downloaded: 0 } });
      await downloadUpdate((progress) => setState({ phase: 'downloading', progress }));
      step = 'save';
      setState({ phase: 'saving' });
      await save();
      step = 'install';
      setState({ phase: 'installing' });
      await installUpdate();
      setState({ phase: 'restarting' });
    };
    run().catch(() => {
      lock.current = false;
      setLocked(false);
      setState({ phase: 'failed', reason: step });
    });
  }, []);

  const reset = useCallback(() => {
    if (!lock.current) setState({ phase: 'idle' });
  }, []);

  return { state, start, locked, reset };
}
