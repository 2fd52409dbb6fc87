// The test files of a worker share one process and page environment. Each file must still start
// as if it were the first: `expectFreshStart` checks that at a file's start, and
// `leaveEverythingBehind` then leaves behind all that a careless file could, the tree it rendered
// still mounted. Two files run both: whichever runs second in a worker finds what the other left
// (always with one worker, as on a two-core machine).
import { configure, getConfig, render } from '@testing-library/react';
import { useEffect } from 'react';
import { expect, vi } from 'vitest';
import { evaluations } from './counter';

const LEFTOVER_EVENT = 'kd-leftover';

function Listener() {
  useEffect(() => {
    const mark = () => document.body.setAttribute('data-leftover', 'a mounted tree');
    window.addEventListener(LEFTOVER_EVENT, mark);
    return () => window.removeEventListener(LEFTOVER_EVENT, mark);
  }, []);
  return <p>left behind</p>;
}

export function expectFreshStart(): void {
  evaluations.count += 1;
  expect(evaluations.count).toBe(1);
  window.dispatchEvent(new Event(LEFTOVER_EVENT));
  expect(document.documentElement.getAttributeNames()).toEqual([]);
  expect(document.head.childNodes).toHaveLength(0);
  expect(document.body.getAttributeNames()).toEqual([]);
  expect(document.body.childNodes).toHaveLength(0);
  expect(location.hash).toBe('');
  expect([localStorage.length, sessionStorage.length]).toEqual([0, 0]);
  expect('kdLeftover' in globalThis).toBe(false);
  expect(Object.hasOwn(HTMLElement.prototype, 'kdLeftover')).toBe(false);
  expect(Object.hasOwn(document, 'fonts')).toBe(false);
  expect(vi.isFakeTimers()).toBe(false);
  expect(getConfig().asyncUtilTimeout).toBe(1000);
}

export function leaveEverythingBehind(): void {
  render(<Listener />);
  document.documentElement.lang = 'en';
  document.documentElement.dataset.theme = 'dark';
  document.head.append(document.createElement('style'));
  document.body.className = 'busy';
  history.replaceState(null, '', '#leftover');
  localStorage.setItem('kd', '1');
  sessionStorage.setItem('kd', '1');
  Object.assign(globalThis, { kdLeftover: true });
  Object.assign(HTMLElement.prototype, { kdLeftover: vi.fn() });
  Object.defineProperty(document, 'fonts', { value: {}, configurable: true });
  configure({ asyncUtilTimeout: 10_000 });
  vi.useFakeTimers();
}
