// Closing the main window and quitting the program only after the workspace is saved, or after
// the user agreed to close with the emergency copy in place. The close button hides the window
// (the program keeps running in the background); a quit ends the process with `desktop_exit`.
import type { ShellFlag, Unlisten } from '../../base/bridge/flag';
import { SHELL_EVENTS } from '../../base/bridge/flag';
import type { NativeBridge } from '../../base/bridge/nativeBridge';
import { translate } from '../../base/i18n/translate';
import type { WorkspaceStore } from './store';

export type CloseShell = Pick<ShellFlag, 'listen' | 'dialog' | 'window'>;

/**
 * Runs guarded closes for one store. A second request while one runs is ignored. A request
 * during a transition of the store waits for it and then runs on the workspace it left shown; a
 * close that is no longer valid otherwise (store gone, the scope moved under the store, `canClose`
 * refusing) stops without acting.
 */
export class GuardedClose {
  private running = false;

  constructor(
    private readonly store: WorkspaceStore,
    private readonly bridge: NativeBridge,
    private readonly shell: CloseShell,
  ) {}

  /** Quits through the raw channel once everything is saved or consented. */
  quit = (): Promise<void> => this.run(async () => {
    await this.bridge.raw('desktop_exit');
  });

  /** Hides the main window once everything is saved or consented. */
  close = (): Promise<void> => this.run(async () => {
    await this.shell.window?.hide();
  });

  /** Listens to the shell's quit and close requests; returns the function that stops listening. */
  listen(): () => void {
    const stops: Promise<Unlisten>[] = [
      this.shell.listen(SHELL_EVENTS.quitRequest, () => void this.quit().catch(reportFailure)),
      this.shell.listen(SHELL_EVENTS.closeRequest, () => void this.close().catch(reportFailure)),
    ];
    return () => {
      for (const stop of stops) void stop.then((unlisten) => unlisten(), reportFailure);
    };
  }

  async run(finalAction: () => Promise<void>): Promise<void> {
    if (this.running) return;
    this.running = true;
    let act: boolean;
    try {
      act = await this.attempts();
    } finally {
      this.running = false;
    }
    // The final action's reply does not hold back later requests: a hidden window may be asked to
    // quit before the shell's answer to the hide arrives, and the answer to desktop_exit never does.
    if (act) await finalAction();
  }

  /**
   * Whether the final action may run now. A request that comes while the store moves to another
   * workspace (the account's at start-up, say) waits for the move and then saves the workspace
   * now shown: a quit at any moment ends with everything saved, never lost.
   */
  private async attempts(): Promise<boolean> {
    for (;;) {
      await this.transitionEnd();
      const outcome = await this.loop();
      if (outcome !== 'moved') return outcome;
    }
  }

  /** Resolves once no transition runs. */
  private transitionEnd(): Promise<void> {
    const store = this.store;
    if (!store.isTransitioning) return Promise.resolve();
    return new Promise((resolve) => {
      const stop = store.subscribe(() => {
        if (store.isTransitioning) return;
        stop();
        resolve();
      });
    });
  }

  /**
   * One pass over the workspace shown when it starts: true when the final action may run, false
   * when the close stops, 'moved' when a transition replaced the workspace meanwhile.
   */
  private async loop(): Promise<boolean | 'moved'> {
    const store = this.store;
    const scope = store.scopeKey;
    const generation = store.generation;
    const valid = () =>
      store.attached &&
      !store.isTransitioning &&
      store.scopeKey === scope &&
      store.generation === generation &&
      this.bridge.guard.currentScopeKey() === scope &&
      store.canClose();
    // A transition of the store itself (not a scope that moved under it) starts the pass again.
    const moved = () =>
      store.attached &&
      (store.isTransitioning ||
        (store.generation !== generation && store.scopeKey === this.bridge.guard.currentScopeKey()));
    const stopped = () => (moved() ? 'moved' : false);

    let asked = false;
    let consent = false;
    for (;;) {
      if (!valid()) return stopped();
      let failed = false;
      try {
        await store.flush();
      } catch {
        failed = true;
      }
      if (!valid()) return stopped();
      if (failed && !asked) {
        asked = true;
        if (!store.writeEmergencyCopy()) {
          await this.showCannotClose();
          return false;
        }
        const closeAnyway = await this.askCloseAnyway();
        if (!closeAnyway) return false;
        consent = true;
        continue;
      }
      if (store.hasUnsavedChanges) {
        if (!consent) continue;
        if (!store.writeEmergencyCopy()) {
          await this.showCannotClose();
          return false;
        }
      }
      return valid() || stopped();
    }
  }

  private async askCloseAnyway(): Promise<boolean> {
    const dialog = this.shell.dialog;
    if (!dialog) return false;
    return dialog.ask(translate('最近的修改暂时无法写入本地数据库，已暂存到应急日志，下次启动时会自动恢复。'), {
      title: translate('保存失败'),
      kind: 'warning',
      okLabel: translate('仍然关闭'),
      cancelLabel: translate('返回'),
    });
  }

  private async showCannotClose(): Promise<void> {
    await this.shell.dialog?.message(
      translate('最近的修改无法保存，也无法暂存到应急日志，因此暂不能关闭。请释放磁盘空间后重试，或先用「导出画布包」把重要画布另存到其他位置。'),
      { title: translate('保存失败'), kind: 'error' },
    );
  }
}

function reportFailure(error: unknown): void {
  console.error(error);
}
