// The welcome canvas owner on its own: when it starts the preparation, and what the view shows of
// it. The preparation itself runs against the fake world in flows.test.ts.
import { describe, expect, it } from 'vitest';
import type { AccountProfile, ClientSession } from '../cloudSync/client';
import { Changes } from './life';
import type { Activity } from './types';
import { WelcomeCanvas, type WelcomePorts } from './welcome';

interface Conditions {
  welcomeId?: string;
  signedIn: boolean;
  listKnown: boolean;
  online: boolean;
  idle: boolean;
  switching: boolean;
  shown: boolean;
  /** The run the operation runner gives: started (and failing), or refused as busy. */
  run: 'fails' | 'refused';
}

const READY: Conditions = { welcomeId: 'w1', signedIn: true, listKnown: true, online: true, idle: true, switching: false, shown: true, run: 'fails' };

function owner(conditions: Conditions) {
  const runs: Activity[] = [];
  const changes = new Changes();
  const ports = {
    session: { current: conditions.signedIn ? ({ accountId: 'acct-1' } as ClientSession) : null, online: conditions.online },
    data: {
      profile: () => (conditions.signedIn ? ({ welcomeCanvasId: conditions.welcomeId } as AccountProfile) : null),
      listKnown: () => conditions.listKnown,
    },
    operations: {
      idle: conditions.idle,
      run: async (kind: Activity, work: () => Promise<void>) => {
        runs.push(kind);
        if (conditions.run === 'refused') return undefined;
        return work().catch(() => undefined);
      },
    },
    store: { getState: () => ({ switching: conditions.switching, workspace: conditions.shown ? {} : null }) },
    changes,
  } as unknown as WelcomePorts;
  return { welcome: new WelcomeCanvas(ports), runs };
}

const settle = async () => {
  for (let turn = 0; turn < 5; turn += 1) await Promise.resolve();
};

describe('WelcomeCanvas', () => {
  it.each<[string, Partial<Conditions>]>([
    ['the profile names no welcome canvas', { welcomeId: undefined }],
    ['nobody is signed in', { signedIn: false }],
    ['the server list is not read yet', { listKnown: false }],
    ['the browser is offline', { online: false }],
    ['other work runs', { idle: false }],
    ['the workspace is switching', { switching: true }],
    ['no workspace is shown yet', { shown: false }],
  ])('waits while %s', (_name, change) => {
    const { welcome, runs } = owner({ ...READY, ...change });
    welcome.effect();
    expect(runs).toEqual([]);
  });

  it.each<[string, Conditions['run'], string, number]>([
    ['a failed preparation shows as failed and is not tried again by itself', 'fails', 'failed', 1],
    ['a preparation refused as busy is tried again at the next effect', 'refused', 'pending', 2],
  ])('%s', async (_name, run, shown, runsAfterTwoEffects) => {
    const { welcome, runs } = owner({ ...READY, run });
    welcome.effect();
    expect(welcome.view()).toBe('preparing');
    await settle();
    expect(welcome.view()).toBe(shown);
    welcome.effect();
    await settle();
    expect(runs).toEqual(Array(runsAfterTwoEffects).fill('uploading'));
  });

  it('a retry after a failure prepares once more', async () => {
    const { welcome, runs } = owner(READY);
    welcome.effect();
    await settle();
    welcome.retry();
    expect(welcome.view()).toBe('pending');
    welcome.effect();
    await settle();
    expect([runs.length, welcome.view()]).toEqual([2, 'failed']);
  });

  it.each<[string, Partial<Conditions>, string]>([
    ['named and not yet prepared', {}, 'pending'],
    ['not named', { welcomeId: undefined }, 'idle'],
    ['named for nobody signed in', { signedIn: false }, 'idle'],
  ])('a welcome canvas %s shows as %s', (_name, change, shown) => {
    expect(owner({ ...READY, ...change }).welcome.view()).toBe(shown);
  });
});
