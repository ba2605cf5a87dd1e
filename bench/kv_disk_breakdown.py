"""Where the bytes of a closed durable database's directory go.

    python3 bench/kv_disk_breakdown.py DIR [DIR ...]

Every file is counted under its top directory (wal, tables, manifest,
snapshots, timeline, meta, ...). Table objects are split further: header and
footer, the frames around blocks, and inside the data blocks the keys (branch,
space, the engine's row key), the version suffix of each key, the per-row
fields (timestamp, expiry, kind, a row's own copy of its key) and framing,
and the values; then index, filter and properties blocks. Compressed data
blocks are counted whole as such (their rows are not split).
"""

import os
import struct
import sys
from collections import Counter


def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def varint(b, at):
    """A LEB128 number and the position after it."""
    shift = value = 0
    while True:
        byte = b[at]
        at += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, at
        shift += 7


def split_physical(key, tally):
    """Branch id, space (with its separator and storage-space byte), row key."""
    tally["data: key branch id"] += 16
    nul = key.index(0, 16)
    tally["data: key space + storage space"] += nul - 16 + 2
    tally["data: key row key (escaped, terminated)"] += len(key) - (nul + 2)


COMPACT_TAG = 0xFFFF0002


def data_block(payload, tally):
    tally["data: entry count"] += 4
    if u32(payload, 0) == COMPACT_TAG:
        return data_block_compact(payload, tally)
    count, at = u32(payload, 0), 4
    for _ in range(count):
        k = u32(payload, at)
        key = payload[at + 4:at + 4 + k]
        at += 4 + k
        r = u32(payload, at)
        row = payload[at + 4:at + 4 + r]
        at += 4 + r
        tally["data: row framing (lengths, row version, flags)"] += 4 + 4 + 1 + 4 + 4 + 4
        split_physical(key[:-8], tally)
        tally["data: key version suffix"] += 8
        p = u32(row, 1)
        tally["data: row's copy of its physical key"] += p
        tally["data: row version, timestamp, expiry, kind"] += 8 + 8 + 8 + 1
        tally["data: values"] += r - (5 + p + 33)
        tally["rows"] += 1
        tally["rows: tombstones"] += row[5 + p + 28]
    return count


def data_block_compact(payload, tally):
    count, at = u32(payload, 4), 8
    tally["data: entry count"] += 4  # and the layout tag before it
    for _ in range(count):
        k, after = varint(payload, at)
        tally["data: row framing (lengths, row version, flags)"] += after - at
        key = payload[after:after + k]
        at = after + k
        r, after = varint(payload, at)
        tally["data: row framing (lengths, row version, flags)"] += after - at + 2
        row = payload[after:after + r]
        at = after + r
        split_physical(key[:-8], tally)
        tally["data: key version suffix"] += 8
        flags = row[1]
        fixed = 10 + (8 if flags & 2 else 0)
        tally["data: row version, timestamp, expiry, kind"] += fixed - 2
        tally["data: values"] += r - fixed
        tally["rows"] += 1
        tally["rows: tombstones"] += flags & 1
    return count


def table(data, tally):
    tally["table: header + footer"] += 128
    footer = data[-64:]
    index_off = struct.unpack_from("<Q", footer, 0)[0]
    index_len = u32(footer, 8)
    filter_off = struct.unpack_from("<Q", footer, 12)[0]
    filter_len = u32(footer, 20)
    props_len = u32(footer, 32)
    data_end = filter_off if filter_len else index_off
    at = 64
    while at < data_end:
        flags, enc = data[at + 1], u32(data, at + 4)
        tally["data: block frame (type, lengths, crc)"] += 16
        tally["data blocks"] += 1
        if flags == 1:
            tally["data: compressed block payloads"] += enc
            tally["data blocks: compressed"] += 1
        else:
            data_block(data[at + 12:at + 12 + enc], tally)
        at += enc + 16
    tally["table: filter block"] += filter_len
    tally["table: index block"] += index_len
    tally["table: properties block"] += props_len


def breakdown(root):
    tally = Counter()
    files = Counter()
    for dirpath, _, names in os.walk(root):
        for name in names:
            full = os.path.join(dirpath, name)
            size = os.path.getsize(full)
            top = os.path.relpath(full, root).split(os.sep)[0]
            files[top] += size
            with open(full, "rb") as f:
                head = f.read(4)
            if head == b"VMTB":
                with open(full, "rb") as f:
                    table(f.read(), tally)
                tally["table files"] += 1
    return files, tally


def main():
    for root in sys.argv[1:]:
        files, tally = breakdown(root)
        total = sum(files.values())
        rows = tally["rows"] or 1
        print(f"{root}: {total:,} bytes")
        for top, size in files.most_common():
            print(f"  {top:60s} {size:14,d}")
        print(f"  tables: {tally['table files']} files, {tally['data blocks']} data blocks "
              f"({tally['data blocks: compressed']} compressed), {tally['rows']:,} rows "
              f"({tally['rows: tombstones']:,} tombstones)")
        for name, size in sorted(tally.items()):
            if name.startswith(("data:", "table:")):
                print(f"  {name:60s} {size:14,d}  {size / rows:7.1f} B/row")


if __name__ == "__main__":
    main()
