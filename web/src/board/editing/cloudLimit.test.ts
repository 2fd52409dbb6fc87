import { describe, expect, it } from 'vitest';
import { cloudLimitedImporter, MAX_CLOUD_MEDIA_BYTES, overCloudLimitText, withinCloudLimit } from './cloudLimit';
import type { ImportedAsset } from './drop';

const asset = (id: string, size: number): ImportedAsset => ({ id, name: `${id}.png`, mime: 'image/png', size });

describe('the cloud limit of one medium', () => {
  it.each([
    ['exactly 50,000,000 bytes on an account canvas', MAX_CLOUD_MEDIA_BYTES, true, true],
    ['one byte more on an account canvas', MAX_CLOUD_MEDIA_BYTES + 1, true, false],
    ['one byte more outside the account', MAX_CLOUD_MEDIA_BYTES + 1, false, true],
  ])('%s', (_name, size, cloud, kept) => {
    const result = withinCloudLimit([asset('a', size)], cloud);
    expect(result.kept).toHaveLength(kept ? 1 : 0);
    expect(result.refused).toBe(kept ? null : overCloudLimitText());
  });

  it('keeps the rest of a batch, in order', () => {
    const batch = [asset('a', 10), asset('big', 66_000_000), asset('b', 20), asset('c', MAX_CLOUD_MEDIA_BYTES)];
    const { kept, refused } = withinCloudLimit(batch, true);
    expect(kept.map((entry) => entry.id)).toEqual(['a', 'b', 'c']);
    expect(refused).toBe(overCloudLimitText());
  });

  it('an importer refuses what it imported over the limit while the account is shown', async () => {
    let cloud = true;
    const importer = cloudLimitedImporter(
      { importRemoteImage: async () => asset('web', MAX_CLOUD_MEDIA_BYTES + 1), importBytes: async () => asset('bytes', MAX_CLOUD_MEDIA_BYTES) },
      () => cloud,
    );
    await expect(importer.importRemoteImage('https://example.test/a.png')).rejects.toThrow(overCloudLimitText());
    await expect(importer.importBytes(new Uint8Array(1), 'a.png')).resolves.toMatchObject({ id: 'bytes' });
    cloud = false;
    await expect(importer.importRemoteImage('https://example.test/a.png')).resolves.toMatchObject({ id: 'web' });
  });
});
