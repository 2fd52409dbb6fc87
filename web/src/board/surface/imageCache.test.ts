import { beforeEach, describe, expect, it } from 'vitest';
import {
  IMAGE_CACHE_PIXELS,
  IMAGE_CACHE_ROOM,
  clearImageCache,
  hasCachedImage,
  imageCacheKey,
  imageCacheKeys,
  purgeAccountImages,
  putCachedImage,
  releaseCachedImage,
  takeCachedImage,
} from './imageCache';

const picture = () => document.createElement('img');

describe('image cache', () => {
  beforeEach(() => clearImageCache());

  it('hands an entry out once until it is released', () => {
    const key = imageCacheKey('local', 'a.png');
    expect(key).toBe('local|a.png');
    const image = picture();
    putCachedImage(key, image, 'asset://a');
    expect(takeCachedImage(key)).toBeUndefined();
    releaseCachedImage(key, picture());
    expect(takeCachedImage(key)).toBeUndefined();
    releaseCachedImage(key, image);
    expect(takeCachedImage(key)).toMatchObject({ image, src: 'asset://a', inUse: true });
    expect(takeCachedImage(key)).toBeUndefined();
  });

  it('keeps an entry in use when another picture is put under its key', () => {
    const image = picture();
    putCachedImage('s|a', image, 'one');
    putCachedImage('s|a', picture(), 'two');
    releaseCachedImage('s|a', image);
    expect(takeCachedImage('s|a')?.src).toBe('one');
  });

  it('evicts the least recently used entries not in use beyond 200, never entries in use', () => {
    const held = picture();
    putCachedImage('s|held', held, 'held');
    for (let i = 0; i < IMAGE_CACHE_ROOM + 5; i++) {
      const image = picture();
      putCachedImage(`s|${i}`, image, String(i));
      releaseCachedImage(`s|${i}`, image);
    }
    const keys = imageCacheKeys();
    expect(keys).toHaveLength(IMAGE_CACHE_ROOM);
    expect(keys[0]).toBe('s|held');
    expect(hasCachedImage('s|5')).toBe(false);
    expect(hasCachedImage('s|6')).toBe(true);
    // Taking an entry makes it the most recent.
    releaseCachedImage('s|held', held);
    takeCachedImage('s|6');
    expect(imageCacheKeys().at(-1)).toBe('s|6');
  });

  it('purges the pictures of other accounts', () => {
    for (const scope of ['local', 'account:production:u1', 'account:production:u2']) putCachedImage(`${scope}|a`, picture(), scope);
    purgeAccountImages('u1');
    expect(imageCacheKeys()).toEqual(['local|a', 'account:production:u1|a']);
    purgeAccountImages(null);
    expect(imageCacheKeys()).toEqual(['local|a']);
  });

  it('keeps at most its budget of decoded pixels in entries not in use', () => {
    const sized = (side: number) => {
      const image = picture();
      Object.defineProperties(image, { naturalWidth: { value: side }, naturalHeight: { value: side } });
      return image;
    };
    const side = Math.sqrt(IMAGE_CACHE_PIXELS / 4); // four of these fill the budget
    const shown = sized(side * 2); // in use: never counted or removed
    putCachedImage('s|shown', shown, 'shown');
    for (let i = 0; i < 6; i++) {
      const image = sized(side);
      putCachedImage(`s|${i}`, image, String(i));
      releaseCachedImage(`s|${i}`, image);
    }
    expect(imageCacheKeys()).toEqual(['s|shown', 's|2', 's|3', 's|4', 's|5']);
    // Released, the large one is the least recently used and goes first.
    releaseCachedImage('s|shown', shown);
    expect(imageCacheKeys()).toEqual(['s|2', 's|3', 's|4', 's|5']);
  });
});
