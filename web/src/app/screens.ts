// Which screen the canvas area of the main view shows, decided from the view's flags; the first
// matching condition wins.

export type CanvasAreaScreen = 'fatal' | 'checking' | 'legacy' | 'preparing' | 'opening' | 'empty' | 'full';

/** The controller's state of the welcome canvas a new account gets. */
export type WelcomeState = 'idle' | 'pending' | 'preparing' | 'failed' | 'ready' | string;

export interface CanvasAreaFlags {
  /** The workspace could not be loaded. */
  loadError: boolean;
  signedIn: boolean;
  viewingLegacy: boolean;
  /** A sidebar row of kind "cloud" is active. */
  cloudCanvasOpen: boolean;
  welcome: WelcomeState;
  online: boolean;
  switching: boolean;
  storeMatchesSession: boolean;
  hasDocument: boolean;
  /** The account's canvas list is known (its quota loaded). */
  quotaLoaded: boolean;
  settling: boolean;
  activeCanvas: boolean;
  /** The open canvas belongs to the account workspace but is not in the cloud yet. */
  unuploadedAccountCanvasOpen: boolean;
  localScope: boolean;
}

export function canvasAreaScreen(f: CanvasAreaFlags): CanvasAreaScreen {
  if (f.loadError) return 'fatal';
  if (!f.signedIn) return 'checking';
  if (f.viewingLegacy) return 'legacy';
  if (!f.cloudCanvasOpen && (f.welcome === 'preparing' || f.welcome === 'failed' || (f.welcome === 'pending' && f.online))) {
    return 'preparing';
  }
  if (
    (f.switching && !f.storeMatchesSession) ||
    !f.hasDocument ||
    (!f.cloudCanvasOpen && !f.quotaLoaded && f.online && !f.settling)
  ) {
    return 'opening';
  }
  const somethingToShow = f.cloudCanvasOpen || (!f.localScope && f.unuploadedAccountCanvasOpen) || f.settling;
  if (!f.activeCanvas || !somethingToShow) return 'empty';
  return 'full';
}

/** The store matches the session: the local scope while no sign-out runs, or the account's own scope while its session lasts. */
export function storeMatchesSession(input: {
  signingOut: boolean;
  scopeKey: string;
  session: { accountId: string; expiresAt: number } | null;
  nowMs: number;
}): boolean {
  if (input.scopeKey === 'local') return !input.signingOut;
  const session = input.session;
  return session !== null && session.expiresAt * 1000 > input.nowMs && input.scopeKey === `account:production:${session.accountId}`;
}
