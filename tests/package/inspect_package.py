#!/usr/bin/env python3
"""Checks a canvas package with Python's zipfile and a raw parse of every header.

Usage: inspect_package.py PACKAGE
On success prints {"names": [...], "description": "<project.json text>"} as JSON and exits 0.
On the first violation prints the reason to stderr and exits 1.
"""
import json
import struct
import sys
import zipfile

ZIP64_LIMIT = 0xFFFFFFFF


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def expect(condition, message):
    if not condition:
        fail(message)


def zip64_values(extra, wanted):
    """The 64-bit values of a ZIP64 extra field (the only extra field allowed)."""
    expect(len(extra) >= 4, "truncated extra field")
    tag, size = struct.unpack_from("<HH", extra, 0)
    expect(tag == 1 and size == 8 * wanted and len(extra) == 4 + size,
           "extra field other than the ZIP64 sizes/offset: %r" % extra)
    return struct.unpack_from("<" + "Q" * wanted, extra, 4)


def main(path):
    data = open(path, "rb").read()

    # --- Raw parse: end record, central directory, local headers, layout ---
    expect(len(data) >= 22, "file too short")
    end = len(data) - 22
    sig, disk, cd_disk, count_disk, count, cd_size, cd_offset, comment_len = struct.unpack_from("<IHHHHIIH", data, end)
    expect(sig == 0x06054B50, "the file does not end with an end record without comment")
    expect(disk == 0 and cd_disk == 0 and count_disk == count and comment_len == 0, "end record fields")
    if count == 0xFFFF or cd_size == 0xFFFFFFFF or cd_offset == 0xFFFFFFFF:
        loc = end - 20
        lsig, _, end64_offset, disks = struct.unpack_from("<IIQI", data, loc)
        expect(lsig == 0x07064B50 and disks == 1, "ZIP64 locator")
        e = struct.unpack_from("<IQHHIIQQQQ", data, end64_offset)
        expect(e[0] == 0x06064B50 and e[1] == 44, "ZIP64 end record")
        count, cd_size, cd_offset = e[7], e[8], e[9]
        expect(end64_offset == cd_offset + cd_size, "ZIP64 end record placement")
    else:
        expect(cd_offset + cd_size == end, "central directory is not directly before the end record")

    pos = cd_offset
    expected_local = 0
    names = []
    large_entries = {}
    for _ in range(count):
        (sig, made_by, needed, flags, method, mtime, mdate, crc, csize, usize, name_len, extra_len,
         comment_len, disk_start, internal, external, offset) = struct.unpack_from("<IHHHHHHIIIHHHHHII", data, pos)
        expect(sig == 0x02014B50, "central record signature")
        name = data[pos + 46:pos + 46 + name_len]
        extra = data[pos + 46 + name_len:pos + 46 + name_len + extra_len]
        pos += 46 + name_len + extra_len + comment_len
        expect(all(0x20 <= b < 0x7F for b in name), "entry name is not ASCII: %r" % name)
        name = name.decode("ascii")
        large = usize == 0xFFFFFFFF
        wanted = (2 if large else 0) + (1 if offset == 0xFFFFFFFF else 0)
        if wanted:
            values = list(zip64_values(extra, wanted))
            if large:
                usize, csize = values[0], values[1]
                values = values[2:]
            if offset == 0xFFFFFFFF:
                offset = values[0]
        else:
            expect(extra_len == 0, "%s: central extra field" % name)
        expect(made_by == 0x030A, "%s: version made by %#x" % (name, made_by))
        expect(needed == (45 if large else 10), "%s: version needed %d" % (name, needed))
        expect(flags == 0 and method == 0 and mtime == 0 and mdate == 0x21, "%s: flags/method/time/date" % name)
        expect(comment_len == 0 and disk_start == 0 and internal == 0, "%s: comment/disk/internal" % name)
        expect(external == 0o100644 << 16, "%s: external attributes" % name)
        expect(csize == usize, "%s: stored sizes differ" % name)
        expect(offset == expected_local, "%s: local header not directly after the previous entry" % name)

        (lsig, lneeded, lflags, lmethod, ltime, ldate, lcrc, lcsize, lusize, lname_len,
         lextra_len) = struct.unpack_from("<IHHHHHIIIHH", data, offset)
        expect(lsig == 0x04034B50, "%s: local header signature" % name)
        lname = data[offset + 30:offset + 30 + lname_len].decode("ascii")
        lextra = data[offset + 30 + lname_len:offset + 30 + lname_len + lextra_len]
        expect(lname == name, "%s: local name %r" % (name, lname))
        expect(lneeded == needed and lflags == 0 and lmethod == 0 and ltime == 0 and ldate == 0x21,
               "%s: local header fields" % name)
        expect(lcrc == crc, "%s: local CRC" % name)
        if large:
            expect(lusize == 0xFFFFFFFF and lcsize == 0xFFFFFFFF, "%s: local ZIP64 markers" % name)
            lu, lc = zip64_values(lextra, 2)
            expect(lu == usize and lc == csize, "%s: local ZIP64 sizes" % name)
        else:
            expect(lextra_len == 0 and lusize == usize and lcsize == csize, "%s: local sizes/extra" % name)
        expected_local = offset + 30 + lname_len + lextra_len + csize
        names.append(name)
        large_entries[name] = large
    expect(expected_local == cd_offset, "central directory is not directly after the last entry")
    expect(pos == cd_offset + cd_size, "central directory size")
    # --- Python's own reader ---
    with zipfile.ZipFile(path) as zf:
        expect(zf.comment == b"", "archive comment present")
        expect(zf.testzip() is None, "CRC check failed")
        infos = zf.infolist()
        for info in infos:
            large = large_entries[info.filename]
            expect(info.compress_type == zipfile.ZIP_STORED, "%s: method %d" % (info.filename, info.compress_type))
            expect(info.date_time == (1980, 1, 1, 0, 0, 0), "%s: date %r" % (info.filename, info.date_time))
            expect(info.external_attr == 0o100644 << 16, "%s: attributes %o" % (info.filename, info.external_attr))
            expect(info.create_system == 3, "%s: host system %d" % (info.filename, info.create_system))
            expect(info.create_version == 10, "%s: made by %d" % (info.filename, info.create_version))
            expect(info.extract_version == (45 if large else 10), "%s: needed %d" % (info.filename, info.extract_version))
            expect(info.flag_bits == 0, "%s: flags %#x" % (info.filename, info.flag_bits))
            expect(info.comment == b"", "%s: entry comment" % info.filename)
            expect(info.internal_attr == 0 and info.volume == 0, "%s: internal attributes or disk" % info.filename)
            expect(info.is_dir() is False, "%s: directory entry" % info.filename)
            expect(info.compress_size == info.file_size, "%s: sizes differ" % info.filename)
            if not large and info.header_offset < ZIP64_LIMIT:
                expect(info.extra == b"", "%s: extra field" % info.filename)
        description = zf.read("project.json").decode("utf-8") if "project.json" in zf.namelist() else None

    expect(count == len(infos), "entry count")
    expect(names == [i.filename for i in infos], "name lists differ")

    print(json.dumps({"names": names, "description": description}, ensure_ascii=False))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        fail(__doc__)
    main(sys.argv[1])
