// Runs before every test file. The unit test files of a worker share one process and one page
// environment (starting a page environment per file cost most of the run), so each file starts
// here from what a fresh one would hold: the interface's modules not yet evaluated, real timers,
// empty storage, an empty document, the page's globals as the environment made them, and the
// testing library's defaults. Every file still runs as if it were the first of its worker.
import { vi } from 'vitest';

type Descriptors = Record<PropertyKey, PropertyDescriptor>;

interface Baseline {
  /** Whether it was taken in a page environment. */
  page: boolean;
  /** The own properties of the global object and of the page objects tests patch. */
  objects: [object, Descriptors][];
  url?: string;
  testingLibrary?: object;
}

const BASELINE = Symbol.for('kelpdawn.test.baseline');
const holder = globalThis as unknown as Record<symbol, Baseline | undefined>;

// The test runner keeps its own state on the global object, and changes it between files.
const runnerOwned = (key: PropertyKey) => key === BASELINE || (typeof key === 'string' && key.startsWith('__vitest'));

function sameDescriptor(a: PropertyDescriptor, b: PropertyDescriptor): boolean {
  return a.value === b.value && a.get === b.get && a.set === b.set && a.writable === b.writable;
}

/** Puts `target` back to `properties`: what a file added goes, what it replaced comes back. */
function restoreObject(target: object, properties: Descriptors): void {
  const now = Object.getOwnPropertyDescriptors(target) as Descriptors;
  for (const key of Reflect.ownKeys(now)) {
    if (runnerOwned(key) || key in properties) continue;
    if (now[key]!.configurable) Reflect.deleteProperty(target, key);
  }
  for (const key of Reflect.ownKeys(properties)) {
    if (runnerOwned(key)) continue;
    const before = properties[key]!;
    const current = now[key];
    if (current !== undefined && sameDescriptor(current, before)) continue;
    if (current === undefined || current.configurable) Object.defineProperty(target, key, before);
    else if (current.writable) (target as Record<PropertyKey, unknown>)[key] = before.value;
  }
}

/** The global object and, in a page environment, the page objects tests patch for what it lacks. */
function patchedObjects(): object[] {
  if (typeof document === 'undefined') return [globalThis];
  return [globalThis, document, navigator, Document.prototype, HTMLElement.prototype, Element.prototype, Node.prototype, EventTarget.prototype];
}

/** An empty document at the first address, as the page environment starts with. */
function resetDocument(url: string): void {
  // The same head and body emptied: the testing library's queries hold on to this body.
  for (const element of [document.documentElement, document.head, document.body]) {
    for (const name of element.getAttributeNames()) element.removeAttribute(name);
  }
  document.head.replaceChildren();
  document.body.replaceChildren();
  document.documentElement.replaceChildren(document.head, document.body);
  if (location.href !== url) history.replaceState(null, '', url);
  localStorage.clear();
  sessionStorage.clear();
}

vi.useRealTimers();
// The test file and everything it imports are evaluated afresh (mocks are kept per file).
vi.resetModules();

const page = typeof document !== 'undefined';
// The testing library is loaded once per worker and keeps its mounted trees and settings there.
const testingLibrary = page ? await import('@testing-library/react') : undefined;
testingLibrary?.cleanup();

const baseline = holder[BASELINE];
if (baseline === undefined || baseline.page !== page) {
  holder[BASELINE] = {
    page,
    objects: patchedObjects().map((target) => [target, Object.getOwnPropertyDescriptors(target) as Descriptors]),
    url: page ? location.href : undefined,
    testingLibrary: testingLibrary ? { ...testingLibrary.getConfig() } : undefined,
  };
} else {
  for (const [target, properties] of baseline.objects) restoreObject(target, properties);
  if (testingLibrary && baseline.testingLibrary) testingLibrary.configure(baseline.testingLibrary);
  if (page) resetDocument(baseline.url!);
}
