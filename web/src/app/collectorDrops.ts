// Drops from the collector window, one at a time: a drop that arrives while one is handled is
// ignored. The collector hears "busy", then "done" or "error" with the failure's text.
import { failureMessage, errorNotice } from '../base/i18n/errorNotice';
import { translate } from '../base/i18n/translate';

export type CollectorPhase = 'busy' | 'done' | 'error';

export interface CollectorStatus {
  phase: CollectorPhase;
  message: string;
}

export interface CollectorDropDeps {
  /** Sends "collector-status" to the collector window. */
  sendStatus: (status: CollectorStatus) => Promise<void>;
  /** Adds the dropped content to the active canvas. */
  importDrop: (payload: unknown) => Promise<void>;
  notifyError: (error: unknown) => void;
}

export class CollectorDrops {
  private handling = false;

  constructor(private readonly deps: CollectorDropDeps) {}

  get busy(): boolean {
    return this.handling;
  }

  /** Handles one drop; resolves when it is done (at once when one was already being handled). */
  async handle(payload: unknown): Promise<void> {
    if (this.handling) return;
    this.handling = true;
    try {
      await this.send({ phase: 'busy', message: translate('正在添加…') });
      await this.deps.importDrop(payload);
      await this.send({ phase: 'done', message: translate('已加入画布') });
    } catch (error) {
      this.deps.notifyError(error);
      await this.send({ phase: 'error', message: failureMessage(error) || errorNotice(error).message });
    } finally {
      this.handling = false;
    }
  }

  private async send(status: CollectorStatus): Promise<void> {
    try {
      await this.deps.sendStatus(status);
    } catch (error) {
      this.deps.notifyError(error);
    }
  }
}
