// The maker's release page as a fallback source of releases: its structured-data entries of type
// "SoftwareApplication" name the versions and download addresses per operating system. Only
// addresses on the maker's own host are trusted; the page never leads to an install.
import { makerUrl } from './maker';
import { compareVersions, parseVersion } from './version';

export const RELEASE_PAGE_ERRORS = {
  untrusted: 'Untrusted release source',
  tooLarge: 'Release source too large',
  noMetadata: 'No release metadata',
  invalidMetadata: 'Invalid release metadata',
  invalidDownload: 'Invalid download metadata',
  incompatible: 'Incompatible download metadata',
} as const;

/** The release platform of this build. */
export const RELEASE_PLATFORM = 'linux-x86_64';

export const MAX_RELEASE_PAGE_LENGTH = 2_097_152;
/** The deepest level of the structured data examined (the parsed value itself is level 0). */
export const MAX_WALK_LEVEL = 4;

const PRODUCT = 'KelpDawn';
const DOWNLOAD_ENDINGS = ['.exe', '.zip', '.dmg', '.tar.gz'];

export interface ReleasePage {
  html: string;
  url: string;
  platform: string;
}

function hostsOf(base: string): Set<string> {
  const host = new URL(base).hostname.toLowerCase();
  const bare = host.startsWith('www.') ? host.slice(4) : host;
  return new Set([bare, `www.${bare}`]);
}

/** The address resolved against the maker's address when it is a trusted release source, else undefined. */
export function trustedReleaseUrl(address: string, base: string = makerUrl()): URL | undefined {
  let url: URL;
  try {
    url = new URL(address, base);
  } catch {
    return undefined;
  }
  if (url.protocol !== 'https:' || url.port !== '' || url.username !== '' || url.password !== '') return undefined;
  return hostsOf(base).has(url.hostname.toLowerCase()) ? url : undefined;
}

const containsAny = (text: string, words: readonly string[]) => words.some((word) => text.includes(word));

/** Whether an operating-system text of a release entry names the platform. */
export function matchesOperatingSystem(text: string, platform: string): boolean {
  const os = text.toLowerCase();
  if (platform.startsWith('linux-')) return os.includes('linux');
  if (!platform.startsWith('macos-')) return false;
  if (!containsAny(os, ['macos', 'mac os', 'os x'])) return false;
  if (os.includes('universal')) return true;
  return platform === 'macos-aarch64'
    ? containsAny(os, ['arm64', 'aarch64', 'apple silicon'])
    : containsAny(os, ['x64', 'x86_64', 'intel']);
}

/** Whether a download path (lower-cased) suits the platform; `listed` when the entry gave lists. */
export function suitsPlatform(path: string, platform: string, listed: boolean): boolean {
  if (platform.startsWith('linux-')) return path.endsWith('.tar.gz') && containsAny(path, ['x86_64', 'x86-64', 'amd64']);
  if (!platform.startsWith('macos-')) return false;
  if (!path.endsWith('.dmg') && !path.endsWith('.zip')) return false;
  if (platform === 'macos-aarch64') {
    if (containsAny(path, ['windows', 'x64-setup', 'intel', 'x86_64', '_x64'])) return false;
    return !listed || containsAny(path, ['arm64', 'aarch64', 'universal']);
  }
  if (containsAny(path, ['arm64', 'aarch64'])) return false;
  return !listed || containsAny(path, ['intel', 'x86_64', 'x64', 'universal']);
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function structuredData(html: string): unknown[] {
  const document = new DOMParser().parseFromString(html, 'text/html');
  const values: unknown[] = [];
  for (const script of Array.from(document.querySelectorAll('script'))) {
    if ((script.getAttribute('type') ?? '').trim().toLowerCase() !== 'application/ld+json') continue;
    try {
      values.push(JSON.parse(script.textContent ?? ''));
    } catch {
      // A block that does not parse is skipped.
    }
  }
  return values;
}

/**
 * The newest release the page offers for the platform: its version, or undefined when the page
 * lists releases but none for this platform. Fails when the page or its entries cannot be trusted.
 */
export function readReleasePage({ html, url, platform }: ReleasePage): { version: string } | undefined {
  const base = makerUrl();
  if (!trustedReleaseUrl(url, base)) throw new Error(RELEASE_PAGE_ERRORS.untrusted);
  if (html.length > MAX_RELEASE_PAGE_LENGTH) throw new Error(RELEASE_PAGE_ERRORS.tooLarge);

  let seen = false;
  const candidates: string[] = [];

  // Examines one release entry: a version when it suits the platform, undefined when skipped.
  const entry = (value: Record<string, unknown>): string | undefined => {
    const systems = value.operatingSystem;
    const systemList = Array.isArray(systems) ? systems : [systems];
    if (!systemList.some((s) => typeof s === 'string' && matchesOperatingSystem(s, platform))) return undefined;
    const downloads = value.downloadUrl;
    const downloadList = Array.isArray(downloads) ? downloads : [downloads];
    const version = value.softwareVersion;
    if (
      downloadList.length === 0 ||
      !downloadList.every((d): d is string => typeof d === 'string') ||
      typeof version !== 'string' ||
      !parseVersion(version)
    ) {
      throw new Error(RELEASE_PAGE_ERRORS.invalidMetadata);
    }
    const paths = downloadList.map((address) => {
      const resolved = trustedReleaseUrl(address, base);
      const path = resolved?.pathname.toLowerCase() ?? '';
      if (!resolved || !resolved.pathname.startsWith('/downloads/') || !DOWNLOAD_ENDINGS.some((end) => path.endsWith(end))) {
        throw new Error(RELEASE_PAGE_ERRORS.invalidDownload);
      }
      return path;
    });
    const listed = Array.isArray(systems) || Array.isArray(downloads);
    if (!paths.some((path) => suitsPlatform(path, platform, listed))) {
      if (listed) return undefined;
      throw new Error(RELEASE_PAGE_ERRORS.incompatible);
    }
    return version;
  };

  const walk = (value: unknown, level: number): void => {
    if (level > MAX_WALK_LEVEL) return;
    if (Array.isArray(value)) {
      for (const element of value) walk(element, level + 1);
      return;
    }
    if (!isObject(value)) return;
    if (value['@type'] === 'SoftwareApplication' && value.name === PRODUCT) {
      seen = true;
      const version = entry(value);
      if (version === undefined) return;
      candidates.push(version);
    }
    walk(value['@graph'], level + 1);
  };

  for (const value of structuredData(html)) walk(value, 0);
  if (!seen) throw new Error(RELEASE_PAGE_ERRORS.noMetadata);
  let best: string | undefined;
  for (const candidate of candidates) {
    if (best === undefined || compareVersions(candidate, best) > 0) best = candidate;
  }
  return best === undefined ? undefined : { version: best };
}
