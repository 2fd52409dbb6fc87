// The one road from the interface to named native commands. The transport to the desktop shell is
// installed at start-up; until then (and outside the shell) every call fails, which callers treat
// as "no native answer". Tests install their own implementation.
export type InvokeFunction = <T>(command: string, args?: Record<string, unknown>) => Promise<T>;

const unavailable: InvokeFunction = () => Promise.reject(new Error('unavailable'));

let implementation: InvokeFunction = unavailable;

export function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return implementation<T>(command, args);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** Installs the transport; null restores the unavailable default. */
export function setInvokeImplementation(next: InvokeFunction | null): void {
  implementation = next ?? unavailable;
}
