// Start-up work that can wait for the first screen: true once `ready` has held and the page has
// painted after it (two animation frames; a page that paints nothing, a hidden window's, waits at
// most FIRST_PAINT_WAIT_MS), and true from then on.
import { useEffect, useState } from 'react';

export const FIRST_PAINT_WAIT_MS = 1000;

export function usePaintedOnce(ready: boolean): boolean {
  const [painted, setPainted] = useState(false);
  useEffect(() => {
    if (painted || !ready) return undefined;
    let frame = 0;
    const done = () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
      setPainted(true);
    };
    const timer = setTimeout(done, FIRST_PAINT_WAIT_MS);
    frame = requestAnimationFrame(() => {
      frame = requestAnimationFrame(done);
    });
    return () => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
  }, [painted, ready]);
  return painted;
}
