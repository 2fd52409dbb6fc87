import { afterEach, describe, expect, it } from 'vitest';
import { fakeShell } from '../../testing/fakeShell';
import { installShell } from '../../base/bridge/flag';
import { readReleasePage, RELEASE_PAGE_ERRORS as E, trustedReleaseUrl } from './releasePage';

const SITE = 'https://kelpdawn.app/';

function script(value: unknown, type = 'application/ld+json'): string {
  return `<script type="${type}">${typeof value === 'string' ? value : JSON.stringify(value)}</script>`;
}

function html(...blocks: string[]): string {
  return `<!doctype html><html><head><title>KelpDawn</title>${blocks.join('')}</head><body></body></html>`;
}

function entry(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    '@type': 'SoftwareApplication',
    name: 'KelpDawn',
    operatingSystem: 'Linux',
    softwareVersion: '1.2.0',
    downloadUrl: 'https://kelpdawn.app/downloads/KelpDawn-1.2.0-x86_64.tar.gz',
    ...over,
  };
}

const read = (page: string, platform = 'linux-x86_64', url = SITE) => readReleasePage({ html: page, url, platform });

afterEach(() => installShell(undefined));

describe('readReleasePage on Linux', () => {
  it.each([
    ['a plain entry', [entry()], '1.2.0'],
    ['the newest of several entries', [entry(), entry({ softwareVersion: '1.3.0-beta.1', downloadUrl: '/downloads/kd-amd64.tar.gz' })], '1.3.0-beta.1'],
    ['an x86-64 download on the www host', [entry({ downloadUrl: 'https://www.kelpdawn.app/downloads/KelpDawn_x86-64.TAR.GZ' })], '1.2.0'],
    [
      'listed systems with one Linux download among others',
      [entry({ operatingSystem: ['macOS (Apple Silicon)', 'Ubuntu Linux'], downloadUrl: ['/downloads/a-arm64.dmg', '/downloads/a-amd64.tar.gz'] })],
      '1.2.0',
    ],
    ['an entry inside @graph', [{ '@context': 'https://schema.org', '@graph': [entry({ softwareVersion: '1.4.0' })] }], '1.4.0'],
    ['entries in a list', [[{ '@type': 'Organization' }, entry({ softwareVersion: '1.5.0' })]], '1.5.0'],
    [
      'a listed entry without a Linux download (skipped) beside one with it',
      [entry({ operatingSystem: ['Linux', 'Windows'], downloadUrl: ['/downloads/a-setup.exe'], softwareVersion: '9.0.0' }), entry()],
      '1.2.0',
    ],
  ])('finds %s', (_name, values, version) => {
    expect(read(html(...values.map((v) => script(v))))).toEqual({ version });
  });

  it.each([
    ['an entry for another system only', [entry({ operatingSystem: 'Windows 11' })]],
    ['listed systems without Linux', [entry({ operatingSystem: ['macOS (Apple Silicon)', 'Windows x64'] })]],
    ['a listed entry with only an arm64 archive', [entry({ downloadUrl: ['/downloads/kd-arm64.tar.gz'] })]],
  ])('finds no release in %s', (_name, values) => {
    expect(read(html(...values.map((v) => script(v))))).toBeUndefined();
  });

  it.each([
    ['a page on another host', html(script(entry())), 'https://example.com/', E.untrusted],
    ['a page over http', html(script(entry())), 'http://kelpdawn.app/', E.untrusted],
    ['a page with a port', html(script(entry())), 'https://kelpdawn.app:8443/', E.untrusted],
    ['a page with a user name', html(script(entry())), 'https://u@kelpdawn.app/', E.untrusted],
    ['a page of a sub-domain', html(script(entry())), 'https://cdn.kelpdawn.app/', E.untrusted],
    ['an oversized page', html(script(entry())) + ' '.repeat(2_097_152), SITE, E.tooLarge],
    ['a page without entries', html(script({ '@type': 'WebSite', name: 'KelpDawn' })), SITE, E.noMetadata],
    ['a page whose only block does not parse', html(script('{"@type": "SoftwareApplication",')), SITE, E.noMetadata],
    ['an entry in a block of another type', html(script(entry(), 'application/json')), SITE, E.noMetadata],
    ['an entry too deep', html(script([[[[[entry()]]]]])), SITE, E.noMetadata],
    ['an entry without a version', html(script(entry({ softwareVersion: undefined }))), SITE, E.invalidMetadata],
    ['an unparsable version', html(script(entry({ softwareVersion: 'latest' }))), SITE, E.invalidMetadata],
    ['an empty download list', html(script(entry({ downloadUrl: [] }))), SITE, E.invalidMetadata],
    ['a download list with a number', html(script(entry({ downloadUrl: ['/downloads/a-amd64.tar.gz', 3] }))), SITE, E.invalidMetadata],
    ['a download on another host', html(script(entry({ downloadUrl: 'https://mirror.example/downloads/a-amd64.tar.gz' }))), SITE, E.invalidDownload],
    ['a download outside /downloads/', html(script(entry({ downloadUrl: '/files/a-amd64.tar.gz' }))), SITE, E.invalidDownload],
    ['a download of another kind', html(script(entry({ downloadUrl: '/downloads/a-amd64.deb' }))), SITE, E.invalidDownload],
    ['a single download for another machine', html(script(entry({ downloadUrl: '/downloads/a-aarch64.tar.gz' }))), SITE, E.incompatible],
  ])('fails for %s', (_name, page, url, message) => {
    expect(() => read(page, 'linux-x86_64', url)).toThrow(message);
  });

  it('walks four levels below the parsed value and no deeper', () => {
    expect(read(html(script([[[[entry()]]]])))).toEqual({ version: '1.2.0' });
  });

  it('skips the @graph of an entry for another system', () => {
    const nested = entry({ operatingSystem: 'Windows', '@graph': [entry({ softwareVersion: '7.0.0' })] });
    expect(read(html(script(nested)))).toBeUndefined();
  });

  it('trusts the maker address the shell names', () => {
    installShell({ ...fakeShell(), releasePageUrl: 'https://orvel.example/' });
    const page = html(script(entry({ downloadUrl: 'https://orvel.example/downloads/kd-amd64.tar.gz' })));
    expect(read(page, 'linux-x86_64', 'https://www.orvel.example/')).toEqual({ version: '1.2.0' });
    expect(() => read(page)).toThrow(E.untrusted);
    expect(trustedReleaseUrl('/downloads/x', 'https://orvel.example/')?.href).toBe('https://orvel.example/downloads/x');
  });
});

describe('readReleasePage on macOS', () => {
  const macEntry = (over: Record<string, unknown>) =>
    entry({ operatingSystem: ['macOS (Apple Silicon)', 'Windows x64'], ...over });

  it('finds the Apple Silicon download of a listed entry', () => {
    expect(read(html(script(macEntry({ downloadUrl: ['/downloads/KelpDawn-1.2.0-arm64.dmg'] }))), 'macos-aarch64')).toEqual({
      version: '1.2.0',
    });
  });

  it('finds none when only an Intel download is listed', () => {
    expect(read(html(script(macEntry({ downloadUrl: ['/downloads/KelpDawn-1.2.0-intel.dmg'] }))), 'macos-aarch64')).toBeUndefined();
    expect(read(html(script(macEntry({ operatingSystem: ['macOS (Intel)'], downloadUrl: ['/downloads/KelpDawn-1.2.0-intel.dmg'] }))), 'macos-x86_64')).toEqual({
      version: '1.2.0',
    });
  });
});
