import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { linkToOpen, PENDING_LINK_RETRY_MS, PENDING_LINK_TIMEOUT_MS, usePendingLink, type LinkRow, type PendingLinkOptions } from './pendingLink';

describe('which pending link opens', () => {
  const rows: LinkRow[] = [
    { id: 'c1', kind: 'cloud' },
    { id: 'l1', kind: 'local' },
  ];
  it.each<[string, string | null, boolean, string | null]>([
    ['a listed cloud canvas while idle', 'c1', true, 'c1'],
    ['a listed cloud canvas while busy', 'c1', false, null],
    ['a canvas not yet listed', 'c2', true, null],
    ['a row that is not a cloud canvas', 'l1', true, null],
    ['no pending link', null, true, null],
  ])('%s', (_name, pending, idle, expected) => {
    expect(linkToOpen(pending, rows, idle)).toBe(expected);
  });
});

describe('the pending link', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  function setup(initial: Partial<PendingLinkOptions> & { links: (string | null)[] }) {
    const arrivals = new Set<() => void>();
    const opened: string[] = [];
    const gaveUp: boolean[] = [];
    const links = [...initial.links];
    let openResult = true;
    const base: PendingLinkOptions = {
      take: async () => links.shift() ?? null,
      subscribe: (onArrival) => {
        arrivals.add(onArrival);
        return () => arrivals.delete(onArrival);
      },
      rows: [],
      idle: true,
      signedIn: true,
      open: async (id) => {
        opened.push(id);
        return openResult;
      },
      onGiveUp: (signedIn) => gaveUp.push(signedIn),
      onError: () => undefined,
      ...initial,
    };
    const hook = renderHook((props: Partial<PendingLinkOptions>) => usePendingLink({ ...base, ...props }), { initialProps: {} });
    return {
      hook,
      opened,
      gaveUp,
      arrive: async (id: string) => {
        links.push(id);
        await act(async () => {
          for (const listener of arrivals) listener();
        });
      },
      failOpens: (fail = true) => {
        openResult = !fail;
      },
    };
  }

  it('opens a link that arrived before the canvas list, once the list holds it, and only once', async () => {
    const { hook, opened, gaveUp } = setup({ links: ['c9'] });
    await act(async () => {});
    expect(hook.result.current).toBe('c9');
    expect(opened).toEqual([]);
    hook.rerender({ rows: [{ id: 'c9', kind: 'cloud' }], idle: false });
    await act(async () => {});
    expect(opened).toEqual([]);
    hook.rerender({ rows: [{ id: 'c9', kind: 'cloud' }], idle: true });
    await act(async () => {});
    expect(opened).toEqual(['c9']);
    expect(hook.result.current).toBeNull();
    hook.rerender({ rows: [{ id: 'c9', kind: 'cloud' }, { id: 'c8', kind: 'cloud' }], idle: true });
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS * 2);
    });
    expect(opened).toEqual(['c9']);
    expect(gaveUp).toEqual([]);
  });

  it('gives up on an unknown canvas after 12 seconds, saying whether an account is signed in', async () => {
    const { hook, gaveUp, arrive } = setup({ links: [], signedIn: false });
    await arrive('c404');
    expect(hook.result.current).toBe('c404');
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS - 1);
    });
    expect(gaveUp).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(gaveUp).toEqual([false]);
    expect(hook.result.current).toBeNull();
  });

  it('counts only idle time: a sign-in and a list load longer than the wait keep the link, which then opens', async () => {
    const { hook, opened, gaveUp, arrive } = setup({ links: [], signedIn: false, idle: false });
    await arrive('c9');
    // Signing in in the browser, then loading the list, on a slow machine.
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS * 5);
    });
    hook.rerender({ signedIn: true, idle: true });
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS - 1000);
    });
    hook.rerender({ signedIn: true, idle: false });
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS * 5);
    });
    expect(gaveUp).toEqual([]);
    expect(hook.result.current).toBe('c9');
    hook.rerender({ signedIn: true, idle: true, rows: [{ id: 'c9', kind: 'cloud' }] });
    await act(async () => {});
    expect(opened).toEqual(['c9']);
    expect(hook.result.current).toBeNull();
    expect(gaveUp).toEqual([]);
  });

  it('adds up the idle spells between busy ones, so a link the list never holds is still given up', async () => {
    const { hook, gaveUp, arrive } = setup({ links: [], idle: true });
    await arrive('c404');
    for (let spell = 0; spell < 3; spell += 1) {
      await act(async () => {
        vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS / 4);
      });
      hook.rerender({ idle: false });
      await act(async () => {
        vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS);
      });
      hook.rerender({ idle: true });
    }
    expect(gaveUp).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS / 4 - 1);
    });
    expect(gaveUp).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(1);
    });
    expect(gaveUp).toEqual([true]);
    expect(hook.result.current).toBeNull();
  });

  it('a newer link restarts the wait', async () => {
    const { hook, gaveUp, arrive } = setup({ links: ['a'] });
    await act(async () => {});
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS - 1000);
    });
    await arrive('b');
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS - 1000);
    });
    expect(gaveUp).toEqual([]);
    expect(hook.result.current).toBe('b');
    await act(async () => {
      vi.advanceTimersByTime(1000);
    });
    expect(gaveUp).toEqual([true]);
  });

  it('tries again when an opening did not take because the controller was busy, until it opens', async () => {
    const { hook, opened, gaveUp, failOpens } = setup({ links: ['c9'], rows: [{ id: 'c9', kind: 'cloud' }] });
    failOpens();
    await act(async () => {});
    expect(opened).toEqual(['c9']);
    expect(hook.result.current).toBe('c9');
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_RETRY_MS);
    });
    expect(opened).toEqual(['c9', 'c9']);
    failOpens(false);
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_RETRY_MS);
    });
    expect(opened).toEqual(['c9', 'c9', 'c9']);
    expect(hook.result.current).toBeNull();
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS * 2);
    });
    expect(opened).toHaveLength(3);
    expect(gaveUp).toEqual([]);
  });

  it('stops trying when the link is given up', async () => {
    const { hook, opened, gaveUp, failOpens } = setup({ links: ['c9'], rows: [{ id: 'c9', kind: 'cloud' }] });
    failOpens();
    await act(async () => {});
    for (let waited = 0; waited < PENDING_LINK_TIMEOUT_MS; waited += PENDING_LINK_RETRY_MS) {
      await act(async () => {
        vi.advanceTimersByTime(PENDING_LINK_RETRY_MS);
      });
    }
    expect(gaveUp).toEqual([true]);
    expect(hook.result.current).toBeNull();
    const tries = opened.length;
    expect(tries).toBeGreaterThan(2);
    await act(async () => {
      vi.advanceTimersByTime(PENDING_LINK_TIMEOUT_MS);
    });
    expect(opened).toHaveLength(tries);
  });
});
