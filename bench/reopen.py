"""Time a durable database's open after churn, and a count of its live keys: N puts, N overwrites and N/2
deletes (one command each, 2.5N commits through Handle.execute, default memory budget), then close. Each round
opens the directory, times the open alone, then the first kv_count alone, then a point read (and the rounds again
with the count on one thread, VELMOR_COUNT_THREADS=1); beside it SQLite
(WAL, synchronous NORMAL) holds the same rows after the same commands and answers count(*) on a fresh connection.

    python3 bench/reopen.py                                  # 1M puts, 1M overwrites, 500k deletes; 5 rounds
    python3 bench/reopen.py --count 100000
    python3 bench/reopen.py --cache /tmp/velmor-reopen-cache  # build once into that directory, reuse after
    python3 bench/reopen.py --shape grouped                   # the same commands, each key's together
    python3 bench/reopen.py --shape edits                     # N puts, then every 1000th key deleted

A build of 2.5M commits takes one to two minutes on a quiet machine; with --cache the directories are built
the first time and reused by later runs (delete the directory after a change of the table format).

Goals: the open at most 0.3 s; kv_count of the 500k live keys at least 0.5x SQLite's count(*).
"""

import argparse
import base64
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import _velmordb


EDIT_STEP = 1000  # the edits shape deletes every EDIT_STEP-th key


def b64(raw):
    return base64.b64encode(raw).decode()


def key(i):
    return b64(b"r%09d" % i)


