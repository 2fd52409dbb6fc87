// An in-memory shell for tests and test pages: commands answered by handlers, every call
// recorded, native events delivered on demand, dialogs answered from a queue.
import type { CommandArguments, ConfirmOptions, EventHandler, InvokeOptions, MessageOptions, ShellFlag } from '../base/bridge/flag';

/** Answers one command; a thrown string is the command's error text. */
export type FakeHandler = (args: CommandArguments | undefined, options: InvokeOptions | undefined) => unknown;

export interface FakeCall {
  command: string;
  args: CommandArguments | undefined;
  headers: Record<string, string>;
}

export interface FakeDialog {
  kind: 'ask' | 'message';
  text: string;
  options: ConfirmOptions | MessageOptions | string | undefined;
}

export interface FakeShell extends ShellFlag {
  readonly calls: FakeCall[];
  readonly handlers: Record<string, FakeHandler>;
  readonly dialogs: FakeDialog[];
  /** Answers of the coming `ask` dialogs, first first; an empty queue answers false. */
  readonly askAnswers: boolean[];
  /** Window actions in order ("hide", "setTitle:<title>", "menu:<title>|<about>|<quit>", ...). */
  readonly windowActions: string[];
  /** Sends a native event to this window's listeners. */
  deliver(event: string, payload?: unknown): void;
  /** Names of the events with at least one listener. */
  listened(): string[];
  /** The calls of one command. */
  callsOf(command: string): FakeCall[];
}

export function fakeShell(handlers: Record<string, FakeHandler> = {}, label = 'main'): FakeShell {
  const calls: FakeCall[] = [];
  const dialogs: FakeDialog[] = [];
  const askAnswers: boolean[] = [];
  const windowActions: string[] = [];
  const listeners = new Map<string, Set<EventHandler>>();
  const table: Record<string, FakeHandler> = {
    cloud_auth_metadata: () => ({ accountId: null, generation: 0 }),
    ...handlers,
  };

  const invoke = async (command: string, args?: CommandArguments, options?: InvokeOptions): Promise<unknown> => {
    calls.push({ command, args, headers: { ...(options?.headers ?? {}) } });
    const handler = table[command];
    if (!handler) throw `Unknown command ${command}`;
    return handler(args, options);
  };

  const listen = async <T>(event: string, handler: EventHandler<T>) => {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(handler as EventHandler);
    return () => {
      set.delete(handler as EventHandler);
    };
  };

  const windowAction = (name: string) => async () => {
    windowActions.push(name);
  };

  return {
    desktop: true,
    platform: 'test',
    windowLabel: label,
    calls,
    handlers: table,
    dialogs,
    askAnswers,
    windowActions,
    invoke,
    listen,
    convertFileSrc: (path: string, scheme = 'asset') => `${scheme}://localhost/${encodeURIComponent(path)}`,
    window: {
      minimize: windowAction('minimize'),
      hide: windowAction('hide'),
      close: windowAction('close'),
      toggleMaximize: windowAction('toggleMaximize'),
      setTitle: async (title: string) => {
        windowActions.push(`setTitle:${title}`);
      },
      setTooltips: async (shown: boolean) => {
        windowActions.push(`setTooltips:${shown}`);
      },
    },
    menu: {
      setAppLabels: async ({ title, about, quit, language }) => {
        windowActions.push(`menu:${title}|${about}|${quit}${language === undefined ? '' : `|${language}`}`);
      },
    },
    dialog: {
      open: async () => null,
      save: async () => null,
      message: async (text, options) => {
        dialogs.push({ kind: 'message', text, options });
      },
      confirm: async (text, options) => {
        dialogs.push({ kind: 'ask', text, options });
        return askAnswers.shift() ?? false;
      },
      ask: async (text, options) => {
        dialogs.push({ kind: 'ask', text, options });
        return askAnswers.shift() ?? false;
      },
    },
    deliver(event, payload = null) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    },
    listened: () => [...listeners].filter(([, set]) => set.size > 0).map(([name]) => name),
    callsOf: (command) => calls.filter((call) => call.command === command),
  };
}
