// @vitest-environment node
// The built-in fonts: every face the stylesheet declares is a woff2 file that exists (a woff or a
// missing file would be embedded or fail silently), and every font package the stylesheet draws
// from has its licence among the served files, word for word.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const HERE = dirname(fileURLToPath(import.meta.url));
const WEB = resolve(HERE, '../../..');
const css = readFileSync(join(HERE, 'fonts.css'), 'utf8');

// The stylesheets the fonts stylesheet imports, resolved in the packages.
const imported = [...css.matchAll(/@import '([^']+)';/g)].map((m) => join(WEB, 'node_modules', m[1]));

function urls(text: string, base: string): string[] {
  return [...text.matchAll(/url\(['"]?([^'")]+)['"]?\)/g)].map((m) => resolve(base, m[1]));
}

const packageOf = (file: string) => /node_modules\/(@fontsource(?:-variable)?\/[^/]+)\//.exec(file)?.[1];

describe('built-in fonts', () => {
  const files = [...urls(css, HERE), ...imported.flatMap((sheet) => urls(readFileSync(sheet, 'utf8'), dirname(sheet)))];

  it('declares only woff2 files that exist', () => {
    expect(imported.length).toBe(2);
    expect(files.length).toBeGreaterThan(100);
    expect(files.filter((f) => !f.endsWith('.woff2'))).toEqual([]);
    expect(files.filter((f) => !existsSync(f))).toEqual([]);
  });

  it('declares Roboto upright and italic and Montserrat only in the weights the interface uses', () => {
    const faces = [...css.matchAll(/font-family: '([^']+)';\s*font-style: (\w+);[^}]*font-weight: (\d+);/g)].map(
      (m) => `${m[1]} ${m[3]} ${m[2]}`,
    );
    expect([...new Set(faces)].sort()).toEqual([
      'Montserrat 600 normal',
      'Montserrat 700 normal',
      'Roboto 400 italic',
      'Roboto 400 normal',
      'Roboto 600 italic',
      'Roboto 600 normal',
      'Roboto 700 italic',
      'Roboto 700 normal',
    ]);
  });

  it.each([
    ['@fontsource/roboto', 'roboto-OFL.txt'],
    ['@fontsource/montserrat', 'montserrat-OFL.txt'],
    ['@fontsource-variable/noto-sans-sc', 'noto-sans-sc-OFL.txt'],
    ['@fontsource-variable/noto-sans-tc', 'noto-sans-tc-OFL.txt'],
  ])('serves the licence of %s', (pkg, served) => {
    expect(files.some((f) => packageOf(f) === pkg)).toBe(true);
    const licence = readFileSync(join(WEB, 'node_modules', pkg, 'LICENSE'), 'utf8');
    expect(licence).toContain('SIL Open Font License, Version 1.1');
    expect(readFileSync(join(WEB, 'public/licenses', served), 'utf8')).toBe(licence);
  });

  it('draws from no font package without a served licence', () => {
    const packages = new Set(files.map(packageOf));
    expect([...packages].sort()).toEqual([
      '@fontsource-variable/noto-sans-sc',
      '@fontsource-variable/noto-sans-tc',
      '@fontsource/montserrat',
      '@fontsource/roboto',
    ]);
  });
});
