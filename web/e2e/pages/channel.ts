// Large bodies on the channel, driven by e2e/channel.e2e.ts: each check sends or asks for bytes
// through the page flag (raw) or the interface's NativeBridge (guarded) and compares what came
// back byte for byte.
import { pageBridge } from '../../src/base/bridge/nativeBridge';

interface Flag {
  invoke<T = unknown>(name: string, args?: unknown): Promise<T>;
}

const flag = (window as unknown as { __KELPDAWN__: Flag }).__KELPDAWN__;

/** Bytes that differ from their neighbours and from any one repeated value. */
function pattern(size: number, seed: number): Uint8Array {
  const bytes = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

function sameBytes(a: Uint8Array, b: Uint8Array): string {
  if (a.byteLength !== b.byteLength) return `length ${b.byteLength}, expected ${a.byteLength}`;
  for (let i = 0; i < a.byteLength; i++) if (a[i] !== b[i]) return `byte ${i} differs`;
  return 'intact';
}

async function outcome(run: () => Promise<string>): Promise<string> {
  try {
    return await run();
  } catch (error) {
    return `failed: ${error instanceof Error ? error.message : String(error)}`;
  }
}

const checks = {
  /** A raw body to the sink, guarded and raw: the sink answers null. */
  async sink(size: number, guarded: boolean): Promise<string> {
    return outcome(async () => {
      const body = pattern(size, 1);
      const reply = guarded ? await pageBridge().callNative('test_sink', body) : await flag.invoke('test_sink', body);
      return reply === null ? 'null' : `reply ${JSON.stringify(reply)}`;
    });
  },
  /** The same bytes there and back through the echo command. */
  async echo(size: number, guarded: boolean): Promise<string> {
    return outcome(async () => {
      const body = pattern(size, 2);
      const reply = guarded ? await pageBridge().callNative('test_echo', body) : await flag.invoke('test_echo', body);
      if (!(reply instanceof Uint8Array)) return `not bytes: ${typeof reply}`;
      return sameBytes(body, reply);
    });
  },
  /** A reply of the size asked for, every byte "x". */
  async reply(size: number): Promise<string> {
    return outcome(async () => {
      const reply = await flag.invoke('test_bytes', { size });
      if (!(reply instanceof Uint8Array)) return `not bytes: ${typeof reply}`;
      return sameBytes(new Uint8Array(size).fill(0x78), reply);
    });
  },
};

(window as unknown as { __channel: typeof checks }).__channel = checks;
document.title = 'channel ready';
