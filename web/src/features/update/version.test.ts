import { describe, expect, it } from 'vitest';
import { compareVersions, displayVersion, INVALID_VERSION, parseVersion } from './version';

describe('compareVersions', () => {
  it.each([
    ['1.1.10', '1.1.2', 1],
    ['1.2.0-beta.2', '1.2.0-beta.10', -1],
    ['1.2.0-beta.10', '1.2.0', -1],
    ['1.1.2 Beta', '1.1.2', 0],
    ['  1.1.2  ', '1.1.2', 0],
    ['1.1.2+build.7', '1.1.2+other', 0],
    ['2.0.0', '10.0.0', -1],
    ['1.0.0-alpha', '1.0.0-alpha.1', -1],
    ['1.0.0-alpha.beta', '1.0.0-alpha.1', 1],
    ['1.0.0-beta', '1.0.0-alpha.beta', 1],
    ['1.0.0-rc.1', '1.0.0-beta.11', 1],
    ['1.0.0-0', '1.0.0-a', -1],
    ['99999999999999999999.0.0', '99999999999999999998.9.9', 1],
  ])('%s against %s is %i', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected);
    expect(compareVersions(b, a)).toBe(-expected || 0);
  });

  it.each([
    ['01.1.2'],
    ['1.01.2'],
    ['1.1'],
    ['1.1.2-01'],
    ['1.1.2-'],
    ['1.1.2-beta..1'],
    ['v1.1.2'],
    ['1.1.2 beta'],
    ['1.1.2 Beta Beta'],
    [`1.1.2+${'a'.repeat(95)}`],
    [''],
  ])('refuses %j with "Invalid release version"', (text) => {
    expect(() => compareVersions(text, '1.1.2')).toThrow(INVALID_VERSION);
    expect(() => compareVersions('1.1.2', text)).toThrow(INVALID_VERSION);
  });

  it('counts the length limit before trimming', () => {
    expect(parseVersion(`1.1.2${' '.repeat(95)}`)).toBeDefined();
    expect(parseVersion(`1.1.2${' '.repeat(96)}`)).toBeUndefined();
  });
});

describe('displayVersion', () => {
  it.each([
    ['1.1.2', '1.1.002'],
    ['1.2.3-rc.1', '1.2.003-rc.1'],
    ['2.0.15+build', '2.0.015+build'],
    ['1.1.2 Beta', '1.1.002 Beta'],
    ['1.1.1234', '1.1.1234'],
    ['0.1.5', '0.1.5'],
    ['0.2.5', '0.2.005'],
    ['1.1.2x', '1.1.2x'],
    ['1.1.2 Betas', '1.1.2 Betas'],
    ['next', 'next'],
  ])('shows %s as %s', (version, shown) => {
    expect(displayVersion(version)).toBe(shown);
  });
});
