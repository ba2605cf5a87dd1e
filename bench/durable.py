"""Durable kv_put through Handle.execute, one commit per put, beside the
embedded peers on the same file system in the same run:

- velmor "always" (the WAL is synced before the answer) and "standard" (the
  WAL bytes reach the operating system before the answer, the sync follows
  within 500 ms);
- sqlite3 in WAL mode with synchronous FULL and NORMAL (autocommit, one
  statement per put);
- lmdb with sync on and off (one write transaction per put);
- rocksdict (RocksDB) with sync on and off (its WAL on).

Printed: puts per second of each, and the ratios velmor "always" / sqlite
FULL, velmor "standard" / sqlite NORMAL (above 1 means velmor is faster), and
beside the other peers. Then the reopen: a velmor database and a sqlite3 one
(WAL, synchronous NORMAL), each written by N one-put commits and closed, are
opened again and answer the same two reads (the row count and one key), each
through its own API; the timer covers the open and both reads on both sides.

    python3 bench/durable.py                 # 2 s per case in 3 rounds, reopen after 20k commits
    python3 bench/durable.py --commits 1000000 --seconds 5
    python3 bench/durable.py --dir /some/fs  # the file system to measure (default: the working directory's)
    python3 bench/durable.py --random-keys   # keys put in random order rather than ascending

With --standard it measures the one comparison a "standard" kv_put has to
stand: velmor "standard" beside rocksdict with its default options (WAL on,
no sync), both on the same disk, with ascending and with random keys in the
same run. A user's loop: one execute kv_put per key through the Handle (its
command text written inside the loop) against one assignment per key. Each
case runs --runs times in turns, every run a fresh database in a child
process of its own; printed are puts per second, best and median, and the
ratios velmor / rocksdict. Values here are 100 random bytes each.

    python3 bench/durable.py --standard                          # 200k puts, 3 runs
    python3 bench/durable.py --standard --puts 50000 --runs 1
    python3 bench/durable.py --standard --builds old=DIR1,new=DIR2
        # velmor once per build (each DIR holds a _velmordb module), in turns

Keys are 16 bytes ("key-" and 12 digits), values 100 bytes. By default the
n-th put writes the n-th key in ascending order; with --random-keys it writes
a key drawn from a fixed permutation of the twelve-digit numbers, so every
put lands at an unpredictable place among the keys already written (still
no key twice). The reopen always writes ascending keys.
"""

import argparse
import base64
import json
import os
import random
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

VALUE = b"v" * 100


def key(i):
    return b"key-%012d" % i


# Multiplying by a number prime to 10**12 permutes the twelve-digit numbers:
# no key repeats, and consecutive puts land far apart.
SCATTER = 780_291_637_391


def scattered_key(i):
    return key(i * SCATTER % 10**12)


def timed(put, seconds):
    """Puts per second over a fixed wall-clock window, after a short warm-up."""
    for i in range(20):
        put(10**9 + i)
    n, start = 0, time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(10):
            put(n)
            n += 1
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)


def velmor_case(directory, durability, seconds, key):
    import _velmordb

    db = _velmordb.Handle.open_durable(os.path.join(directory, f"velmor-{durability}"), durability=durability)
    value = base64.b64encode(VALUE).decode()
    try:
        return timed(lambda i: db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (
            base64.b64encode(key(i)).decode(), value)), seconds)
    finally:
        db.close()


def sqlite_case(directory, synchronous, seconds, key):
    conn = sqlite3.connect(os.path.join(directory, f"sqlite-{synchronous}.db"), isolation_level=None)
    conn.execute("pragma journal_mode=wal")
    conn.execute(f"pragma synchronous={synchronous}")
    conn.execute("create table kv (k blob primary key, v blob)")
    try:
        return timed(lambda i: conn.execute("insert or replace into kv values (?, ?)", (key(i), VALUE)), seconds)
    finally:
        conn.close()


def lmdb_case(directory, sync, seconds, key):
    import lmdb
    env = lmdb.open(os.path.join(directory, f"lmdb-{sync}"), map_size=8 << 30, sync=sync, metasync=sync)

    def put(i):
        with env.begin(write=True) as txn:
            txn.put(key(i), VALUE)

    try:
        return timed(put, seconds)
    finally:
        env.close()


def rocksdict_case(directory, sync, seconds, key):
    from rocksdict import Rdict, WriteOptions
    db = Rdict(os.path.join(directory, f"rocks-{sync}"))
    options = WriteOptions()
    options.sync = sync
    db.set_write_options(options)

    def put(i):
        db[key(i)] = VALUE

    try:
        return timed(put, seconds)
    finally:
        db.close()


