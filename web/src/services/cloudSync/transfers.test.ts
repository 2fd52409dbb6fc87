import { describe, expect, it } from 'vitest';
import { SyncTransportError } from './errors';
import { assetInfo, harness, fakeCloud } from '../../testing/cloudTestSupport';
import { transferKey, uploadAll } from './transfers';

describe('transfer key', () => {
  it('hashes the parts exactly as the native side listed them', async () => {
    const parts = [
      { bytes: 8388608, partNumber: 1, sha256: 'a'.repeat(64) },
      { bytes: 5, partNumber: 2, sha256: 'b'.repeat(64) },
    ];
    // The SHA-256 of '[{"bytes":8388608,"partNumber":1,"sha256":"aa…"},{"bytes":5,"partNumber":2,"sha256":"bb…"}]'.
    const golden = '3b0f3aaf91ed5f49c76c658358745bcbb04094d84dd9b8bb63e19fa266b4a935';
    expect(await transferKey('0b7e4c56-3d1a-4f7e-9a55-111111111111.png', parts)).toBe(`asset:0b7e4c56-3d1a-4f7e-9a55-111111111111.png:${golden}`);
    // Members in another order are another text, so another key.
    const reordered = parts.map(({ partNumber, bytes, sha256 }) => ({ partNumber, bytes, sha256 }));
    expect(await transferKey('0b7e4c56-3d1a-4f7e-9a55-111111111111.png', reordered)).not.toContain(golden);
  });
});

describe('uploading one asset', () => {
  it('reserves, sends every part in order and completes a fresh upload', async () => {
    const h = harness();
    fakeCloud(h);
    h.files.set('a.png', 20_000_000);
    const binding = await h.client.uploadAsset('a.png', h.context);
    expect(binding).toEqual({ localAssetId: 'a.png', assetId: 'asset-1', bytes: 20_000_000 });
    expect(h.shell.callsOf('cloud_asset_upload_part').map((c) => (c.args as { partNumber: number }).partNumber)).toEqual([1, 2, 3]);
    expect(h.api.map((c) => `${c.method} ${c.path}`)).toEqual(['POST /assets/uploads', 'GET /assets/uploads/upload-1', 'POST /assets/uploads/upload-1/complete']);
    const [stored] = h.transfers.values();
    expect(stored).toEqual({ mutationId: '00000000-0000-4000-8000-000000000001', bytes: 20_000_000, uploadId: 'upload-1', assetId: 'asset-1', complete: true });
  });

  it('makes one GET and no POST for a stored complete state whose asset still has the size', async () => {
    const h = harness();
    const cloud = fakeCloud(h);
    h.files.set('a.png', 1000);
    await h.client.uploadAsset('a.png', h.context);
    h.api.length = 0;
    expect(await h.client.uploadAsset('a.png', h.context)).toEqual({ localAssetId: 'a.png', assetId: 'asset-1', bytes: 1000 });
    expect(h.api).toEqual([{ method: 'GET', path: '/assets/asset-1' }]);
    // A vanished asset starts over with a new mutation id.
    cloud.assets.clear();
    h.api.length = 0;
    expect((await h.client.uploadAsset('a.png', h.context)).assetId).toBe('asset-2');
    expect(h.api.map((c) => c.method)).toEqual(['GET', 'POST', 'GET', 'POST']);
    expect((h.api[1].body as { mutationId: string }).mutationId).toBe('00000000-0000-4000-8000-000000000002');
  });

  it('fails with the classified error when the stored asset answers 200 with another size', async () => {
    const h = harness();
    const cloud = fakeCloud(h);
    h.files.set('a.png', 1000);
    await h.client.uploadAsset('a.png', h.context);
    cloud.assets.set('asset-1', 999);
    const error = (await h.client.uploadAsset('a.png', h.context).catch((e: unknown) => e)) as SyncTransportError;
    expect(error).toBeInstanceOf(SyncTransportError);
    expect(error).toMatchObject({ reason: 'error', status: 200, stage: 'asset_prepare' });
  });

  it('reserves anew when the stored session expired while open', async () => {
    const h = harness({ now: () => 2_000_000_000_000 });
    const cloud = fakeCloud(h);
    h.files.set('a.png', 1000);
    const key = await transferKey('a.png', assetInfo('a.png', 1000).parts);
    h.transfers.set(key, { mutationId: 'old-mutation', bytes: 1000, uploadId: 'upload-old', assetId: 'asset-old' });
    cloud.uploads.set('upload-old', { uploadId: 'upload-old', assetId: 'asset-old', state: 'open', expiresAt: 1_999_999_999, parts: [], bytes: 1000, mutationId: 'old-mutation' });
    await h.client.uploadAsset('a.png', h.context);
    const reservation = h.api.find((c) => c.method === 'POST' && c.path === '/assets/uploads');
    expect(reservation?.body).toEqual({ mutationId: '00000000-0000-4000-8000-000000000001', bytes: 1000 });
  });

  it('sends only the part the session lacks', async () => {
    const h = harness();
    const cloud = fakeCloud(h);
    h.files.set('a.png', 20_000_000);
    const info = assetInfo('a.png', 20_000_000);
    const key = await transferKey('a.png', info.parts);
    h.transfers.set(key, { mutationId: 'm', bytes: 20_000_000, uploadId: 'upload-9', assetId: 'asset-9' });
    cloud.uploads.set('upload-9', { uploadId: 'upload-9', assetId: 'asset-9', state: 'open', expiresAt: 4_000_000_000, parts: info.parts.slice(0, 2), bytes: 20_000_000, mutationId: 'm' });
    await h.client.uploadAsset('a.png', h.context);
    expect(h.shell.callsOf('cloud_asset_upload_part').map((c) => (c.args as { partNumber: number }).partNumber)).toEqual([3]);
  });

  it('completes at once a session that is already completing', async () => {
    const h = harness();
    const cloud = fakeCloud(h);
    h.files.set('a.png', 1000);
    const key = await transferKey('a.png', assetInfo('a.png', 1000).parts);
    h.transfers.set(key, { mutationId: 'm', bytes: 1000, uploadId: 'upload-9', assetId: 'asset-9' });
    cloud.uploads.set('upload-9', { uploadId: 'upload-9', assetId: 'asset-9', state: 'completing', expiresAt: 1, parts: [], bytes: 1000, mutationId: 'm' });
    await h.client.uploadAsset('a.png', h.context);
    expect(h.shell.callsOf('cloud_asset_upload_part')).toEqual([]);
    expect(h.api.map((c) => `${c.method} ${c.path}`)).toEqual(['GET /assets/uploads/upload-9', 'POST /assets/uploads/upload-9/complete']);
  });

  it.each([
    [50_000_000, true],
    [50_000_001, false],
    [0, false],
  ])('a file of %i bytes is uploaded: %s', async (bytes, uploaded) => {
    const h = harness();
    fakeCloud(h);
    h.files.set('a.png', bytes);
    const result = await h.client.uploadAsset('a.png', h.context).catch((e: unknown) => e);
    if (uploaded) {
      expect(result).toMatchObject({ bytes });
    } else {
      expect(result).toMatchObject({ message: 'Cloud upload exceeds 50 MB', code: 'invalid_upload_size', stage: 'asset_prepare' });
      expect(h.api).toEqual([]);
      expect(h.commands()).toEqual(['cloud_asset_info']);
    }
  });

  it('refuses a stored state of another size', async () => {
    const h = harness();
    fakeCloud(h);
    h.files.set('a.png', 1000);
    const key = await transferKey('a.png', assetInfo('a.png', 1000).parts);
    h.transfers.set(key, { mutationId: 'm', bytes: 999 });
    await expect(h.client.uploadAsset('a.png', h.context)).rejects.toThrow('Asset identity changed');
    expect(h.api).toEqual([]);
  });

  it('refuses a completion that names another asset or size', async () => {
    const h = harness();
    fakeCloud(h);
    h.routes.unshift((call) => (call.path.endsWith('/complete') ? { status: 200, body: { assetId: 'asset-1', bytes: 5 } } : undefined));
    h.files.set('a.png', 1000);
    await expect(h.client.uploadAsset('a.png', h.context)).rejects.toMatchObject({ message: 'Asset completion mismatch', stage: 'asset_complete' });
    const [stored] = h.transfers.values();
    expect(stored).not.toHaveProperty('complete');
  });

  it('maps a part failure like a REST failure, in the part stage', async () => {
    const h = harness();
    fakeCloud(h);
    h.files.set('a.png', 1000);
    h.shell.handlers.cloud_asset_upload_part = () => {
      throw 'cloud_http_409:part_busy:';
    };
    await expect(h.client.uploadAsset('a.png', h.context)).rejects.toMatchObject({ reason: 'retryable', code: 'part_busy', stage: 'asset_part' });
  });

  it('needs the account workspace selected', async () => {
    const h = harness();
    h.bridge.guard.applyWorkspaceSwitch({ generation: 1, mode: 'local', accountId: null, assetsDir: '/local' });
    await expect(h.client.uploadAsset('a.png', h.context)).rejects.toThrow('Select this account workspace first');
    expect(h.shell.calls).toEqual([]);
  });
});

