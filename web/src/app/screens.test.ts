import { describe, expect, it } from 'vitest';
import { canvasAreaScreen, storeMatchesSession, type CanvasAreaFlags } from './screens';

// A signed-in view with a cloud canvas open: the full layout.
const open: CanvasAreaFlags = {
  loadError: false,
  signedIn: true,
  viewingLegacy: false,
  cloudCanvasOpen: true,
  welcome: 'idle',
  online: true,
  switching: false,
  storeMatchesSession: true,
  hasDocument: true,
  quotaLoaded: true,
  settling: false,
  activeCanvas: true,
  unuploadedAccountCanvasOpen: false,
  localScope: false,
};

describe('the canvas area', () => {
  it.each<[string, Partial<CanvasAreaFlags>, string]>([
    ['a cloud canvas open', {}, 'full'],
    ['a failed load wins over everything', { loadError: true, signedIn: false, viewingLegacy: true }, 'fatal'],
    ['no account', { signedIn: false }, 'checking'],
    ['a legacy canvas viewed', { viewingLegacy: true, cloudCanvasOpen: false }, 'legacy'],
    ['welcome preparing', { cloudCanvasOpen: false, welcome: 'preparing' }, 'preparing'],
    ['welcome failed', { cloudCanvasOpen: false, welcome: 'failed' }, 'preparing'],
    ['welcome pending while online', { cloudCanvasOpen: false, welcome: 'pending' }, 'preparing'],
    ['welcome pending while offline: nothing to wait for', { cloudCanvasOpen: false, welcome: 'pending', online: false }, 'empty'],
    ['welcome preparing behind an open cloud canvas', { welcome: 'preparing' }, 'full'],
    ['switching to another session', { switching: true, storeMatchesSession: false }, 'opening'],
    ['switching within the session keeps the board', { switching: true }, 'full'],
    ['no document yet', { hasDocument: false }, 'opening'],
    ['canvas list unknown while online', { cloudCanvasOpen: false, quotaLoaded: false }, 'opening'],
    ['canvas list unknown while offline', { cloudCanvasOpen: false, quotaLoaded: false, online: false }, 'empty'],
    ['canvas list unknown while settling: the settling canvas shows', { cloudCanvasOpen: false, quotaLoaded: false, settling: true }, 'full'],
    ['no active canvas', { activeCanvas: false }, 'empty'],
    ['no cloud canvas open', { cloudCanvasOpen: false }, 'empty'],
    ['an account canvas not yet uploaded', { cloudCanvasOpen: false, unuploadedAccountCanvasOpen: true }, 'full'],
    ['a not-uploaded canvas in the local scope', { cloudCanvasOpen: false, unuploadedAccountCanvasOpen: true, localScope: true }, 'empty'],
    ['a settling operation without an open cloud canvas', { cloudCanvasOpen: false, settling: true }, 'full'],
  ])('%s', (_name, change, screen) => {
    expect(canvasAreaScreen({ ...open, ...change })).toBe(screen);
  });
});

describe('the store matches the session', () => {
  const session = { accountId: 'a1', expiresAt: 2_000 };
  it.each<[string, Parameters<typeof storeMatchesSession>[0], boolean]>([
    ['the local scope', { signingOut: false, scopeKey: 'local', session: null, nowMs: 0 }, true],
    ['the local scope while signing out', { signingOut: true, scopeKey: 'local', session: null, nowMs: 0 }, false],
    ['the account scope of the session', { signingOut: false, scopeKey: 'account:production:a1', session, nowMs: 1_000_000 }, true],
    ['the account scope while signing out', { signingOut: true, scopeKey: 'account:production:a1', session, nowMs: 1_000_000 }, true],
    ['an expired session', { signingOut: false, scopeKey: 'account:production:a1', session, nowMs: 2_000_000 }, false],
    ["another account's scope", { signingOut: false, scopeKey: 'account:production:a2', session, nowMs: 0 }, false],
    ['an account scope without a session', { signingOut: false, scopeKey: 'account:production:a1', session: null, nowMs: 0 }, false],
  ])('%s', (_name, input, expected) => {
    expect(storeMatchesSession(input)).toBe(expected);
  });
});
