// The cloud controller over the real workspace store, bridge, cloud client and live registry, until
// the main view mounts it: the page shows its state, rows and notices as text, and offers its
// operations (and a few store edits) to the browser tests.
import { useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { pageBridge } from '../../src/base/bridge/nativeBridge';
import type { PageSignals } from '../../src/services/cloudSync/clock';
import { useCloudController } from '../../src/services/cloudController/useCloudController';
import { setLanguage } from '../../src/base/i18n';
import { createCanvas } from '../../src/base/model/document';
import { useWorkspaceStore } from '../../src/services/workspace/useWorkspaceStore';
import type { ControllerPage, Settled } from './controllerApi';

setLanguage('zh-CN');

// Going offline flips this flag and fires the browser's event: Chromium's own offline mode would
// also cut the command channel, which in the program is no network.
let online = true;
const page: PageSignals = {
  online: () => online,
  hidden: () => document.visibilityState === 'hidden',
  on: (event, listener) => {
    const target: EventTarget = event === 'visibilitychange' ? document : window;
    target.addEventListener(event, listener);
    return () => target.removeEventListener(event, listener);
  },
};
const liveEnvironment = {
  online: () => online,
  events: window,
  hidden: () => document.visibilityState === 'hidden',
  setTimeout: (run: () => void, ms: number) => window.setTimeout(run, ms),
  clearTimeout: (handle: unknown) => window.clearTimeout(handle as number),
};

const painted = Promise.resolve();
const api = { notices: [] as string[] } as ControllerPage;
window.__ctl = api;

function settle(run: () => unknown): Promise<Settled> {
  return Promise.resolve()
    .then(run)
    .then(
      (ok) => ({ ok: ok ?? null }),
      (error: unknown) => ({ error: { message: error instanceof Error ? error.message : String(error), code: (error as { code?: string } | null)?.code } }),
    );
}

function Page() {
  const view = useWorkspaceStore();
  const controller = useCloudController(view.store, {
    // This page has nothing to paint first: nothing is held.
    firstPaint: painted,
    page,
    deviceHint: '0a1b2c3d',
    live: { environment: liveEnvironment },
    exportPackage: async () => true,
  });
  const { state } = controller;
  const [notices, setNotices] = useState<string[]>([]);
  useEffect(() => {
    const notice = state.notice;
    if (notice === null) return;
    const line = `${notice.error ? 'error' : 'info'}: ${notice.message}`;
    setNotices((list) => (list.at(-1) === line ? list : [...list, line]));
  }, [state.notice]);
  api.notices = notices;

  api.controller = () => controller;
  api.workspace = () => view.store.current;
  api.scope = () => view.store.getState().scopeKey;
  api.run = (name, ...args) => settle(() => (controller as unknown as Record<string, (...a: unknown[]) => unknown>)[name](...args));
  api.rename = (canvasId, name) =>
    view.store.change((current) => ({ ...current, projects: current.projects.map((p) => (p.id === canvasId ? { ...p, name } : p)) }));
  api.addNote = (canvasId, text) =>
    view.store.change((current) => ({
      ...current,
      projects: current.projects.map((p) =>
        p.id === canvasId
          ? { ...p, items: [...p.items, { id: crypto.randomUUID(), type: 'text', title: text, content: text, x: 40, y: 40, width: 200, height: 120, createdAt: new Date().toISOString() } as never] }
          : p,
      ),
    }));
  api.addCanvas = (name) => {
    const canvas = createCanvas(name);
    view.store.change((current) => ({ ...current, projects: [...current.projects, canvas], activeProjectId: canvas.id }));
    return canvas.id;
  };
  api.flush = () => view.store.flush();
  api.setOnline = (flag) => {
    online = flag;
    window.dispatchEvent(new Event(flag ? 'online' : 'offline'));
  };
  api.outbox = () => {
    const accountId = controller.session?.accountId;
    return pageBridge().callCloud('cloud_outbox_list', {}, accountId);
  };

  const active = state.canvases.find((row) => row.active);
  return (
    <dl>
      <dt>scope</dt>
      <dd id="scope">{view.scopeKey}</dd>
      <dt>signed in</dt>
      <dd id="signed-in">{state.signedIn ? `yes ${controller.session?.accountId ?? ''}` : 'no'}</dd>
      <dt>activity</dt>
      <dd id="activity">{state.activity ?? 'idle'}</dd>
      <dt>notice</dt>
      <dd id="notice">{state.notice ? `${state.notice.error ? 'error' : 'info'}: ${state.notice.message}` : ''}</dd>
      <dd id="notices">{notices.join('\n')}</dd>
      <dd id="notice-detail">{state.notice?.detail ?? ''}</dd>
      <dt>status</dt>
      <dd id="status">{state.currentCanvas ? state.currentCanvas.status : 'none'}</dd>
      <dd id="can-resolve">{state.currentCanvas?.canResolveConflict ? 'can resolve' : ''}</dd>
      <dd id="live">{(() => {
        const id = view.workspace?.activeProjectId ?? '';
        return `binding ${controller.live.getBinding(id) ?? 'none'} · bound ${controller.live.isBound(id)} · session ${controller.live.statusOf(id) ?? 'none'}`;
      })()}</dd>
      <dt>sync</dt>
      <dd id="sync">{state.syncPaused ? 'paused' : 'running'}</dd>
      <dt>active</dt>
      <dd id="active">{active ? active.title : ''}</dd>
      <dt>rows</dt>
      <dd id="rows">{state.canvases.map((row) => `${row.title} | ${row.kind}${row.live ? ' | live' : ''}${row.cached ? ' | here' : ''}${row.active ? ' | active' : ''}`).join('\n')}</dd>
      <dt>legacy</dt>
      <dd id="legacy">{controller.legacyCanvases.map((row) => `${row.title}${row.hasCloudCopy ? ' | in the cloud' : ''}`).join('\n')}</dd>
      <dt>workspace</dt>
      <dd id="workspace">{(view.workspace?.projects ?? []).map((canvas) => canvas.name).join('\n')}</dd>
      <dt>history</dt>
      <dd id="history">{(state.history ?? []).map((point) => point.seq).join(', ')}</dd>
    </dl>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
