// The cloud's limit on one medium of an account canvas. A file over it could never be uploaded:
// added to a live canvas it would hold every later edit of that canvas back. So additions to an
// account canvas leave such files out, tell the user, and add the rest.
import { overCloudLimitText, UserFacingError } from '../../base/i18n/errorNotice';
import { MAX_CLOUD_MEDIA_BYTES } from '../../base/model/media';
import type { EntryImporter, ImportedAsset } from './drop';

export { MAX_CLOUD_MEDIA_BYTES, overCloudLimitText };

/** A file of this many bytes is over the cloud's limit. */
export function overCloudLimit(bytes: number): boolean {
  return bytes > MAX_CLOUD_MEDIA_BYTES;
}

/**
 * The media an account canvas takes, and the notice for those it does not (null when all fit).
 * Outside an account canvas (`cloud` false) everything is kept.
 */
export function withinCloudLimit<T extends { size: number }>(media: readonly T[], cloud: boolean): { kept: T[]; refused: string | null } {
  if (!cloud) return { kept: [...media], refused: null };
  const kept = media.filter((entry) => !overCloudLimit(entry.size));
  return { kept, refused: kept.length === media.length ? null : overCloudLimitText() };
}

/** An importer whose imports over the cloud's limit fail with the notice (the file stays on disk). */
export function cloudLimitedImporter(importer: EntryImporter, cloud: () => boolean): EntryImporter {
  const checked = (asset: ImportedAsset): ImportedAsset => {
    if (cloud() && overCloudLimit(asset.size)) throw new UserFacingError(overCloudLimitText());
    return asset;
  };
  return {
    ...importer,
    importRemoteImage: async (url) => checked(await importer.importRemoteImage(url)),
    importBytes: async (bytes, name) => checked(await importer.importBytes(bytes, name)),
  };
}
