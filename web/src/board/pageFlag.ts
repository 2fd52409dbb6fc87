// What the board reads from the desktop shell's page flag.

interface PageFlag {
  desktop?: boolean;
  canvasInput?: boolean;
  mediaSrc?: (url: string) => string;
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

/** The address a video or audio element loads a media URL from (the shell's loopback endpoint). */
export function mediaElementSrc(url: string): string {
  const flag = pageFlag();
  return url && flag && typeof flag.mediaSrc === 'function' ? flag.mediaSrc(url) : url;
}
