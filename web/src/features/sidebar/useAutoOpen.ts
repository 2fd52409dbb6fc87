// After sign-in the first cloud canvas in the user's own order opens by itself, unless the user
// pressed a pointer button or a key first. At most three attempts are made.
import { useEffect, useRef, useState } from 'react';
import { firstCloudToOpen, type OrderedRow } from './order';

export const AUTO_OPEN_ATTEMPTS = 3;

export interface AutoOpenOptions {
  signedIn: boolean;
  accountId: string | null;
  rows: readonly OrderedRow[];
  /** The controller knows the account's canvas list (quota loaded, or offline with a known account). */
  listKnown: boolean;
  /** A busy label, a controller activity or a workspace switch. */
  busy: boolean;
  /** Opens the row; resolves whether it opened. */
  open: (rowId: string) => Promise<boolean>;
}

export function useAutoOpen({ signedIn, accountId, rows, listKnown, busy, open }: AutoOpenOptions): void {
  const acted = useRef(false);
  const attempts = useRef(0);
  const running = useRef(false);
  const stopped = useRef(false);
  const [again, setAgain] = useState(0);
  const openRef = useRef(open);
  useEffect(() => {
    openRef.current = open;
  });

  useEffect(() => {
    const mark = () => {
      acted.current = true;
      window.removeEventListener('pointerdown', mark, true);
      window.removeEventListener('keydown', mark, true);
    };
    window.addEventListener('pointerdown', mark, true);
    window.addEventListener('keydown', mark, true);
    return mark;
  }, []);

  useEffect(() => {
    if (acted.current || running.current || stopped.current || !signedIn || busy) return;
    const next = firstCloudToOpen(rows, accountId, listKnown);
    if (next.kind === 'unknown') return;
    if (next.kind === 'nothing') {
      stopped.current = true;
      return;
    }
    attempts.current += 1;
    running.current = true;
    openRef.current(next.id)
      .catch(() => false)
      .then((opened) => {
        running.current = false;
        if (opened || attempts.current >= AUTO_OPEN_ATTEMPTS) stopped.current = true;
        else setAgain((n) => n + 1);
      });
  }, [signedIn, accountId, rows, listKnown, busy, again]);
}