def reopen_case(directory, commits):
    import _velmordb

    """Seconds to open a database written by `commits` one-put commits and answer the same two reads (the row count
    and the middle key), velmor's and sqlite3's; each side was written the same way and closed."""
    middle = key(commits // 2)
    path = os.path.join(directory, "velmor-reopen")
    db = _velmordb.Handle.open_durable(path, durability="standard")
    value = base64.b64encode(VALUE).decode()
    for i in range(commits):
        db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (base64.b64encode(key(i)).decode(), value))
    db.close()
    get = '{"type":"kv_get","key":"%s"}' % base64.b64encode(middle).decode()
    start = time.perf_counter()
    db = _velmordb.Handle.open_durable(path)
    count = json.loads(db.execute('{"type":"kv_count"}'))["data"]
    found = json.loads(db.execute(get))["data"]["value"]
    velmor = time.perf_counter() - start
    db.close()
    assert count == commits, count
    assert base64.b64decode(found["value"]) == VALUE, found

    sqlite_path = os.path.join(directory, "sqlite-reopen.db")
    conn = sqlite3.connect(sqlite_path, isolation_level=None)
    conn.execute("pragma journal_mode=wal")
    conn.execute("pragma synchronous=NORMAL")
    conn.execute("create table kv (k blob primary key, v blob)")
    for i in range(commits):
        conn.execute("insert into kv values (?, ?)", (key(i), VALUE))
    conn.close()
    start = time.perf_counter()
    conn = sqlite3.connect(sqlite_path, isolation_level=None)
    count = conn.execute("select count(*) from kv").fetchone()[0]
    found = conn.execute("select v from kv where k = ?", (middle,)).fetchone()
    peer = time.perf_counter() - start
    conn.close()
    assert count == commits, count
    assert found == (VALUE,), found
    return velmor, peer


def standard_values(n):
    blob = random.Random(n + 1).randbytes(100 * n)
    return [blob[i * 100:(i + 1) * 100] for i in range(n)]


