// The account, feedback, canvas manager and sharing views on a page of the test host, signed in
// against the stand-in: the real bridge, cloud client and native commands; the test picks what to
// show through window.__kdShow and switches the language through window.__kdSetLanguage.
import '../../src/base/i18n/current';
import '../../src/base/preferences/theme.css';
// The interface's built-in fonts, after the theme as the page entry has them (CJK glyphs included).
import '../../src/base/fonts/fonts.css';
import { useEffect, useState, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { AccountDialog, type AccountViewState } from '../../src/features/account/AccountDialog';
import { AccountEntry } from '../../src/features/account/AccountEntry';
import { FeedbackDialog } from '../../src/features/account/FeedbackDialog';
import { statusLabel } from '../../src/features/account/status';
import { pageBridge } from '../../src/base/bridge/nativeBridge';
import { CloudClient, type CanvasListEntry, type Collaboration } from '../../src/services/cloudSync/client';
import { AccountSessionScope, type OperationContext } from '../../src/services/cloudSync/session';
import { setLanguage } from '../../src/base/i18n/current';
import { errorNotice } from '../../src/base/i18n/errorNotice';
import { isLanguage } from '../../src/base/i18n/languages';
import { CanvasManager, type CanvasManagerActions } from '../../src/features/manager/CanvasManager';
import type { ManagerRow } from '../../src/features/manager/batch';
import { defaultPreferences, type Preferences } from '../../src/base/preferences/record';
import { CollaborationList } from '../../src/features/sharing/CollaborationList';
import { LeaveCollaborationDialog } from '../../src/features/sharing/LeaveCollaborationDialog';
import { openCollaboration } from '../../src/features/sharing/open';
import { ShareDialog } from '../../src/features/sharing/ShareDialog';

type Screen =
  | { kind: 'none' }
  | { kind: 'feedback' }
  | { kind: 'account'; state: AccountViewState }
  | { kind: 'manager'; online?: boolean }
  | { kind: 'share'; canvasId: string; name: string }
  | { kind: 'collaborations'; leaving?: string };

interface Toast {
  message: string;
  error: boolean;
}

interface Cloud {
  client: CloudClient;
  context: OperationContext;
}

async function connect(): Promise<Cloud> {
  const bridge = pageBridge();
  const client = new CloudClient({ bridge, desktop: true });
  const local = await client.localSession();
  if (local.state !== 'stored') throw new Error(`no stored session: ${local.state}`);
  const reply = (await bridge.raw('cloud_workspace_select', { mode: 'cloud', expectedGeneration: bridge.guard.knownGeneration })) as {
    generation: number;
    accountId: string;
    assetsDir: string;
  };
  bridge.guard.acceptSessionMetadata(reply);
  bridge.guard.applyWorkspaceSwitch({ generation: reply.generation, mode: 'cloud', accountId: reply.accountId, assetsDir: reply.assetsDir });
  const scope = new AccountSessionScope();
  scope.switchAccount(local.session.accountId);
  return { client, context: scope.context() };
}

const MANAGER_FAILURE = '操作未完成，本机内容已保留。请检查网络后重试。';

function managerRows(list: CanvasListEntry[]): ManagerRow[] {
  return list.map((entry) => ({
    id: entry.canvasId,
    title: typeof entry.name === 'string' ? entry.name : entry.canvasId,
    kind: 'cloud',
    cached: false,
    updatedAt: '2026/12/13 09:30',
    active: false,
  }));
}

function Frame({ children }: { children: ReactNode }) {
  return <main className="board-background" style={{ minHeight: '100vh', padding: 24, boxSizing: 'border-box' }}>{children}</main>;
}

function Page({ cloud }: { cloud: Cloud }) {
  const [screen, setScreen] = useState<Screen>({ kind: 'none' });
  const [preferences, setPreferences] = useState<Preferences>(() => defaultPreferences('zh-CN'));
  const [list, setList] = useState<CanvasListEntry[]>([]);
  const [collaborations, setCollaborations] = useState<Collaboration[]>([]);
  const [toasts, setToasts] = useState<Toast[]>([]);
  const [generation, setGeneration] = useState(0);

  useEffect(() => {
    const target = window as unknown as Record<string, unknown>;
    target.__kdShow = async (next: Screen) => {
      if (next.kind === 'manager') setList(await cloud.client.listCanvases(cloud.context));
      if (next.kind === 'collaborations') setCollaborations(await cloud.client.collaborations(cloud.context));
      setGeneration((g) => g + 1);
      setScreen(next);
    };
    document.body.dataset.ready = 'true';
  }, [cloud]);

  const notify = (message: string, error = false) => setToasts((all) => [...all, { message, error }]);
  const rows = managerRows(list);

  const actions: CanvasManagerActions = {
    open: async () => true,
    rename: async () => undefined,
    exportCanvas: async () => undefined,
    remove: async (row) => {
      const entry = list.find((e) => e.canvasId === row.id);
      if (!entry) throw new Error('这张画布已不在列表中。');
      await cloud.client.liveApi(row.id, cloud.context).remove(entry.revision, Number(entry.generation ?? 0), Number(entry.seq ?? 0));
      setList((all) => all.filter((e) => e.canvasId !== row.id));
    },
    share: (row) => setScreen({ kind: 'share', canvasId: row.id, name: row.title }),
    waitIdle: async () => undefined,
    latest: (id) => rows.find((row) => row.id === id),
    reason: (error) => errorNotice(error, MANAGER_FAILURE).message,
  };

  let content: ReactNode = null;
  if (screen.kind === 'feedback') {
    content = <FeedbackDialog key={generation} onClose={() => setScreen({ kind: 'none' })} />;
  } else if (screen.kind === 'account') {
    content = (
      <>
        <div style={{ width: 240 }}>
          <AccountEntry signedIn email={screen.state.quota?.accountEmail} name={screen.state.profile?.profile?.name} status={statusLabel('queued')} onOpen={() => undefined} />
        </div>
        <AccountDialog
          preferences={preferences}
          onPreferences={(patch) => setPreferences((p) => ({ ...p, ...patch }))}
          state={screen.state}
          actions={{ signInBrowser: () => undefined, signOut: () => undefined, resumeSync: () => undefined, resolveConflict: () => undefined, cancel: () => undefined, refreshData: () => undefined }}
          onSettings={() => undefined}
          onClose={() => setScreen({ kind: 'none' })}
        />
      </>
    );
  } else if (screen.kind === 'manager') {
    content = (
      <section className="manager-frame" style={{ maxWidth: 820, background: 'var(--surface)', borderRadius: 12, padding: 20, border: '1px solid var(--border)' }}>
        <CanvasManager key={generation} signedIn online={screen.online ?? true} busy={false} rows={rows} quota={{ liveCanvasCount: rows.length, liveCanvasLimit: 20 }} actions={actions} />
      </section>
    );
  } else if (screen.kind === 'share') {
    content = (
      <ShareDialog
        key={generation}
        canvasName={screen.name}
        load={(body) => cloud.client.sharing(screen.canvasId, cloud.context, body)}
        onClose={() => setScreen({ kind: 'none' })}
      />
    );
  } else if (screen.kind === 'collaborations') {
    const leaving = collaborations.find((row) => row.token === screen.leaving);
    content = (
      <>
        <section className="collaborations-frame" style={{ maxWidth: 640, background: 'var(--surface)', borderRadius: 12, padding: 20, border: '1px solid var(--border)' }}>
          <CollaborationList
            rows={collaborations}
            busy={false}
            open={(row) => void openCollaboration(row.token).catch(() => notify('无法打开', true))}
            leave={(row) => setScreen({ kind: 'collaborations', leaving: row.token })}
          />
        </section>
        {leaving ? (
          <LeaveCollaborationDialog
            collaboration={leaving}
            leave={async (token) => {
              try {
                await cloud.client.leaveCollaboration(token, cloud.context);
                setCollaborations((all) => all.filter((row) => row.token !== token));
                return true;
              } catch {
                return false;
              }
            }}
            onClose={() => setScreen({ kind: 'collaborations' })}
            notify={notify}
          />
        ) : null}
      </>
    );
  }

  return (
    <Frame>
      {content}
      <ul id="toasts" style={{ listStyle: 'none', padding: 0 }}>
        {toasts.map((toast, index) => (
          <li key={index} data-error={String(toast.error)}>
            {toast.message}
          </li>
        ))}
      </ul>
    </Frame>
  );
}

(window as unknown as Record<string, unknown>).__kdSetLanguage = (language: string) => {
  if (isLanguage(language)) setLanguage(language);
};

setLanguage('zh-CN');
connect().then(
  (cloud) => createRoot(document.getElementById('root')!).render(<Page cloud={cloud} />),
  (error: unknown) => {
    document.body.dataset.failed = String(error);
  },
);
