// Deep links to cloud canvases ("kelpdawn://" links the shell hands over): the canvas id becomes
// the pending link, opened once the canvas list holds it and the view is idle, and dropped with a
// notice when the view has been idle for a while without the list holding it. Only idle time
// counts: a sign-in in the browser or a slow list can take longer than the wait, and the link must
// outlast them.
import { useEffect, useRef, useState } from 'react';

export const PENDING_LINK_TIMEOUT_MS = 12_000;
/** Pause before trying again to open a link whose opening did not take (the controller was busy). */
export const PENDING_LINK_RETRY_MS = 500;

export interface LinkRow {
  id: string;
  kind: string;
}

/** The canvas to open for a pending link now, or null to keep waiting. */
export function linkToOpen(pending: string | null, rows: readonly LinkRow[], idle: boolean): string | null {
  if (pending === null || !idle) return null;
  return rows.some((row) => row.id === pending && row.kind === 'cloud') ? pending : null;
}

export interface PendingLinkOptions {
  /** Asks the shell for a link handed over (`desktop_take_open_canvas`); null when there is none. */
  take: () => Promise<string | null>;
  /** Subscribes to the shell's "a link arrived" event; returns the unsubscribe. */
  subscribe: (onArrival: () => void) => () => void;
  rows: readonly LinkRow[];
  idle: boolean;
  signedIn: boolean;
  /** Opens a cloud canvas; resolves true when it opened. */
  open: (id: string) => Promise<boolean>;
  /** The link is still pending after the time-out. */
  onGiveUp: (signedIn: boolean) => void;
  onError: (error: unknown) => void;
}

/** Keeps the pending link of the main view; returns it (for display and tests). */
export function usePendingLink(options: PendingLinkOptions): string | null {
  const [pending, setPending] = useState<{ id: string; serial: number } | null>(null);
  const latest = useRef(options);
  latest.current = options;
  const opening = useRef(false);
  // Bumped to try the opening again: an attempt can return false when the controller turned busy
  // between this render and the call, and nothing else would change to ask again.
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let alive = true;
    let serial = 0;
    const fetchLink = () => {
      latest.current.take().then(
        (id) => {
          if (alive && typeof id === 'string' && id !== '') setPending({ id, serial: ++serial });
        },
        (error: unknown) => {
          if (alive) latest.current.onError(error);
        },
      );
    };
    fetchLink();
    const unsubscribe = latest.current.subscribe(fetchLink);
    return () => {
      alive = false;
      unsubscribe();
    };
  }, []);

  // A link still pending after the time-out of idle time is dropped. Busy spells (signing in,
  // loading the list, an opening attempt) do not count; the idle time adds up across them, so
  // attempts that keep failing still end.
  const idle = options.idle;
  const idleSpent = useRef<{ link: typeof pending; ms: number }>({ link: null, ms: 0 });
  useEffect(() => {
    if (!pending || !idle) return undefined;
    if (idleSpent.current.link !== pending) idleSpent.current = { link: pending, ms: 0 };
    const spent = idleSpent.current;
    const since = Date.now();
    const timer = setTimeout(() => {
      setPending((current) => (current === pending ? null : current));
      latest.current.onGiveUp(latest.current.signedIn);
    }, Math.max(0, PENDING_LINK_TIMEOUT_MS - spent.ms));
    return () => {
      clearTimeout(timer);
      spent.ms += Date.now() - since;
    };
  }, [pending, idle]);

  const id = linkToOpen(pending?.id ?? null, options.rows, idle);
  const mounted = useRef(true);
  const retry = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(retry.current);
    };
  }, []);
  useEffect(() => {
    if (id === null || opening.current || !pending) return;
    opening.current = true;
    const held = pending;
    // An attempt that did not open leaves the link pending (the give-up timer bounds the retries):
    // ask again shortly, whatever renders happened while it ran.
    const again = () => {
      opening.current = false;
      if (!mounted.current) return;
      clearTimeout(retry.current);
      retry.current = setTimeout(() => setAttempt((n) => n + 1), PENDING_LINK_RETRY_MS);
    };
    latest.current.open(id).then(
      (opened) => {
        if (!opened) return again();
        opening.current = false;
        setPending((current) => (current === held ? null : current));
        // A newer link that arrived meanwhile gets its own attempt.
        setAttempt((n) => n + 1);
      },
      () => again(),
    );
  }, [id, pending, attempt]);

  return pending?.id ?? null;
}
