// What a copied selection hands to the native clipboard: a single image as its original file, else
// the items with their text, HTML and, when their kind asks for a picture, a PNG.
import type { LibraryBridge } from '../../base/bridge/nativeBridge';
import type { CanvasItem } from '../../base/model/document';
import { base64Of, copiesOriginal, copyErrorText, selectionClipboardKind, selectionHtml, selectionPlainText } from './clipboard';
import { assetAsPng, renderSelectionPng } from './renderSelectionPng';

/** A library call whose failure is told as the copy's own text. */
async function copyStep<T>(step: () => Promise<T>): Promise<T> {
  try {
    return await step();
  } catch (error) {
    throw new Error(copyErrorText(error instanceof Error ? error.message : String(error)), { cause: error });
  }
}

/**
 * Hands the items to the native clipboard: a single image as its original file (once a download
 * of it in progress has finished), else with a PNG when their kind asks for a picture.
 */
export async function copyItems(bridge: LibraryBridge, items: CanvasItem[]): Promise<void> {
  const kind = selectionClipboardKind(items);
  const payload = { kind, items, text: selectionPlainText(items), html: selectionHtml(items), png: '' };
  if (copiesOriginal(items)) {
    const assetId = items[0].assetId as string;
    await bridge.waitForDownload(assetId);
    await copyStep(() => bridge.callLibrary('copy_selection', { ...payload, asset: assetId }));
    return;
  }
  const readAsset = (id: string) => copyStep(() => bridge.callLibrary<Uint8Array>('read_asset_bytes', { id }));
  let png: Uint8Array | null = null;
  const single = items.length === 1 ? items[0] : undefined;
  if (single?.type === 'image' && single.assetId) {
    await bridge.waitForDownload(single.assetId);
    png = await assetAsPng(await readAsset(single.assetId));
  } else if (kind === 'image') {
    const rendered = await renderSelectionPng(items, async (id) => new Blob([(await readAsset(id)) as BlobPart]));
    png = new Uint8Array(await rendered.arrayBuffer());
  }
  await bridge.callLibrary('copy_selection', { ...payload, png: png ? base64Of(png) : '' });
}
