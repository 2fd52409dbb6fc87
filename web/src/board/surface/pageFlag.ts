// What the board reads from the desktop shell's page flag.

interface PageFlag {
  desktop?: boolean;
  canvasInput?: boolean;
  mediaSrc?: (url: string) => string;
  renditionSrc?: (url: string, side: number, height?: number) => string;
}

function pageFlag(): PageFlag | undefined {
  if (typeof window === 'undefined') return undefined;
  return (window as unknown as { __KELPDAWN__?: PageFlag }).__KELPDAWN__;
}

/**
 * Whether the native trackpad bridge delivers pinch and scroll: in the desktop shell, on a Mac or
 * where the shell announces the bridge.
 */
export function nativeInputActive(): boolean {
  const flag = pageFlag();
  if (!flag) return false;
  const platform = typeof navigator === 'undefined' ? '' : navigator.platform ?? '';
  return platform.startsWith('Mac') || flag.canvasInput === true;
}

/**
 * Whether the page is shown without compositing layers (the program paints its pages on the CPU
 * where there is no GPU): every step of a gesture then paints what it moves again, so a board
 * draws the pans of smaller views too.
 */
export function paintsWithoutLayers(): boolean {
  return typeof window !== 'undefined' && (window as unknown as { __kdPaintsWithoutLayers?: boolean }).__kdPaintsWithoutLayers === true;
}

/** The address a video or audio element loads a media URL from (the shell's loopback endpoint). */
export function mediaElementSrc(url: string): string {
  const flag = pageFlag();
  return url && flag && typeof flag.mediaSrc === 'function' ? flag.mediaSrc(url) : url;
}

/** Sides of the picture copies the board asks for: powers of two from 64 to 4,096 pixels. */
export const PICTURE_SIDES = [64, 128, 256, 512, 1024, 2048, 4096] as const;

/** The copy's side for a picture shown `pixels` device pixels wide or high at most. */
export function pictureSide(pixels: number): number {
  return PICTURE_SIDES.find((side) => side >= pixels) ?? PICTURE_SIDES[PICTURE_SIDES.length - 1];
}

/**
 * The address a picture is shown from when it takes at most `side` device pixels each way: the
 * shell's reduced copy of an asset (never decoding more than that), or the URL itself elsewhere.
 */
export function pictureSrc(url: string, side: number): string {
  const flag = pageFlag();
  return url && flag && typeof flag.renditionSrc === 'function' ? flag.renditionSrc(url, side) : url;
}

/**
 * The address a picture that fills (covers, cropped) a box of `width` × `height` device pixels is
 * shown from: the shell's copy at least that large each way, its sides rounded up to the next of
 * PICTURE_SIDES (so the address changes only when the box crosses a step, never at each frame of
 * a gesture), or the URL itself elsewhere. A picture of other proportions than its box needs more
 * than the box's longer side: a 4,000 × 1,000 picture in a 360 × 360 box shows 360 of its rows.
 */
export function coverSrc(url: string, width: number, height: number): string {
  const flag = pageFlag();
  return url && flag && typeof flag.renditionSrc === 'function'
    ? flag.renditionSrc(url, pictureSide(width), pictureSide(height))
    : url;
}
