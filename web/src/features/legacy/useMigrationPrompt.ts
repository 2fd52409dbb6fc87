// The main view's conversion prompt: offered once per account and device when the conditions of
// `promptOffer` hold, opened again from the settings page with all legacy rows, hidden (and this
// view's mark forgotten) when the account signs out.
import { useCallback, useEffect, useState } from 'react';
import { markPromptSeen, promptOffer, type LegacyRow, type PromptOfferState } from './legacyState';

export interface MigrationPromptState {
  /** The rows the open prompt offers; null while it is closed. */
  rows: LegacyRow[] | null;
  /** Opens the prompt with these rows (the settings page's "转为云画布…") and marks it as offered in this view. */
  open(rows: readonly LegacyRow[]): void;
  /** "以后自行选择" or the close button: closes the prompt and records it as offered for the account. */
  close(): void;
}

export function useMigrationPrompt(state: Omit<PromptOfferState, 'offeredInView'>, storage?: Storage): MigrationPromptState {
  const [rows, setRows] = useState<LegacyRow[] | null>(null);
  const [offeredInView, setOfferedInView] = useState<string | null>(null);
  const { accountId, rows: legacyRows, onboardingReady, idle, quotaKnown } = state;

  // Render-time adjustment: a sign-out (or another account) hides the prompt and forgets the mark.
  const [account, setAccount] = useState(accountId);
  if (account !== accountId) {
    setAccount(accountId);
    setRows(null);
    setOfferedInView(null);
  }

  useEffect(() => {
    if (rows) return;
    const offer = promptOffer({ accountId, rows: legacyRows, onboardingReady, idle, quotaKnown, offeredInView }, storage);
    if (!accountId) return;
    if (offer.markSeen) {
      markPromptSeen(accountId, storage);
      setOfferedInView(accountId);
    } else if (offer.rows) {
      setOfferedInView(accountId);
      setRows(offer.rows);
    }
  }, [rows, accountId, legacyRows, onboardingReady, idle, quotaKnown, offeredInView, storage]);

  const open = useCallback(
    (all: readonly LegacyRow[]) => {
      setOfferedInView(accountId);
      setRows([...all]);
    },
    [accountId],
  );
  const close = useCallback(() => {
    if (accountId) markPromptSeen(accountId, storage);
    setRows(null);
  }, [accountId, storage]);
  return { rows, open, close };
}
