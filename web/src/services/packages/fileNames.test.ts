import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../base/i18n/current';
import type { CanvasItem } from '../../base/model/document';
import { cutToBytes, mediaFileName, packageFileName, withPackageExtension } from './fileNames';

const bytes = (text: string) => new TextEncoder().encode(text).length;

beforeEach(() => setLanguage('zh-CN'));
afterEach(() => setLanguage('zh-CN'));

describe('package file names', () => {
  it.each([
    ['a/b:c', 'a_b_c.kdawn'],
    ['<>:"/\\|?*', '_________.kdawn'],
    ['tab\there\nline\u001fend\u007f', 'tab_here_line_end\u007f.kdawn'],
    ['参考 · 海报', '参考 · 海报.kdawn'],
    ['  spaced  ', '  spaced  .kdawn'],
  ])('%j is offered as %j', (name, expected) => {
    expect(packageFileName(name)).toBe(expected);
  });

  it.each([
    ['ASCII', 'a'.repeat(300), 'a'.repeat(249)],
    ['three-byte characters', '画'.repeat(100), '画'.repeat(83)],
    // 62 four-byte points take 248 bytes; the 63rd would pass 249 and is left out whole.
    ['four-byte characters', '😀'.repeat(70), '😀'.repeat(62)],
  ])('cut to 255 bytes between code points (%s)', (_kind, name, base) => {
    const offered = packageFileName(name);
    expect(offered).toBe(`${base}.kdawn`);
    expect(bytes(offered)).toBeLessThanOrEqual(255);
    expect(offered).not.toMatch(/\uFFFD/);
  });

  it.each([
    ['/home/u/poster', '/home/u/poster.kdawn'],
    ['/home/u/poster.kdawn', '/home/u/poster.kdawn'],
    ['/home/u/poster.KDawn', '/home/u/poster.KDawn'],
    ['/home/u/poster.kdawn.zip', '/home/u/poster.kdawn.zip.kdawn'],
  ])('a chosen path %j is written as %j', (path, expected) => {
    expect(withPackageExtension(path)).toBe(expected);
  });
});

describe('media file names', () => {
  const image = (over: Partial<CanvasItem>): CanvasItem => ({
    id: 'i', type: 'image', title: '', x: 0, y: 0, width: 10, height: 10, createdAt: '', ...over,
  });

  it.each<[string, Partial<CanvasItem>, string]>([
    ['the title without a name, trimmed, its own extension replaced', { title: '  photo.final.JPG  ', assetId: 'abc.png' }, 'photo.final.png'],
    ['the translated word without name and title', { assetId: 'abc.png' }, '图片.png'],
    ['the asset name before the title', { assetName: 'scan.TIFF', title: 'Title', assetId: 'x.TIFF' }, 'scan.tiff'],
    ['unsafe and control characters replaced', { assetName: 'a/b\\c:d*e?\u0001f', assetId: 'x.webp' }, 'a_b_c_d_e__f.webp'],
    ['leading and trailing dots removed', { assetName: '..hidden..', assetId: 'x.gif' }, 'hidden.gif'],
    ['no extension without one in the asset id', { assetName: 'clip.mov', assetId: 'noext' }, 'clip'],
    ['an extension longer than five kept', { assetName: 'notes.backup', assetId: 'a.mp3' }, 'notes.backup.mp3'],
    ['only the last extension removed', { assetName: 'a.tar.gz', assetId: 'a.bin' }, 'a.tar.bin'],
    ['a name of only dots and spaces falls back', { type: 'video', assetName: ' . . ', assetId: 'v.mp4' }, '视频.mp4'],
    ['a dot-name keeps its word once the leading dot is gone', { type: 'video', assetName: '.mp4', assetId: 'v.mp4' }, 'mp4.mp4'],
    ['audio fallback', { type: 'audio', assetId: 'v.m4a' }, '音频.m4a'],
    ['other kinds fall back to the product name', { type: 'link', assetId: 'p.jpg' }, 'KelpDawn.jpg'],
  ])('%s', (_name, over, expected) => {
    expect(mediaFileName(image(over))).toBe(expected);
  });

  it('cuts a 200-character base to 120 before removing the trailing extension', () => {
    const long = `${'x'.repeat(116)}.abc${'y'.repeat(80)}`;
    // The first 120 characters end in ".abc", which is then removed.
    expect(mediaFileName(image({ assetName: long, assetId: 'a.png' }))).toBe(`${'x'.repeat(116)}.png`);
    expect(mediaFileName(image({ assetName: 'z'.repeat(200), assetId: 'a.png' }))).toBe(`${'z'.repeat(120)}.png`);
  });

  it('cuts a long base of wide characters to 255 bytes, keeping the extension', () => {
    const name = mediaFileName(image({ assetName: '图'.repeat(150), assetId: 'a.jpeg' }));
    expect(name).toBe(`${'图'.repeat(83)}.jpeg`);
    expect(bytes(name)).toBeLessThanOrEqual(255);
  });

  it('translates the fallback words', () => {
    setLanguage('en');
    expect(mediaFileName(image({ assetId: 'a.png' }))).toBe('Image.png');
    setLanguage('zh-TW');
    expect(mediaFileName(image({ type: 'video', assetId: 'a.mp4' }))).toBe('影片.mp4');
  });

  it('never splits a code point when cutting bytes', () => {
    expect(cutToBytes('a😀b', 2)).toBe('a');
    expect(cutToBytes('a😀b', 5)).toBe('a😀');
    expect(cutToBytes('', 0)).toBe('');
  });
});
