// The process-wide cache of decoded pictures, keyed by workspace scope and asset id, so a picture
// shown again (an item re-created, a canvas shown again) appears at once without reloading.

export interface CachedImageEntry {
  image: HTMLImageElement;
  src: string;
  inUse: boolean;
}

/** Entries not in use that the cache keeps. */
export const IMAGE_CACHE_ROOM = 200;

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
  for (const [oldKey, entry] of entries) {
    if (entries.size <= IMAGE_CACHE_ROOM) break;
    if (!entry.inUse) entries.delete(oldKey);
  }
}

export function releaseCachedImage(key: string, image: HTMLImageElement): void {
  const entry = entries.get(key);
  if (entry && entry.image === image) entry.inUse = false;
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
