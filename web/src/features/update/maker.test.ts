// @vitest-environment node
// The maker's address reaches the update flow from the host values the native side writes,
// through the page-flag script: the trusted release host, the download page and the home pages.
import { afterEach, describe, expect, it } from 'vitest';
import { installShell, readShellFlag } from '../../base/bridge/flag';
import { runPageFlagScript, SAMPLE_HOST } from '../../testing/pageFlagScript';
import { DEFAULT_MAKER_URL, makerDownloadUrl, makerHomeUrl, makerUrl } from './maker';
import { trustedReleaseUrl } from './releasePage';

function hostWith(releasePageUrl: unknown): void {
  installShell(readShellFlag(runPageFlagScript({ ...SAMPLE_HOST, releasePageUrl }).__KELPDAWN__));
}

afterEach(() => installShell(undefined));

describe("the maker's address", () => {
  it('is the release page the host names', () => {
    hostWith('https://maker.example/');
    expect(makerUrl()).toBe('https://maker.example/');
    expect(makerDownloadUrl()).toBe('https://maker.example/#download');
    expect([makerHomeUrl('zh-CN'), makerHomeUrl('zh-TW'), makerHomeUrl('en')]).toEqual([
      'https://maker.example/zh/',
      'https://maker.example/zh-tw/',
      'https://maker.example/',
    ]);
    expect(trustedReleaseUrl('https://www.maker.example/downloads/a.tar.gz')?.host).toBe('www.maker.example');
    expect(trustedReleaseUrl(`${DEFAULT_MAKER_URL}downloads/a.tar.gz`)).toBeUndefined();
  });

  it.each([
    ['no address', undefined],
    ['plain http', 'http://maker.example/'],
    ['a port', 'https://maker.example:8443/'],
    ['a user name', 'https://me@maker.example/'],
    ['not an address', 'maker'],
  ])('falls back to the built-in address for %s', (_name, given) => {
    hostWith(given);
    expect(makerUrl()).toBe(DEFAULT_MAKER_URL);
  });
});