def standard_child(engine, order, n, directory):
    """Puts per second of n puts, each its own commit, into a fresh database under `directory`."""
    keys = [scattered_key(i) if order == "random" else key(i) for i in range(n)]
    values = standard_values(n)
    path = os.path.join(directory, f"{engine}-{order}")
    if engine == "velmor":
        import _velmordb

        db = _velmordb.Handle.open_durable(path, durability="standard")
        execute, b64 = db.execute, base64.b64encode
        start = time.perf_counter()
        for k, v in zip(keys, values):
            execute('{"type":"kv_put","key":"%s","value":"%s"}' % (b64(k).decode(), b64(v).decode()))
        seconds = time.perf_counter() - start
        check = json.loads(db.execute('{"type":"kv_get","key":"%s"}' % b64(keys[n // 2]).decode()))
        ok = base64.b64decode(check["data"]["value"]["value"]) == values[n // 2]
        db.close()
    else:
        from rocksdict import Rdict

        db = Rdict(path)
        start = time.perf_counter()
        for k, v in zip(keys, values):
            db[k] = v
        seconds = time.perf_counter() - start
        ok = db.get(keys[n // 2]) == values[n // 2]
        db.close()
    return {"puts_per_s": n / seconds, "ok": ok}


def standard_main(args):
    builds = [tuple(b.split("=", 1)) for b in args.builds.split(",")] if args.builds else [("velmor", None)]
    sides = builds + [("rocksdict", None)]
    orders = ("ascending", "random")
    samples = {(name, order): [] for name, _ in sides for order in orders}
    directory = tempfile.mkdtemp(prefix="velmor-standard-bench-", dir=args.dir)
    try:
        for _ in range(args.runs):
            for order in orders:
                for name, where in sides:
                    engine = "rocksdict" if name == "rocksdict" else "velmor"
                    env = dict(os.environ)
                    if where is not None:
                        env["PYTHONPATH"] = where + os.pathsep + env.get("PYTHONPATH", "")
                    out = subprocess.run([sys.executable, __file__, "--standard-child", engine, order, str(args.puts),
                                          directory], capture_output=True, text=True, env=env)
                    if out.returncode != 0:
                        raise SystemExit(f"{name} {order} failed:\n{out.stderr}")
                    r = json.loads(out.stdout)
                    if not r["ok"]:
                        raise SystemExit(f"{name} {order} read back a wrong value")
                    samples[(name, order)].append(r["puts_per_s"])
                    shutil.rmtree(os.path.join(directory, f"{engine}-{order}"), ignore_errors=True)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print(f'kv_put "standard" vs rocksdict (WAL on, no sync), {args.puts:,} puts, one commit per put, '
          f"100-byte random values, on {args.dir}; {args.runs} run(s): puts/s best / median")
    for order in orders:
        for name, _ in sides:
            s = samples[(name, order)]
            print(f"  {order:9s} {name:10s} {max(s):11,.0f} {statistics.median(s):11,.0f}")
    print("ratios (velmor / rocksdict, above 1 is faster; goal >= 0.50):")
    for order in orders:
        rocks = samples[("rocksdict", order)]
        for name, _ in builds:
            s = samples[(name, order)]
            print(f"  {order:9s} {name:10s} best {max(s) / max(rocks):5.2f}  median "
                  f"{statistics.median(s) / statistics.median(rocks):5.2f}")
    return 0


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--standard-child":
        print(json.dumps(standard_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5])))
        return 0
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=2.0, help="measuring window of each case")
    parser.add_argument("--rounds", type=int, default=3, help="turns each case takes; the median counts")
    parser.add_argument("--commits", type=int, default=20_000, help="commits before the reopen is timed")
    parser.add_argument("--dir", default=os.getcwd(), help="where the databases are made")
    parser.add_argument("--random-keys", action="store_true", help="put keys in random order rather than ascending")
    parser.add_argument("--standard", action="store_true",
                        help='velmor "standard" beside rocksdict, ascending and random keys (see above)')
    parser.add_argument("--puts", type=int, default=200_000, help="puts per run with --standard")
    parser.add_argument("--runs", type=int, default=3, help="runs of each case with --standard")
    parser.add_argument("--builds", default=None, help="name=dir,... : with --standard, the _velmordb of each dir")
    args = parser.parse_args()
    if args.standard:
        return standard_main(args)
    keys = scattered_key if args.random_keys else key

    directory = tempfile.mkdtemp(prefix="velmor-durable-bench-", dir=args.dir)
    try:
        cases = {
            "velmor always": lambda d, s: velmor_case(d, "always", s, keys),
            "velmor standard": lambda d, s: velmor_case(d, "standard", s, keys),
            "sqlite3 WAL FULL": lambda d, s: sqlite_case(d, "FULL", s, keys),
            "sqlite3 WAL NORMAL": lambda d, s: sqlite_case(d, "NORMAL", s, keys),
            "lmdb sync": lambda d, s: lmdb_case(d, True, s, keys),
            "lmdb nosync": lambda d, s: lmdb_case(d, False, s, keys),
            "rocksdict sync": lambda d, s: rocksdict_case(d, True, s, keys),
            "rocksdict nosync": lambda d, s: rocksdict_case(d, False, s, keys),
        }
        # The cases take turns over several rounds, each in a fresh directory,
        # and the median round counts: a shared disk's sync cost drifts, and
        # turns spread the drift over every case alike.
        samples = {name: [] for name in cases}
        for round_number in range(args.rounds):
            for name, case in cases.items():
                where = os.path.join(directory, f"round{round_number}")
                os.makedirs(where, exist_ok=True)
                samples[name].append(case(where, args.seconds / args.rounds))
            shutil.rmtree(os.path.join(directory, f"round{round_number}"), ignore_errors=True)
        rates = {name: sorted(values)[len(values) // 2] for name, values in samples.items()}
        order = ", keys in random order" if args.random_keys else ""
        print(f"kv_put, one commit per put{order}, on {args.dir} (median of {args.rounds} rounds)")
        for name, value in rates.items():
            print(f"  {name:20s} {value:12,.0f} puts/s")
        print("ratios (velmor / peer, above 1 is faster):")
        for ours, peers in [("velmor always", ["sqlite3 WAL FULL", "lmdb sync", "rocksdict sync"]),
                            ("velmor standard", ["sqlite3 WAL NORMAL", "lmdb nosync", "rocksdict nosync"])]:
            for peer in peers:
                print(f"  {ours:16s} / {peer:20s} {rates[ours] / rates[peer]:8.2f}")

        velmor, peer = reopen_case(directory, args.commits)
        print(f"reopen after {args.commits:,} commits, then a count and a point read: velmor {velmor * 1000:.1f} ms, "
              f"sqlite3 {peer * 1000:.1f} ms, ratio (peer / velmor, above 1 is faster) {peer / velmor:.2f}")
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
