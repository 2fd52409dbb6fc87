// The account's welcome canvas: when the profile names one that this device has not prepared, it
// is opened live (when the server lists it) or built, uploaded and opened live, once per account
// and canvas; a failed attempt waits for a retry or a refresh.
import type { ClientSession, CloudClient } from '../cloudSync/client';
import { isUntouchedCanvas, type Canvas, type Workspace } from '../../base/model/document';
import { liveSlotFree } from './accountData';
import type { Changes } from './life';
import type { LiveMode } from './liveMode';
import type { Operations } from './operations';
import { describeCanvas, selectWorkspace, writeLiveSource } from './switching';
import type { WelcomeView } from './types';
import { atLeastThree, ensureAccount, localShown, saveDocument, transition, type WorkspacePorts } from './workspaces';

const noop = () => undefined;

type WelcomeState = 'idle' | 'preparing' | 'failed' | 'skipped';

/** Its transitions' ports, and the client, the running operation, live mode, the change signal and the page's storage. */
export interface WelcomePorts extends WorkspacePorts {
  client: CloudClient;
  operations: Operations;
  live: LiveMode;
  changes: Changes;
  storage: Storage | undefined;
}

export class WelcomeCanvas {
  private state: WelcomeState = 'idle';
  private readonly attempts = new Set<string>();

  constructor(private readonly ports: WelcomePorts) {}

  /** What the main view shows of the preparation. */
  view(): WelcomeView {
    if (this.state === 'preparing' || this.state === 'failed') return this.state;
    if (this.state === 'idle' && this.ports.data.profile()?.welcomeCanvasId !== undefined) return 'pending';
    return 'idle';
  }

  private key(): string | undefined {
    const session = this.ports.session.current;
    const id = this.ports.data.profile()?.welcomeCanvasId;
    return session === null || id === undefined ? undefined : `${session.accountId}:${id}`;
  }

  /** The next effect may try the welcome canvas again. */
  forgetAttempt(): void {
    const key = this.key();
    if (key !== undefined) this.attempts.delete(key);
  }

  retry(): void {
    this.forgetAttempt();
    this.state = 'idle';
    this.ports.changes.signal();
  }

  /** Starts the preparation when the profile names a welcome canvas and nothing else runs. */
  effect(): void {
    const { session, data, operations, store, changes } = this.ports;
    const held = session.current;
    const key = this.key();
    const welcomeId = data.profile()?.welcomeCanvasId;
    if (key === undefined || welcomeId === undefined || held === null) return;
    if (this.state !== 'idle' || this.attempts.has(key)) return;
    if (!data.listKnown() || !session.online || !operations.idle) return;
    const state = store.getState();
    if (state.switching || state.workspace === null) return;
    this.attempts.add(key);
    this.state = 'preparing';
    changes.signal();
    let started = false;
    let done = false;
    void operations
      .run('uploading', async (abort) => {
        started = true;
        await this.prepare(welcomeId, abort);
        done = true;
      })
      .then(() => {
        if (!started) {
          this.attempts.delete(key);
          this.state = 'idle';
        } else if (!done) {
          this.state = 'failed';
        }
        changes.signal();
      });
  }

  private async prepare(welcomeId: string, abort: AbortController): Promise<void> {
    const { client, bridge, store, data, live, watch, options, storage } = this.ports;
    const context = this.ports.session.context(abort);
    const session = this.ports.session.current as ClientSession;
    const list = await client.listCanvases(context);
    context.assertCurrent();
    data.takeList(list, session.accountId);
    let pristine: Canvas | undefined;
    const document = store.current;
    if (localShown(store) && document !== null) {
      if (document.projects.length === 1 && isUntouchedCanvas(document.projects[0])) pristine = document.projects[0];
      else pristine = document.projects.find((canvas) => options.isPristineWelcome(canvas));
    }
    const entry = list.find((item) => item.canvasId === welcomeId);
    if (entry !== undefined) {
      await ensureAccount(this.ports, welcomeId);
      await live.openLive(welcomeId, entry.revision, context);
    } else {
      if (data.quota() === null) await data.loadQuotaAndList(context);
      const build = options.buildWelcomeCanvas;
      if (!liveSlotFree(data.quota()) || build === undefined) {
        this.state = 'skipped';
        return;
      }
      await ensureAccount(this.ports, welcomeId);
      let welcome: Canvas | undefined;
      await transition(
        this.ports,
        async () => {
          const reply = await selectWorkspace(bridge, session, 'cloud');
          client.assertAccountWorkspace(context);
          const stored: Workspace = reply.workspace ?? { schemaVersion: 3, projects: [], activeProjectId: welcomeId };
          welcome = stored.projects.find((canvas) => canvas.id === welcomeId) ?? (await build(welcomeId, options.language()));
          let projects = stored.projects;
          if (projects.length === 1 && isUntouchedCanvas(projects[0])) projects = [];
          if (!projects.some((canvas) => canvas.id === welcomeId)) projects = [...projects, welcome];
          const workspace = atLeastThree({ ...stored, projects, activeProjectId: welcomeId });
          await saveDocument(bridge, workspace);
          return { ...reply, workspace };
        },
        welcomeId,
      );
      const { revision } = await client.uploadProject({ id: (welcome as Canvas).id }, context);
      watch.resume();
      await live.openLive(welcomeId, revision, context);
    }
    if (pristine !== undefined) {
      const { contentFingerprint } = await describeCanvas(pristine);
      writeLiveSource(storage, session.accountId, pristine.id, { destination: welcomeId, updatedAt: pristine.updatedAt, fingerprint: contentFingerprint });
    }
    await client.profile(context, true);
    await data.refresh(context).catch(noop);
    this.state = 'idle';
  }
}