describe('uploading several assets', () => {
  it('runs at most three at once and keeps the order of the ids', async () => {
    let running = 0;
    let most = 0;
    const bindings = await uploadAll(['a', 'b', 'c', 'd', 'e'], 3, async (id) => {
      running += 1;
      most = Math.max(most, running);
      await new Promise((resolve) => setTimeout(resolve, id === 'a' ? 5 : 1));
      running -= 1;
      return { localAssetId: id, assetId: `x-${id}`, bytes: 1 };
    });
    expect(most).toBe(3);
    expect(bindings.map((b) => b.localAssetId)).toEqual(['a', 'b', 'c', 'd', 'e']);
  });
});

describe('receiving assets', () => {
  it('refuses a download reply that names another local asset', async () => {
    const h = harness();
    h.files.set('a.png', 10);
    h.shell.handlers.cloud_asset_download = () => ({ bytes: 10, id: 'b.png' });
    await expect(h.client.receiveAsset({ localAssetId: 'a.png', assetId: 'asset-1', bytes: 10 }, h.context)).rejects.toThrow('Asset descriptor mismatch');
  });

  it('hides the media while hydrating and clears the mark afterwards', async () => {
    const h = harness();
    h.files.set('a.png', 10);
    let release!: () => void;
    h.shell.handlers.cloud_asset_download = () => new Promise((resolve) => (release = () => resolve({ bytes: 10, id: 'a.png' })));
    const hydration = h.client.liveApi('c1', h.context).hydrate({ localAssetId: 'a.png', assetId: 'asset-1', bytes: 10 });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(h.bridge.assetUrl('a.png')).toBe('');
    release();
    await hydration;
    expect(h.bridge.assetUrl('a.png')).toBe('cloudasset://localhost/1%2Fa.png');
  });
});
