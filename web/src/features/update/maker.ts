// The maker's web site: where releases are published and where the update flow sends users when
// it cannot install a release itself. The shell names it in the page flag (`releasePageUrl`, the
// same address the native release-page fetch reads, so the trusted host and the fetched page
// agree); pages without it use the built-in default.
import { currentShell } from '../../base/bridge/flag';
import type { Language } from '../../base/i18n/languages';

export const DEFAULT_MAKER_URL = 'https://kelpdawn.app/';

/** The maker's home page: an https address ending in "/". */
export function makerUrl(): string {
  const given: unknown = currentShell()?.releasePageUrl;
  if (typeof given === 'string') {
    try {
      const url = new URL(given);
      if (url.protocol === 'https:' && url.username === '' && url.password === '' && url.port === '') {
        return `${url.origin}/`;
      }
    } catch {
      // Not an address: the default stands.
    }
  }
  return DEFAULT_MAKER_URL;
}

/** The download section of the maker's home page. */
export function makerDownloadUrl(): string {
  return `${makerUrl()}#download`;
}

/** The maker's home page in the language: "zh/" for Simplified and "zh-tw/" for Traditional Chinese. */
export function makerHomeUrl(language: Language): string {
  const path = language === 'zh-CN' ? 'zh/' : language === 'zh-TW' ? 'zh-tw/' : '';
  return `${makerUrl()}${path}`;
}

/** Opens the address in the system browser; fails outside the shell or when the opener fails. */
export async function openExternal(url: string): Promise<void> {
  const shell = currentShell();
  if (!shell?.openUrl) throw new Error('The opener is not available');
  await shell.openUrl(url);
}
