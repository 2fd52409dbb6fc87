// The interface's copy of the native session generation and of the workspace it has selected.
// Replies produced for another account, workspace or session generation are recognised by it
// and dropped; library work is refused while the workspace is being switched.

export type WorkspaceMode = 'local' | 'cloud';

/** The native session metadata as the guard reads it (a session status or a switch reply). */
export interface SessionMetadata {
  accountId: string | null;
  generation: number;
}

/** What a completed workspace switch (or local-canvas copy) tells the guard. */
export interface WorkspaceSwitch {
  generation: number;
  mode: WorkspaceMode;
  accountId: string | null;
  assetsDir: string;
}

export const GUARD_ERRORS = {
  changing: 'Workspace is changing',
  changed: 'Workspace changed',
  stale: 'Stale native session',
  inconsistent: 'Inconsistent native session metadata',
  invalidMetadata: 'Invalid native session metadata',
  invalidAccount: 'Invalid cloud account',
} as const;

const ACCOUNT_ID = /^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$/;

export const LOCAL_SCOPE_KEY = 'local';
export const ACCOUNT_SCOPE_PREFIX = 'account:production:';

/** The scope key of a workspace: "local", or "account:production:" and the account id. */
export function scopeKeyOf(mode: WorkspaceMode, accountId: string | null): string {
  return mode === 'cloud' ? `${ACCOUNT_SCOPE_PREFIX}${accountId ?? ''}` : LOCAL_SCOPE_KEY;
}

export function isAccountId(value: unknown): value is string {
  return typeof value === 'string' && ACCOUNT_ID.test(value);
}

export class GenerationGuard {
  workspaceMode: WorkspaceMode = 'local';
  workspaceAccountId: string | null = null;
  knownGeneration = 0;
  /** Unset (undefined) until the first session metadata was accepted. */
  nativeAccountId: string | null | undefined = undefined;
  workspaceGeneration = 0;
  metadataLoad: Promise<void> | undefined = undefined;
  assetsDir = '';
  assetEpoch = 0;
  switching = false;
  readonly inFlight = new Set<Promise<unknown>>();
  /** Per asset id with a cloud download in flight: the asset epoch at its start. */
  readonly downloadEpochs = new Map<string, number>();
  /** Per asset id with a cloud download in flight: its completion. */
  readonly downloads = new Map<string, Promise<unknown>>();

  /** Fails with "Stale native session" unless g is a safe integer not below the known one. */
  acceptGeneration(generation: unknown): void {
    if (!Number.isSafeInteger(generation) || (generation as number) < this.knownGeneration) {
      throw new Error(GUARD_ERRORS.stale);
    }
    this.knownGeneration = generation as number;
  }

  /** Accepts a reply that carries `accountId` and `generation`; throws without changing anything. */
  acceptSessionMetadata(status: { accountId?: unknown; generation?: unknown }): void {
    const accountId = status.accountId ?? null;
    if (accountId !== null && !isAccountId(accountId)) throw new Error(GUARD_ERRORS.invalidAccount);
    if (
      status.generation === this.knownGeneration &&
      this.nativeAccountId !== undefined &&
      accountId !== this.nativeAccountId
    ) {
      throw new Error(GUARD_ERRORS.inconsistent);
    }
    this.acceptGeneration(status.generation);
    this.nativeAccountId = accountId as string | null;
  }

  /**
   * Takes over the workspace the native side already has selected when the page starts (a page
   * reloaded while the account workspace is active): the interface then loads and saves that
   * workspace under its own scope key. Ignored once the interface has switched by itself.
   */
  adoptNativeWorkspace(status: { mode?: unknown; accountId?: unknown; generation?: unknown }): void {
    if (this.workspaceGeneration !== 0 || this.workspaceMode !== 'local' || this.switching) return;
    if (status.mode !== 'cloud' || !isAccountId(status.accountId)) return;
    if (status.generation !== this.knownGeneration || status.accountId !== this.nativeAccountId) return;
    this.workspaceMode = 'cloud';
    this.workspaceAccountId = status.accountId;
    this.workspaceGeneration = this.knownGeneration;
  }

  currentGeneration(): number {
    return this.knownGeneration;
  }

  currentScopeKey(): string {
    return scopeKeyOf(this.workspaceMode, this.workspaceAccountId);
  }

  /** Forgets the media folder and starts a new asset epoch (downloads of the old one no longer hide media). */
  resetWorkspace(): void {
    this.assetsDir = '';
    this.assetEpoch += 1;
  }

  /** The guard's update after a switch or copy whose reply was accepted: reset, then the new workspace. */
  applyWorkspaceSwitch(selected: WorkspaceSwitch): void {
    this.resetWorkspace();
    this.workspaceGeneration = selected.generation;
    this.workspaceMode = selected.mode;
    this.workspaceAccountId = selected.mode === 'cloud' ? selected.accountId : null;
    this.assetsDir = selected.assetsDir;
  }

  /** Whether an account-workspace command may be sent now for the expected account (if any). */
  accountWorkspaceCurrent(expectedAccountId?: string | null): boolean {
    if (expectedAccountId != null && expectedAccountId !== this.nativeAccountId) return false;
    if (this.workspaceMode !== 'cloud') return true;
    return this.nativeAccountId === this.workspaceAccountId && this.workspaceGeneration === this.knownGeneration;
  }

  /** Whether a download of the asset started in the current asset epoch is still in flight. */
  downloadPending(assetId: string): boolean {
    return this.downloadEpochs.get(assetId) === this.assetEpoch;
  }
}
