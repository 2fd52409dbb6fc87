// The welcome pictures built into the program, imported as ordinary media when a welcome canvas
// is made. A picture that cannot be fetched or imported leaves its card without one; the canvas
// is made all the same.
import type { WelcomeAssets, WelcomeAsset } from './build';
import { WELCOME_CARDS, WELCOME_IMAGES } from './texts';

export const WELCOME_FETCH_TIMEOUT_MS = 10_000;

/** The interface's file import: stores the file as media and answers the stored asset. */
export type ImportFile = (file: File) => Promise<WelcomeAsset>;

function mimeFor(file: string): string {
  const extension = file.slice(file.lastIndexOf('.') + 1).toLowerCase();
  if (extension === 'gif') return 'image/gif';
  if (extension === 'png') return 'image/png';
  return 'image/webp';
}

async function fetchPicture(file: string, base: string, timeoutMs: number): Promise<ArrayBuffer | null> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const reply = await fetch(new URL(`welcome/${file}`, base), { signal: controller.signal });
    if (!reply.ok) return null;
    return await reply.arrayBuffer();
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

/** Fetches and imports the three pictures in parallel; never fails. */
export async function importWelcomeImages(
  importFile: ImportFile,
  base: string = document.baseURI,
  timeoutMs: number = WELCOME_FETCH_TIMEOUT_MS,
): Promise<WelcomeAssets> {
  const assets: WelcomeAssets = {};
  await Promise.all(
    WELCOME_CARDS.map(async (card) => {
      const { file } = WELCOME_IMAGES[card];
      const bytes = await fetchPicture(file, base, timeoutMs);
      if (!bytes) return;
      try {
        const imported = await importFile(new File([bytes], file, { type: mimeFor(file) }));
        assets[card] = { id: imported.id, name: imported.name, mime: imported.mime };
      } catch {
        // The card stays without its picture.
      }
    }),
  );
  return assets;
}
