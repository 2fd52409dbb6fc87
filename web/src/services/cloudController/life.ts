// What every owner of the controller shares: the change signal each raises when something shown
// changed, the controller's life on the page, and the options a view may change while it lives.
import { currentLanguage, type Language } from '../../base/i18n';
import type { Canvas } from '../../base/model/document';
import type { CloudControllerOptions } from './types';

/** The version of what the controller shows and the listeners told of every new one. */
export class Changes {
  private version = 0;
  private readonly listeners = new Set<() => void>();

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  getVersion = (): number => this.version;

  /** Something shown changed: a new version, and every listener is told. */
  signal(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }
}

/** Whether the view that holds the controller is open, and the signal its background work ends with. */
export class Lifetime {
  private gone = true;
  private background = new AbortController();

  get closed(): boolean {
    return this.gone;
  }

  /** Ends when the view closes. */
  get signal(): AbortSignal {
    return this.background.signal;
  }

  /** The view opened; false when it already was. */
  open(): boolean {
    if (!this.gone) return false;
    this.gone = false;
    this.background = new AbortController();
    return true;
  }

  /** The view closed; false when it already was. The background signal ends with `endBackground`. */
  close(): boolean {
    if (this.gone) return false;
    this.gone = true;
    return true;
  }

  endBackground(): void {
    this.background.abort();
  }
}

/** The latest of the options a view may change while it lives (hint, welcome, export, language). */
export class ViewOptions {
  constructor(private current: Omit<CloudControllerOptions, 'firstPaint'>) {}

  update(next: Omit<CloudControllerOptions, 'firstPaint'>): void {
    const { deviceHint, buildWelcomeCanvas, isPristineWelcome, exportPackage, language } = next;
    const current = this.current;
    if (
      current.deviceHint === deviceHint &&
      current.buildWelcomeCanvas === buildWelcomeCanvas &&
      current.isPristineWelcome === isPristineWelcome &&
      current.exportPackage === exportPackage &&
      current.language === language
    ) {
      return;
    }
    this.current = { ...current, deviceHint, buildWelcomeCanvas, isPristineWelcome, exportPackage, language };
  }

  get deviceHint(): string | null | undefined {
    return this.current.deviceHint;
  }

  get buildWelcomeCanvas(): CloudControllerOptions['buildWelcomeCanvas'] {
    return this.current.buildWelcomeCanvas;
  }

  get exportPackage(): CloudControllerOptions['exportPackage'] {
    return this.current.exportPackage;
  }

  get journal(): CloudControllerOptions['journal'] {
    return this.current.journal;
  }

  language(): Language {
    return (this.current.language ?? currentLanguage)();
  }

  /** A failing check counts as "not pristine". */
  isPristineWelcome(canvas: Canvas): boolean {
    try {
      return this.current.isPristineWelcome?.(canvas) === true;
    } catch {
      return false;
    }
  }
}