def build(path, count, shape):
    db = _velmordb.Handle.open_durable(path, durability="standard")
    value, other = b64(b"v" * 100), b64(b"w" * 100)
    put = '{"type":"kv_put","key":"%s","value":"%s"}'
    delete = '{"type":"kv_delete","key":"%s"}'
    start = time.perf_counter()
    if shape == "churn":
        for i in range(count):
            db.execute(put % (key(i), value))
        for i in range(count):
            db.execute(put % (key(i), other))
        for i in range(count // 2):
            db.execute(delete % key(i))
    elif shape == "edits":
        # A load, then a few deletes scattered over every table of it.
        for i in range(count):
            db.execute(put % (key(i), value))
        for i in range(0, count, EDIT_STEP):
            db.execute(delete % key(i))
    else:
        # The same commands with each key's together: its versions land in one table.
        for i in range(count):
            db.execute(put % (key(i), value))
            db.execute(put % (key(i), other))
            if i < count // 2:
                db.execute(delete % key(i))
    loaded = time.perf_counter() - start
    start = time.perf_counter()
    db.close()
    return loaded, time.perf_counter() - start


def live_keys(count, shape):
    return count - len(range(0, count, EDIT_STEP)) if shape == "edits" else count - count // 2


def build_sqlite(path, count, shape):
    """The same rows after the same puts, overwrites and deletes, committed in batches of 10k."""
    con = sqlite3.connect(path)
    con.execute("pragma journal_mode=wal")
    con.execute("pragma synchronous=normal")
    con.execute("create table kv (k blob primary key, v blob) without rowid")
    value, other = b"v" * 100, b"w" * 100
    step = 10_000
    for lo in range(0, count, step):
        with con:
            con.executemany("insert into kv values (?, ?)", ((b"r%09d" % i, value) for i in range(lo, min(count, lo + step))))
    if shape == "edits":
        with con:
            con.executemany("delete from kv where k = ?", ((b"r%09d" % i,) for i in range(0, count, EDIT_STEP)))
        con.close()
        return
    for lo in range(0, count, step):
        with con:
            con.executemany("update kv set v = ? where k = ?", ((other, b"r%09d" % i) for i in range(lo, min(count, lo + step))))
    for lo in range(0, count // 2, step):
        with con:
            con.executemany("delete from kv where k = ?", ((b"r%09d" % i,) for i in range(lo, min(count // 2, lo + step))))
    con.close()


def tree_bytes(path):
    return sum(os.path.getsize(os.path.join(root, name)) for root, _, files in os.walk(path) for name in files)


def time_rounds(path, count, rounds, shape):
    opens, counts, gets = [], [], []
    probe = '{"type":"kv_get","key":"%s"}' % key(count - 1)
    expected = b"v" * 100 if shape == "edits" else b"w" * 100
    for _ in range(rounds):
        start = time.perf_counter()
        db = _velmordb.Handle.open_durable(path)
        opened = time.perf_counter()
        rows = json.loads(db.execute('{"type":"kv_count"}'))["data"]
        counted = time.perf_counter()
        found = json.loads(db.execute(probe))["data"]["value"]
        got = time.perf_counter()
        db.close()
        opens.append(opened - start)
        counts.append(counted - opened)
        gets.append(got - counted)
        assert rows == live_keys(count, shape), rows
        assert base64.b64decode(found["value"]) == expected, found
    return opens, counts, gets


def time_sqlite_counts(path, count, rounds, shape):
    out = []
    for _ in range(rounds):
        con = sqlite3.connect(path)
        start = time.perf_counter()
        (rows,) = con.execute("select count(*) from kv").fetchone()
        out.append(time.perf_counter() - start)
        con.close()
        assert rows == live_keys(count, shape), rows
    return out


def best_median(xs):
    s = sorted(xs)
    return s[0], s[len(s) // 2]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, default=1_000_000, help="puts (and overwrites); deletes are half")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cache", help="directory to build the databases in once and reuse (default: temporary)")
    parser.add_argument("--shape", choices=["churn", "grouped", "edits"], default="churn",
                        help="churn: all puts, then all overwrites, then the deletes (every table shares keys "
                             "with others); grouped: the same commands key by key (tables stand apart); edits: "
                             "the puts, then every 1000th key deleted (one version a key under a few deletes)")
    args = parser.parse_args()

    base = args.cache or tempfile.mkdtemp(prefix="velmor-reopen-")
    os.makedirs(base, exist_ok=True)
    path = os.path.join(base, f"velmor-{args.count}" + ("" if args.shape == "churn" else f"-{args.shape}"))
    lite = os.path.join(base, f"sqlite-{args.count}" + ("-edits" if args.shape == "edits" else "") + ".db")
    try:
        if not os.path.exists(os.path.join(path, "manifest")):
            shutil.rmtree(path, ignore_errors=True)
            loaded, closed = build(path, args.count, args.shape)
            print(f"built: load {loaded:.1f} s, close {closed:.2f} s")
        else:
            print(f"reusing {path}")
        if not os.path.exists(lite):
            build_sqlite(lite + ".tmp", args.count, args.shape)
            os.replace(lite + ".tmp", lite)
            for suffix in ("-wal", "-shm"):
                if os.path.exists(lite + ".tmp" + suffix):
                    os.remove(lite + ".tmp" + suffix)
        live = live_keys(args.count, args.shape)
        commits = args.count + len(range(0, args.count, EDIT_STEP)) if args.shape == "edits" else args.count * 2 + args.count // 2
        print(f"{commits:,} commits, {live:,} live keys; "
              f"directory {tree_bytes(path) / (1 << 20):.1f} MiB, sqlite {os.path.getsize(lite) / (1 << 20):.1f} MiB")
        opens, counts, gets = time_rounds(path, args.count, args.rounds, args.shape)
        # The same rounds with the count's merge held to the caller's thread.
        previous = os.environ.get("VELMOR_COUNT_THREADS")
        os.environ["VELMOR_COUNT_THREADS"] = "1"
        try:
            _, single_counts, _ = time_rounds(path, args.count, args.rounds, args.shape)
        finally:
            if previous is None:
                del os.environ["VELMOR_COUNT_THREADS"]
            else:
                os.environ["VELMOR_COUNT_THREADS"] = previous
        lite_counts = time_sqlite_counts(lite, args.count, args.rounds, args.shape)
        ob, om = best_median(opens)
        cb, cm = best_median(counts)
        lb, lm = best_median(lite_counts)
        gb, gm = best_median(gets)
        print(f"open alone:            best {ob * 1000:7.1f} ms, median {om * 1000:7.1f} ms (goal <= 300 ms)")
        print(f"kv_count alone:        best {cb * 1000:7.1f} ms, median {cm * 1000:7.1f} ms")
        print(f"sqlite count(*):       best {lb * 1000:7.1f} ms, median {lm * 1000:7.1f} ms")
        print(f"kv_count / sqlite:     {lm / cm:.2f}x by medians, {lb / cb:.2f}x by bests (goal >= 0.5x)")
        sb, sm = best_median(single_counts)
        print(f"kv_count one thread:   best {sb * 1000:7.1f} ms, median {sm * 1000:7.1f} ms "
              f"(VELMOR_COUNT_THREADS=1; {lm / sm:.2f}x sqlite by medians)")
        print(f"first kv_get:          best {gb * 1000:7.2f} ms, median {gm * 1000:7.2f} ms")
        print("opens (ms):", " ".join(f"{x * 1000:.0f}" for x in opens))
        print("counts (ms):", " ".join(f"{x * 1000:.0f}" for x in counts))
    finally:
        if not args.cache:
            shutil.rmtree(base, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
