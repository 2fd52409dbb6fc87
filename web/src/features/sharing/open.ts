// Opening a collaboration: the web application's share page in the system browser.
import { currentShell } from '../../base/bridge/flag';
import { shareAddress } from './rules';

/** Opens the share token's page in the system browser; rejects when the shell cannot. */
export async function openCollaboration(token: string, openUrl: (url: string) => Promise<void> = shellOpen): Promise<void> {
  await openUrl(shareAddress(token));
}

function shellOpen(url: string): Promise<void> {
  const open = currentShell()?.openUrl;
  if (!open) return Promise.reject(new Error('The system browser is unavailable'));
  return open(url);
}
