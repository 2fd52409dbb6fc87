// Time and timers of the cloud client, injectable so tests drive triggers, back-off and polls.

export type TimerHandle = unknown;

export interface Clock {
  now(): number;
  setTimeout(run: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(run: () => void, ms: number): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

/** The platform's clock, looked up on every call (so fake timers installed later take effect). */
export const systemClock: Clock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => globalThis.setTimeout(run, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as ReturnType<typeof setTimeout>),
  setInterval: (run, ms) => globalThis.setInterval(run, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as ReturnType<typeof setInterval>),
};

/** What the triggers read of the page: the online flag, visibility, and window/document events. */
export interface PageSignals {
  online(): boolean;
  hidden(): boolean;
  /** Adds a listener of a window event ("online", "offline", a custom event) or of "visibilitychange"; returns its removal. */
  on(event: string, listener: () => void): () => void;
}

export const pageSignals: PageSignals = {
  online: () => (typeof navigator === 'undefined' ? true : navigator.onLine !== false),
  hidden: () => typeof document !== 'undefined' && document.visibilityState === 'hidden',
  on: (event, listener) => {
    const target: EventTarget | undefined =
      event === 'visibilitychange' ? (typeof document === 'undefined' ? undefined : document) : typeof window === 'undefined' ? undefined : window;
    if (!target) return () => undefined;
    target.addEventListener(event, listener);
    return () => target.removeEventListener(event, listener);
  },
};
