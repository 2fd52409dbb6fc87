// The process-wide cache of decoded pictures, keyed by workspace scope and asset id, so a picture
// shown again (an item re-created, a canvas shown again) appears at once without reloading.

export interface CachedImageEntry {
  image: HTMLImageElement;
  src: string;
  inUse: boolean;
}

/** Entries not in use that the cache keeps. */
export const IMAGE_CACHE_ROOM = 200;
/** Decoded pixels of the entries not in use that the cache keeps at most. */
export const IMAGE_CACHE_PIXELS = 64 * 1024 * 1024;

// Insertion order is recency order: the first key is the least recently used.
const entries = new Map<string, CachedImageEntry>();

export function imageCacheKey(scope: string, assetId: string): string {
  return `${scope}|${assetId}`;
}

/** Hands out an entry that nobody shows, marking it in use; an entry in use is not shared. */
export function takeCachedImage(key: string): CachedImageEntry | undefined {
  const entry = entries.get(key);
  if (!entry || entry.inUse) return undefined;
  entry.inUse = true;
  entries.delete(key);
  entries.set(key, entry);
  return entry;
}

export function putCachedImage(key: string, image: HTMLImageElement, src: string): void {
  const present = entries.get(key);
  if (present && present.inUse && present.image !== image) return;
  entries.delete(key);
  entries.set(key, { image, src, inUse: true });
  trim();
}

export function releaseCachedImage(key: string, image: HTMLImageElement): void {
  const entry = entries.get(key);
  if (entry && entry.image === image) {
    entry.inUse = false;
    trim();
  }
}

function pixels(entry: CachedImageEntry): number {
  return entry.inUse ? 0 : entry.image.naturalWidth * entry.image.naturalHeight;
}

// Removes the least recently used entries not in use while more than IMAGE_CACHE_ROOM entries or
// IMAGE_CACHE_PIXELS idle pixels remain; entries in use always stay.
function trim(): void {
  let idle = 0;
  for (const entry of entries.values()) idle += pixels(entry);
  for (const [key, entry] of entries) {
    if (entries.size <= IMAGE_CACHE_ROOM && idle <= IMAGE_CACHE_PIXELS) break;
    if (entry.inUse) continue;
    idle -= pixels(entry);
    entries.delete(key);
  }
}

/** The cached picture, when it has loaded, without taking it (for drawing a copy of it). */
export function peekCachedImage(key: string): HTMLImageElement | undefined {
  const image = entries.get(key)?.image;
  return image && image.complete && image.naturalWidth > 0 ? image : undefined;
}

export function hasCachedImage(key: string): boolean {
  return entries.has(key);
}

/** Drops the pictures of every account but the given one (all accounts for null). */
export function purgeAccountImages(accountId: string | null): void {
  for (const key of [...entries.keys()]) {
    const scope = key.slice(0, key.indexOf('|'));
    if (scope.startsWith('account:') && (accountId === null || !scope.endsWith(`:${accountId}`))) entries.delete(key);
  }
}

/** Test support: forgets every entry. */
export function clearImageCache(): void {
  entries.clear();
}

/** Test support: the keys from least to most recently used. */
export function imageCacheKeys(): string[] {
  return [...entries.keys()];
}
