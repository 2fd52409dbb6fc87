// What the cloud controller shows: the rows of both workspaces, the status of the active canvas and
// the rest of the view state, read from the owners at one moment. A free function over them.
import type { NativeBridge } from '../../base/bridge/nativeBridge';
import type { CloudClient } from '../cloudSync/client';
import type { LiveRegistry } from '../live/registry';
import type { WorkspaceStore } from '../workspace/store';
import type { AccountData } from './accountData';
import type { CanvasSync } from './canvasSync';
import type { ViewOptions } from './life';
import type { LiveMode } from './liveMode';
import type { Operations } from './operations';
import { buildLegacyRows, buildRows, currentCanvasStatus, isDefaultEmptyCanvas, liveCanvasStatus, summaryOf, type CanvasSummary } from './rows';
import type { HeldSession } from './session';
import { readDeviceCopy, readLiveSource } from './switching';
import type { SyncWatch } from './syncWatch';
import type { CloudController, CloudControllerState } from './types';
import type { WelcomeCanvas } from './welcome';
import { accountShown, localShown, usersOwn } from './workspaces';

/** The owners the view is read from. */
export interface ViewSources {
  store: WorkspaceStore;
  bridge: NativeBridge;
  client: CloudClient;
  registry: LiveRegistry;
  storage: Storage | undefined;
  options: ViewOptions;
  session: HeldSession;
  operations: Operations;
  data: AccountData;
  watch: SyncWatch;
  sync: CanvasSync;
  live: LiveMode;
  welcome: WelcomeCanvas;
}

/** The controller's actions, handed out unchanged in every view. */
export type ControllerActions = Omit<
  CloudController,
  'state' | 'session' | 'live' | 'legacyCanvases' | 'legacyKnown' | 'accountKnown' | 'accountSettled' | 'liveEnabled' | 'welcome' | 'onboardingReady'
>;

/** The summaries of both workspaces: the shown one read from the store, the other from the catalogue. */
function summaries(sources: ViewSources): { local: CanvasSummary[] | undefined; account: CanvasSummary[] | undefined } {
  const { store, session, data, options, registry } = sources;
  const document = store.getState().workspace;
  const cache = data.summaries();
  const local = localShown(store);
  const active = document?.projects.map((canvas) => summaryOf(canvas, options.isPristineWelcome(canvas), local ? undefined : registry.getBinding(canvas.id)));
  if (local) return { local: active, account: session.current === null ? [] : cache?.account };
  if (accountShown(sources)) return { local: cache?.local, account: active };
  return { local: cache?.local, account: cache?.account };
}

export function buildView(sources: ViewSources, actions: ControllerActions): CloudController {
  const { store, client, registry, storage, options, session: held, operations, data, watch, sync, live, welcome } = sources;
  const session = held.current;
  const state = store.getState();
  const document = state.workspace;
  const thisUsers = usersOwn(sources);
  const accountActive = accountShown(sources);
  const localActive = localShown(store);
  const activeCanvasId = document?.activeProjectId ?? null;
  const { local, account } = summaries(sources);
  const record = sync.currentRecord();
  const language = options.language();
  const liveActive = accountActive && registry.active;
  const current = currentCanvasStatus({
    thisUsers,
    hasActiveCanvas: activeCanvasId !== null,
    live: liveActive,
    liveStatus: registry.status,
    liveBlockCode: activeCanvasId === null ? undefined : registry.blockedCodeOf(activeCanvasId),
    online: held.online,
    saveStatus: state.status,
    inConflictSet: activeCanvasId !== null && sync.inConflict(activeCanvasId),
    record: accountActive ? record : undefined,
    recordBehindSave: sync.recordBehindSave,
    syncState: sync.state,
    activeCanvasId,
  });
  const accountId = session?.accountId;
  const canvases = buildRows({
    thisUsers,
    signedIn: session !== null,
    accountActive,
    activeCanvasId,
    local,
    account,
    server: data.list(),
    activeRecord: record,
    status: current?.status,
    sessionStatus: (id) => {
      const live = accountActive ? registry.statusOf(id) : undefined;
      return live === undefined ? undefined : liveCanvasStatus(live, registry.blockedCodeOf(id), held.online);
    },
    outboxInCloud: (id) => sync.outboxInCloud(id),
    deviceCopy: (id) => (accountId === undefined ? undefined : readDeviceCopy(storage, accountId, id)),
    language,
  });
  const cloudRowIds = new Set(canvases.filter((row) => row.kind === 'cloud').map((row) => row.id));
  const legacyCanvases = buildLegacyRows({
    thisUsers,
    signedIn: session !== null,
    localActive,
    activeCanvasId,
    local,
    cloudRowIds,
    liveSource: (id) => (accountId === undefined ? undefined : readLiveSource(storage, accountId, id)),
    isDefaultEmpty: (summary) => {
      const canvas = localActive ? document?.projects.find((entry) => entry.id === summary.id) : undefined;
      return canvas !== undefined
        ? isDefaultEmptyCanvas(canvas)
        : summary.itemCount === 0 && isDefaultEmptyCanvas({ items: [], name: summary.name, createdAt: summary.updatedAt });
    },
  });
  const profile = data.profile();
  const history = live.history;
  const viewState: CloudControllerState = {
    profile,
    signedIn: session !== null,
    available: operations.enabled,
    online: held.online,
    activity: operations.activity ?? (state.switching ? 'refreshing' : null),
    notice: operations.notice,
    signInAddress: operations.activity === 'signing_in' ? held.signInAddress : null,
    syncPaused: session !== null && accountActive && watch.paused,
    quota: data.quota(),
    liveAvailable: typeof client.liveApi === 'function',
    history: history?.points ?? null,
    historyCanvasId: history?.id ?? null,
    canvases,
    collaborations: data.collaborations(),
    currentCanvas: current,
  };
  const signedIn = session !== null;
  return {
    ...actions,
    state: viewState,
    session: session === null ? null : { ...session, expiresAt: held.expiryOf(session) },
    live: registry,
    legacyCanvases,
    legacyKnown: signedIn && thisUsers && local !== undefined,
    accountKnown: signedIn && thisUsers && account !== undefined,
    accountSettled: !signedIn || !thisUsers || account !== undefined || data.catalogueSettled(),
    liveEnabled: liveActive,
    welcome: welcome.view(),
    onboardingReady: signedIn && profile !== null && profile.welcomeCanvasId === undefined,
  };
}
