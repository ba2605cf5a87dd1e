"""Space coming back after deletes and overwrites, beside rocksdict (RocksDB: delete_range, then a full
compact_range) and Python's sqlite3 (DELETE, then VACUUM), measured in the same run.

Each engine loads two branches (two key ranges for the peers) of `--keys` values of 4 KiB, drops one of them,
overwrites half of the other, and gets its chance to reclaim: velmor by quiet time (its idle passes sweep the
dropped branch's table objects into the quarantine and purge them; the run waits at most `--wait` seconds), the
peers by their explicit compaction. Printed: directory bytes per live byte of each engine, the ratios velmor /
peer, and how long velmor's reclamation took.

    python3 bench/reclaim.py            # 4000 keys per branch, a 16 MiB budget
    python3 bench/reclaim.py --quick    # 1000 keys per branch, a 4 MiB budget (smoke run)
"""

import argparse
import base64
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

from kv_peers import tree_bytes

VALUE_SIZE = 4096


def value(i, salt):
    """Incompressible 4 KiB, the same for the same (i, salt) in every engine."""
    return random.Random(i * 4 + salt).randbytes(VALUE_SIZE)


def key(i):
    return b"key%013d" % i


def run_velmor(scratch, n, budget, wait):
    import _velmordb

    path = os.path.join(scratch, "velmor")
    db = _velmordb.Handle.open_durable(path, memory_budget=budget)

    def execute(command):
        return json.loads(db.execute(json.dumps(command)))

    def put(branch, i, salt):
        execute({"type": "kv_put", "branch": branch, "key": base64.b64encode(key(i)).decode(),
                 "value": base64.b64encode(value(i, salt)).decode()})

    execute({"type": "branch_create", "branch": "dropped"})
    for i in range(n):
        put("default", i, 0)
        put("dropped", i, 1)
    execute({"type": "branch_delete", "branch": "dropped"})
    for i in range(0, n, 2):
        put("default", i, 2)
    start = time.perf_counter()
    deadline = start + wait
    while True:
        report = execute({"type": "storage", "audit": True})["data"]
        done = report.get("unreferenced_objects") == 0 and report.get("quarantined_objects") == 0
        if done or time.perf_counter() > deadline:
            break
        time.sleep(0.1)
    seconds = time.perf_counter() - start
    open_bytes = tree_bytes(path)
    db.close()
    return {"directory_bytes": tree_bytes(path), "open_directory_bytes": open_bytes, "reclaim_seconds": seconds,
            "reclaimed": report["reclaim"]["total_bytes_reclaimed"], "finished": done}


def run_sqlite(scratch, n):
    path = os.path.join(scratch, "sqlite.db")
    con = sqlite3.connect(path)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("CREATE TABLE kv (branch INTEGER, k BLOB, v BLOB, PRIMARY KEY (branch, k))")
    for i in range(n):
        con.execute("INSERT INTO kv VALUES (0, ?, ?)", (key(i), value(i, 0)))
        con.execute("INSERT INTO kv VALUES (1, ?, ?)", (key(i), value(i, 1)))
    con.commit()
    con.execute("DELETE FROM kv WHERE branch = 1")
    for i in range(0, n, 2):
        con.execute("UPDATE kv SET v = ? WHERE branch = 0 AND k = ?", (value(i, 2), key(i)))
    con.commit()
    con.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    con.execute("VACUUM")
    con.close()
    return {"directory_bytes": sum(os.path.getsize(p) for p in (path, path + "-wal", path + "-shm")
                                   if os.path.exists(p))}


def run_rocksdict(scratch, n):
    from rocksdict import Rdict

    path = os.path.join(scratch, "rocks")
    db = Rdict(path)
    for i in range(n):
        db[b"0" + key(i)] = value(i, 0)
        db[b"1" + key(i)] = value(i, 1)
    db.delete_range(b"1", b"2")
    for i in range(0, n, 2):
        db[b"0" + key(i)] = value(i, 2)
    db.flush()
    db.compact_range(None, None)
    db.close()
    return {"directory_bytes": tree_bytes(path)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=4000)
    parser.add_argument("--budget", type=int, default=16 << 20)
    parser.add_argument("--wait", type=float, default=60.0)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.keys, args.budget, args.wait = 1000, 4 << 20, 30.0
    live = args.keys * VALUE_SIZE
    scratch = tempfile.mkdtemp(prefix="velmor-reclaim-bench-")
    try:
        velmor = run_velmor(scratch, args.keys, args.budget, args.wait)
        peers = {"sqlite3": run_sqlite(scratch, args.keys)}
        try:
            peers["rocksdict"] = run_rocksdict(scratch, args.keys)
        except ImportError:
            print("rocksdict is not installed: skipped", file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    ours = velmor["directory_bytes"] / live
    print(f"live bytes: {live}")
    print(f"velmor: {ours:.2f} directory bytes per live byte after close "
          f"({velmor['open_directory_bytes'] / live:.2f} while open); reclamation "
          f"{'finished' if velmor['finished'] else 'did not finish'} in {velmor['reclaim_seconds']:.2f} s, "
          f"{velmor['reclaimed']} bytes purged")
    for name, figures in peers.items():
        theirs = figures["directory_bytes"] / live
        print(f"{name}: {theirs:.2f} directory bytes per live byte; velmor / {name} = {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
