// Canvas package files (.kdawn) written by tests: a ZIP archive of stored entries, "project.json"
// first. An entry may be large and mostly empty: its given head, then zeros up to its size, which
// the file system does not store.
import { open } from 'node:fs/promises';
import { crc32 } from 'node:zlib';

export interface PackageEntry {
  name: string;
  /** The entry's first bytes (all of it when `size` is absent). */
  head: Buffer;
  /** The entry's size in bytes: `head` followed by zeros. */
  size?: number;
}

const ZEROS = Buffer.alloc(1 << 20);

function entryCrc(entry: PackageEntry, size: number): number {
  let crc = crc32(entry.head);
  for (let left = size - entry.head.length; left > 0; left -= ZEROS.length) crc = crc32(ZEROS.subarray(0, Math.min(left, ZEROS.length)), crc);
  return crc;
}

/** Writes a package of the canvas and its media entries ("assets/" and the asset id) to `path`. */
export async function writePackage(path: string, project: unknown, version: number, media: PackageEntry[]): Promise<void> {
  const description = Buffer.from(JSON.stringify({ format: 'kelpdawn-canvas', project, version }, null, 2));
  const entries: PackageEntry[] = [{ name: 'project.json', head: description }, ...media.map((entry) => ({ ...entry, name: `assets/${entry.name}` }))];
  const file = await open(path, 'w');
  try {
    const central: Buffer[] = [];
    let offset = 0;
    for (const entry of entries) {
      const size = entry.size ?? entry.head.length;
      const crc = entryCrc(entry, size);
      const name = Buffer.from(entry.name, 'ascii');
      const local = Buffer.alloc(30);
      local.writeUInt32LE(0x04034b50, 0);
      local.writeUInt16LE(10, 4);
      local.writeUInt16LE(0x21, 12);
      local.writeUInt32LE(crc, 14);
      local.writeUInt32LE(size, 18);
      local.writeUInt32LE(size, 22);
      local.writeUInt16LE(name.length, 26);
      await file.write(Buffer.concat([local, name, entry.head]), 0, undefined, offset);
      const record = Buffer.alloc(46);
      record.writeUInt32LE(0x02014b50, 0);
      record.writeUInt16LE((3 << 8) | 10, 4);
      record.writeUInt16LE(10, 6);
      record.writeUInt16LE(0x21, 14);
      record.writeUInt32LE(crc, 16);
      record.writeUInt32LE(size, 20);
      record.writeUInt32LE(size, 24);
      record.writeUInt16LE(name.length, 28);
      record.writeUInt32LE((0o100644 << 16) >>> 0, 38);
      record.writeUInt32LE(offset, 42);
      central.push(record, name);
      // The zeros after the head are left to the file system: the next write lands past them.
      offset += local.length + name.length + size;
    }
    const directory = Buffer.concat(central);
    const end = Buffer.alloc(22);
    end.writeUInt32LE(0x06054b50, 0);
    end.writeUInt16LE(entries.length, 8);
    end.writeUInt16LE(entries.length, 10);
    end.writeUInt32LE(directory.length, 12);
    end.writeUInt32LE(offset, 16);
    await file.write(Buffer.concat([directory, end]), 0, undefined, offset);
  } finally {
    await file.close();
  }
}
