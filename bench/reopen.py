"""Time a durable database's open after churn: N puts, N overwrites and N/2 deletes (one command each, through
Handle.execute, default memory budget), then close. The open is timed alone and then with a count and a point read,
several times over the same directory, so a profiler can be attached to the opens alone.

    python3 bench/reopen.py                                  # 1M puts, 1M overwrites, 500k deletes; 5 opens
    python3 bench/reopen.py --count 100000
    python3 bench/reopen.py --path /tmp/db --keep             # build once and keep the directory
    python3 bench/reopen.py --path /tmp/db --opens-only       # time the opens of a directory built before

Goal: the open after 1M puts, 1M overwrites and 500k deletes at most 0.3 s.
"""

import argparse
import base64
import json
import os
import shutil
import sys
import tempfile
import time

import _velmordb


def b64(raw):
    return base64.b64encode(raw).decode()


def key(i):
    return b64(b"r%09d" % i)


def build(path, count):
    db = _velmordb.Handle.open_durable(path, durability="standard")
    value, other = b64(b"v" * 100), b64(b"w" * 100)
    start = time.perf_counter()
    for i in range(count):
        db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (key(i), value))
    for i in range(count):
        db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (key(i), other))
    for i in range(count // 2):
        db.execute('{"type":"kv_delete","key":"%s"}' % key(i))
    loaded = time.perf_counter() - start
    start = time.perf_counter()
    db.close()
    return loaded, time.perf_counter() - start


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, files in os.walk(path) for name in files)


def time_opens(path, count, opens):
    open_only, with_reads = [], []
    probe = '{"type":"kv_get","key":"%s"}' % key(count - 1)
    for _ in range(opens):
        start = time.perf_counter()
        db = _velmordb.Handle.open_durable(path)
        open_only.append(time.perf_counter() - start)
        rows = json.loads(db.execute('{"type":"kv_count"}'))["data"]
        found = json.loads(db.execute(probe))["data"]["value"]
        with_reads.append(time.perf_counter() - start)
        db.close()
        assert rows == count - count // 2, rows
        assert base64.b64decode(found["value"]) == b"w" * 100, found
    return open_only, with_reads


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=1_000_000, help="puts (and overwrites); deletes are half")
    parser.add_argument("--opens", type=int, default=5)
    parser.add_argument("--path", help="database directory (default: a temporary one)")
    parser.add_argument("--keep", action="store_true", help="leave the directory in place")
    parser.add_argument("--opens-only", action="store_true", help="the directory was built before: only open it")
    args = parser.parse_args()

    path = args.path or os.path.join(tempfile.mkdtemp(prefix="velmor-reopen-"), "db")
    try:
        if not args.opens_only:
            loaded, closed = build(path, args.count)
            print(f"load {loaded:.1f} s, close {closed:.2f} s, directory {tree_bytes(path) / (1 << 20):.1f} MiB")
        open_only, with_reads = time_opens(path, args.count, args.opens)
        print(f"open after {args.count:,} puts, {args.count:,} overwrites, {args.count // 2:,} deletes "
              f"(median of {args.opens}): open {sorted(open_only)[len(open_only) // 2] * 1000:.1f} ms, "
              f"open + count + get {sorted(with_reads)[len(with_reads) // 2] * 1000:.1f} ms (goal <= 300 ms)")
        print("opens (ms):", " ".join(f"{x * 1000:.0f}" for x in open_only))
    finally:
        if not args.keep and not args.path:
            shutil.rmtree(os.path.dirname(path), ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
