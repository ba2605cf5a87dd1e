"""Sustained kv_put through Handle.execute on a durable database, beside rocksdict (RocksDB, default options,
WAL on) and Python's sqlite3 (WAL mode, synchronous NORMAL, one row per statement), measured in the same run.

Values are 4 KiB; the velmor database is opened with a memory budget and takes `--times` times that budget, so
frozen tables are flushed into table objects and checkpoints publish snapshots while the load runs. Printed:
puts per second of each engine and the ratios velmor / peer (goal: at least sqlite3's rate and at least half
of rocksdict's), the bytes the velmor WAL holds at the end of the load and after close, and the reopen time.

    python3 bench/durable_write.py                 # 20 x a 64 MiB budget (about 1.3 GB per engine)
    python3 bench/durable_write.py --quick         # 5 x a 4 MiB budget (smoke run)
"""

import argparse
import base64
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

from kv_peers import tree_bytes

VALUE_SIZE = 4096
DISTINCT_VALUES = 64


def values():
    rng = random.Random(4096)
    return [bytes(rng.randrange(256) for _ in range(VALUE_SIZE)) for _ in range(DISTINCT_VALUES)]


def key(i):
    return b"key%013d" % i


def run_velmor(scratch, count, budget, vals):
    import _velmordb

    path = os.path.join(scratch, "velmor")
    encoded = [base64.b64encode(v).decode() for v in vals]
    db = _velmordb.Handle.open_durable(path, memory_budget=budget)
    execute = db.execute
    start = time.perf_counter()
    for i in range(count):
        k = base64.b64encode(key(i)).decode()
        execute('{"type":"kv_put","key":"%s","value":"%s"}' % (k, encoded[i % DISTINCT_VALUES]))
    seconds = time.perf_counter() - start
    wal_loaded = tree_bytes(os.path.join(path, "wal"))
    db.close()
    wal_closed = tree_bytes(os.path.join(path, "wal"))
    start = time.perf_counter()
    db = _velmordb.Handle.open_durable(path, memory_budget=budget)
    reopen = time.perf_counter() - start
    out = db.execute('{"type":"kv_get","key":"%s"}' % base64.b64encode(key(count - 1)).decode())
    assert encoded[(count - 1) % DISTINCT_VALUES] in out, "last put must read back after reopen"
    db.close()
    return seconds, {"wal_bytes_loaded": wal_loaded, "wal_bytes_closed": wal_closed, "reopen_seconds": reopen,
                     "directory_bytes": tree_bytes(path)}


def run_rocksdict(scratch, count, _budget, vals):
    from rocksdict import Rdict

    path = os.path.join(scratch, "rocks")
    db = Rdict(path)
    start = time.perf_counter()
    for i in range(count):
        db[key(i)] = vals[i % DISTINCT_VALUES]
    seconds = time.perf_counter() - start
    db.close()
    return seconds, {}


def run_sqlite(scratch, count, _budget, vals):
    path = os.path.join(scratch, "sqlite.db")
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("pragma journal_mode=wal")
    conn.execute("pragma synchronous=normal")
    conn.execute("create table kv (k blob primary key, v blob) without rowid")
    start = time.perf_counter()
    for i in range(count):
        conn.execute("insert or replace into kv values (?, ?)", (key(i), vals[i % DISTINCT_VALUES]))
    seconds = time.perf_counter() - start
    conn.close()
    return seconds, {}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--budget-mib", type=int, default=64)
    parser.add_argument("--times", type=int, default=20)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.budget_mib, args.times = 4, 5
    budget = args.budget_mib << 20
    count = args.times * budget // VALUE_SIZE
    vals = values()
    print(f"durable kv_put: {count} puts of {VALUE_SIZE} B ({count * VALUE_SIZE >> 20} MiB), "
          f"velmor memory budget {args.budget_mib} MiB")
    rates = {}
    for name, fn in [("velmor", run_velmor), ("sqlite3", run_sqlite), ("rocksdict", run_rocksdict)]:
        scratch = tempfile.mkdtemp(prefix=f"durable-write-{name}-")
        try:
            seconds, extra = fn(scratch, count, budget, vals)
        except ImportError as error:
            print(f"  {name:10s} skipped ({error})")
            continue
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        rates[name] = count / seconds
        print(f"  {name:10s} {rates[name]:10.0f} puts/s" + "".join(f"  {k}={v:.3f}" if isinstance(v, float)
                                                                   else f"  {k}={v}" for k, v in extra.items()))
    for peer in ["sqlite3", "rocksdict"]:
        if peer in rates and "velmor" in rates:
            print(f"  ratio velmor/{peer}: {rates['velmor'] / rates[peer]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
