// Deep links to cloud canvases ("kelpdawn://" links the shell hands over): the canvas id becomes
// the pending link, opened once the canvas list holds it and the view is idle, and dropped with a
// notice when it is still pending after a while.
import { useEffect, useRef, useState } from 'react';

export const PENDING_LINK_TIMEOUT_MS = 12_000;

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

  // A link still pending after the time-out is dropped.
  useEffect(() => {
    if (!pending) return undefined;
    const timer = setTimeout(() => {
      setPending((current) => (current === pending ? null : current));
      latest.current.onGiveUp(latest.current.signedIn);
    }, PENDING_LINK_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [pending]);

  const id = linkToOpen(pending?.id ?? null, options.rows, options.idle);
  useEffect(() => {
    if (id === null || opening.current || !pending) return;
    opening.current = true;
    const held = pending;
    latest.current.open(id).then(
      (opened) => {
        opening.current = false;
        if (opened) setPending((current) => (current === held ? null : current));
      },
      () => {
        opening.current = false;
      },
    );
  }, [id, pending]);

  return pending?.id ?? null;
}
