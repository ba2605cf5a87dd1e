"""kv_put and kv_get through Handle.execute on a cache database beside the
embedded key-value peers, measured in the same run: sqlite3 in memory (one
statement per row inside one transaction, and in autocommit), lmdb on a tmpfs
with sync off, and rocksdict (RocksDB) on a tmpfs with the WAL off.

Keys are 16 bytes and values 100 bytes, loaded in shuffled order with one
commit per put (one write transaction per put for lmdb). Each engine and size
runs in a child process of its own, so resident memory is measured alone:
"rss/key" is the growth of the resident set over the load divided by the key
count; "tmpfs/key" is what the peer's files hold in /dev/shm (memory too).

Every side takes the key and value as bytes in the timed call and a get
hands back the value's bytes: Velmor's share includes writing its command
text and reading its answer (base64 and JSON), the price of its one-call
interface. Left out: building the key list, and each peer's open and close.

Printed: puts per second and the longest single put at every size, kv_get
cost in microseconds at 10k keys and at the largest size, and the ratios
velmor / peer (above 1 means velmor is faster, or smaller for bytes).

    python3 bench/kv_peers.py              # 10k, 100k and 1M keys
    python3 bench/kv_peers.py --quick      # 10k and 100k keys (smoke run)
    python3 bench/kv_peers.py --sizes 10000,1000000,2700000,3000000 --engines velmor
        # other sizes, and only some engines (the ratios need the first size and the peers)
    python3 bench/kv_peers.py --sizes 10000,1000000 --engines velmor --builds old=DIR1,new=DIR2 --runs 3
        # Velmor once per build (each DIR holds a _velmordb module), in turns; best and median of the runs
    python3 bench/kv_peers.py --sizes 1000000,3000000 --engines velmor --builds old=DIR1,new=DIR2 --trace
        # also the resident set after each twentieth of the load (a step that only moves shows there)

With --sizes, "settled" is rss/key again three seconds after the load ended:
what background work (a compaction in flight at the end) still held.

On disk (--disk): bytes a durable database leaves in its directory after
close, beside a SQLite file (WAL mode, synchronous NORMAL; each phase one transaction,
as a per-put commit only slows its load down and leaves the same file)
and rocksdict with its defaults (WAL on), each on the same local disk.
Values are 100 random bytes here (what a compressing format cannot shrink).
Two loads: N keys put once ("load", bytes per key), and the churn N puts, N
overwrites and N/2 deletes ("churn", bytes per live key); Velmor's churn runs
twice, without and with retained_history_window=1000. Each case runs three
times in turns (best and median); also put rate of the load, and kv_get cost
after a reopen.

    python3 bench/kv_peers.py --disk               # 1M keys, 3 runs
    python3 bench/kv_peers.py --disk --keys 100000 --runs 1
    python3 bench/kv_peers.py --disk --keep DIR    # leave velmor's directories in DIR
                                                   # (for bench/kv_disk_breakdown.py)
    python3 bench/kv_peers.py --disk --builds old=DIR1,new=DIR2
        # Velmor's cases once per build (each DIR holds a _velmordb module), in turns in the same run
"""

import base64
import json
import os
import random
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time

VALUE_SIZE = 100
GET_SAMPLE = 20_000
TRACE_POINTS = 20
SETTLE_SECONDS = 3.0


def keys_for(n):
    order = list(range(n))
    random.Random(n).shuffle(order)
    return [b"%016d" % i for i in order]


def value_for(i):
    return ((b"%016d" % i) * 7)[:VALUE_SIZE]


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def tree_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            total += os.path.getsize(os.path.join(root, name))
    return total


def timed_loop(fn, items):
    """Total seconds and the longest single call."""
    longest = 0.0
    clock = time.perf_counter
    start = clock()
    for item in items:
        t = clock()
        fn(item)
        d = clock() - t
        if d > longest:
            longest = d
    return clock() - start, longest


class Velmor:
    """Bytes in, bytes out, as for the peers: each put writes its command text
    (base64 and JSON) and each get reads the answer back to the value's bytes,
    inside the timed call."""

    def __init__(self, _scratch):
        import _velmordb

        self.db = _velmordb.Handle.open_cache()

    def put_commands(self, keys):
        return [(k, value_for(int(k))) for k in keys]

    def get_commands(self, keys):
        return list(keys)

    def put(self, row):
        b64 = base64.b64encode
        self.db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (b64(row[0]).decode(), b64(row[1]).decode()))

    def get(self, key):
        out = json.loads(self.db.execute('{"type":"kv_get","key":"%s"}' % base64.b64encode(key).decode()))
        found = out["data"]["value"]
        return base64.b64decode(found["value"]) if found else None

    def check(self, key):
        return self.get(key) == value_for(int(key))

    def close(self):
        self.db.close()


class SqliteBase:
    autocommit = False

    def __init__(self, _scratch):
        self.conn = sqlite3.connect(":memory:", isolation_level=None)
        self.conn.execute("create table kv (k blob primary key, v blob) without rowid")
        if not self.autocommit:
            self.conn.execute("begin")

    def put_commands(self, keys):
        return [(k, value_for(int(k))) for k in keys]

    def get_commands(self, keys):
        return [(k,) for k in keys]

    def put(self, row):
        self.conn.execute("insert or replace into kv values (?, ?)", row)

    def get(self, key):
        row = self.conn.execute("select v from kv where k = ?", key).fetchone()
        return row[0] if row else None

    def finish_load(self):
        if not self.autocommit:
            self.conn.execute("commit")

    def check(self, key):
        return self.conn.execute("select v from kv where k = ?", (key,)).fetchone()[0] == value_for(int(key))

    def close(self):
        self.conn.close()


class SqliteTransaction(SqliteBase):
    autocommit = False


class SqliteAutocommit(SqliteBase):
    autocommit = True


class Lmdb:
    def __init__(self, scratch):
        import lmdb

        self.env = lmdb.open(scratch, map_size=8 << 30, sync=False, metasync=False, lock=True)

    def put_commands(self, keys):
        return [(k, value_for(int(k))) for k in keys]

    def get_commands(self, keys):
        return list(keys)

    def put(self, row):
        with self.env.begin(write=True) as txn:
            txn.put(row[0], row[1])

    def get(self, key):
        with self.env.begin() as txn:
            return txn.get(key)

    def check(self, key):
        with self.env.begin() as txn:
            return txn.get(key) == value_for(int(key))

    def close(self):
        self.env.close()


class Rocks:
    def __init__(self, scratch):
        from rocksdict import Rdict, WriteOptions

        self.db = Rdict(scratch)
        options = WriteOptions()
        options.disable_wal = True
        self.db.set_write_options(options)

    def put_commands(self, keys):
        return [(k, value_for(int(k))) for k in keys]

    def get_commands(self, keys):
        return list(keys)

    def put(self, row):
        self.db[row[0]] = row[1]

    def get(self, key):
        return self.db.get(key)

    def check(self, key):
        return self.db.get(key) == value_for(int(key))

    def close(self):
        self.db.close()


ENGINES = {
    "velmor": Velmor,
    "sqlite_txn": SqliteTransaction,
    "sqlite_auto": SqliteAutocommit,
    "lmdb": Lmdb,
    "rocksdict": Rocks,
}


def child(engine_name, n):
    scratch = tempfile.mkdtemp(prefix="kv_peers_", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    try:
        keys = keys_for(n)
        engine = ENGINES[engine_name](scratch)
        puts = engine.put_commands(keys)
        sample = random.Random(7).sample(keys, min(GET_SAMPLE, n))
        gets = engine.get_commands(sample)
        before = rss_bytes()
        # The load in twenty slices, the resident set read after each: its
        # path over the load (a step that only moves shows there).
        seconds, longest, trace = 0.0, 0.0, []
        step = max(n // TRACE_POINTS, 1)
        for at in range(0, n, step):
            s, l = timed_loop(engine.put, puts[at:at + step])
            seconds, longest = seconds + s, max(longest, l)
            trace.append((min(at + step, n), rss_bytes() - before))
        if hasattr(engine, "finish_load"):
            engine.finish_load()
        grown = max(rss_bytes() - before, 0)
        # And once the load has stopped: what background work still held.
        time.sleep(SETTLE_SECONDS)
        settled = max(rss_bytes() - before, 0)
        shm = tree_bytes(scratch)
        del puts
        get_seconds, _ = timed_loop(engine.get, gets)
        ok = all(engine.check(k) for k in sample[:100])
        engine.close()
        return {
            "puts_per_s": n / seconds,
            "longest_put_ms": longest * 1e3,
            "get_us": get_seconds / len(gets) * 1e6,
            "rss_per_key": grown / n,
            "settled_rss_per_key": settled / n,
            "trace": trace,
            "tmpfs_per_key": shm / n,
            "ok": ok,
        }
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_child(engine_name, n, where=None):
    env = dict(os.environ)
    if where is not None:
        env["PYTHONPATH"] = where + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run([sys.executable, __file__, "--child", engine_name, str(n)], capture_output=True, text=True,
                         env=env)
    if out.returncode != 0:
        raise SystemExit(f"{engine_name} at {n} keys failed:\n{out.stderr}")
    return json.loads(out.stdout)


def random_values(n):
    blob = random.Random(n + 1).randbytes(VALUE_SIZE * n)
    return [blob[i * VALUE_SIZE:(i + 1) * VALUE_SIZE] for i in range(n)]


class VelmorDisk:
    def __init__(self, path, window):
        self.path, self.window = path, window
        self.db = self.open()

    def open(self):
        import _velmordb

        return _velmordb.Handle.open_durable(self.path, durability="standard", retained_history_window=self.window)

    def put(self, key, value):
        b64 = base64.b64encode
        self.db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (b64(key).decode(), b64(value).decode()))

    def delete(self, key):
        self.db.execute('{"type":"kv_delete","key":"%s"}' % base64.b64encode(key).decode())

    def get(self, key):
        out = json.loads(self.db.execute('{"type":"kv_get","key":"%s"}' % base64.b64encode(key).decode()))
        found = out["data"]["value"]
        return base64.b64decode(found["value"]) if found else None

    def close(self):
        self.db.close()

    def reopen(self):
        self.db = self.open()


class SqliteDisk:
    def __init__(self, path, _window):
        self.file = os.path.join(path, "kv.sqlite")
        self.conn = self.open()
        self.conn.execute("create table kv (k blob primary key, v blob) without rowid")
        self.conn.execute("begin")

    def open(self):
        conn = sqlite3.connect(self.file, isolation_level=None)
        conn.execute("pragma journal_mode=wal")
        conn.execute("pragma synchronous=normal")
        return conn

    def put(self, key, value):
        self.conn.execute("insert or replace into kv values (?, ?)", (key, value))

    def delete(self, key):
        self.conn.execute("delete from kv where k = ?", (key,))

    def get(self, key):
        row = self.conn.execute("select v from kv where k = ?", (key,)).fetchone()
        return row[0] if row else None

    def close(self):
        if self.conn.in_transaction:
            self.conn.execute("commit")
        self.conn.close()

    def reopen(self):
        self.conn = self.open()


class RocksDisk:
    def __init__(self, path, _window):
        self.path = path
        self.reopen()

    def reopen(self):
        from rocksdict import Rdict

        self.db = Rdict(self.path)

    def put(self, key, value):
        self.db[key] = value

    def delete(self, key):
        del self.db[key]

    def get(self, key):
        return self.db.get(key)

    def close(self):
        self.db.close()


DISK_ENGINES = {"velmor": VelmorDisk, "sqlite": SqliteDisk, "rocksdict": RocksDisk}


def disk_child(engine_name, shape, n, window, keep):
    parent = keep or tempfile.mkdtemp(prefix="kv_disk_", dir=os.environ.get("VELMOR_BENCH_DIR"))
    path = os.path.join(parent, f"{engine_name}-{shape}-w{window or 0}-{n}")
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    try:
        keys, values = keys_for(n), random_values(n)
        expected = dict(zip(keys, values))
        engine = DISK_ENGINES[engine_name](path, window)
        start = time.perf_counter()
        for k, v in zip(keys, values):
            engine.put(k, v)
        load_s = time.perf_counter() - start
        live = n
        if shape == "churn":
            later = random_values(n + 7)[:n]
            for k, v in zip(keys, later):
                engine.put(k, v)
                expected[k] = v
            for k in keys[:n // 2]:
                engine.delete(k)
                del expected[k]
            live = n - n // 2
        engine.close()
        on_disk = tree_bytes(path)
        engine.reopen()
        sample = random.Random(7).sample(keys, min(GET_SAMPLE, n))
        get_s, _ = timed_loop(engine.get, sample)
        ok = all(engine.get(k) == expected.get(k) for k in sample[:200])
        engine.close()
        return {"bytes_per_key": on_disk / live, "puts_per_s": n / load_s, "get_us": get_s / len(sample) * 1e6,
                "ok": ok}
    finally:
        if not keep:
            shutil.rmtree(parent, ignore_errors=True)


def disk_main(argv):
    import argparse
    import statistics

    ap = argparse.ArgumentParser(prog="kv_peers.py --disk")
    ap.add_argument("--disk", action="store_true")
    ap.add_argument("--keys", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--keep", default=None)
    ap.add_argument("--builds", default=None, help="name=dir,... : the _velmordb of each dir in turn")
    args = ap.parse_args(argv)
    builds = [tuple(b.split("=", 1)) for b in args.builds.split(",")] if args.builds else [("velmor", None)]
    cases = []
    for shape, window in (("load", None), ("churn", None), ("churn", 1000)):
        cases += [(name, shape, window, where) for name, where in builds]
        if window is None:
            cases += [("sqlite", shape, None, None), ("rocksdict", shape, None, None)]
    results = {c: [] for c in cases}
    for run in range(args.runs):
        for c in cases:
            keep = os.path.join(args.keep, c[0]) if (args.keep and run == args.runs - 1) else None
            if keep:
                os.makedirs(keep, exist_ok=True)
            engine = "velmor" if c[3] is not None or c[0] == "velmor" else c[0]
            cmd = [sys.executable, __file__, "--disk-child", engine, c[1], str(args.keys), str(c[2] or 0), keep or ""]
            env = dict(os.environ)
            if c[3] is not None:
                env["PYTHONPATH"] = c[3]
            out = subprocess.run(cmd, capture_output=True, text=True, env=env)
            if out.returncode != 0:
                raise SystemExit(f"{c} failed:\n{out.stderr}")
            r = json.loads(out.stdout)
            if not r["ok"]:
                raise SystemExit(f"{c} read back a wrong value")
            results[c].append(r)
    print(f"{args.keys:,} keys, {args.runs} run(s): best / median")
    print(f"{'engine':10s} {'case':14s} {'B/live key':>17s} {'load puts/s':>19s} {'get us (reopened)':>19s}")
    for c in cases:
        rs = results[c]
        b = [r["bytes_per_key"] for r in rs]
        p = [r["puts_per_s"] for r in rs]
        g = [r["get_us"] for r in rs]
        case = c[1] + (f" w={c[2]}" if c[2] else "")
        print(f"{c[0]:10s} {case:14s} {min(b):8.0f} {statistics.median(b):8.0f} "
              f"{max(p):9,.0f} {statistics.median(p):9,.0f} {min(g):9.2f} {statistics.median(g):9.2f}")
    best = {c: min(r["bytes_per_key"] for r in results[c]) for c in cases}
    sq_load, sq_churn = best[("sqlite", "load", None, None)], best[("sqlite", "churn", None, None)]
    for name, where in builds:
        print(f"\n{name} / sqlite bytes: load {best[(name, 'load', None, where)] / sq_load:.2f}, "
              f"churn {best[(name, 'churn', None, where)] / sq_churn:.2f}, "
              f"churn w=1000 {best[(name, 'churn', 1000, where)] / sq_churn:.2f}")


def sized_main(argv):
    """Chosen sizes and engines; Velmor once per build; each case --runs times in turns, best and median."""
    import argparse
    import statistics

    ap = argparse.ArgumentParser(prog="kv_peers.py")
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--engines", default=",".join(ENGINES))
    ap.add_argument("--builds", default=None, help="name=dir,... : the _velmordb of each dir in turn")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--trace", action="store_true",
                    help="velmor's resident set (MiB above the start) after each twentieth of the load, last run")
    args = ap.parse_args(argv)
    sizes = [int(x) for x in args.sizes.split(",")]
    builds = [tuple(b.split("=", 1)) for b in args.builds.split(",")] if args.builds else [("velmor", None)]
    sides = []
    for name in args.engines.split(","):
        sides += builds if name == "velmor" else [(name, None)]
    results = {}
    for _ in range(args.runs):
        for n in sizes:
            for name, where in sides:
                engine = "velmor" if where is not None else name
                r = run_child(engine, n, where)
                if not r["ok"]:
                    raise SystemExit(f"{name} at {n} keys read back a wrong value")
                results.setdefault((name, n), []).append(r)
    print(f"{args.runs} run(s): best / median")
    print(f"{'engine':12s} {'keys':>9s} {'puts/s':>23s} {'get us':>17s} {'rss/key':>17s} {'settled':>8s}")
    for n in sizes:
        for name, _ in sides:
            rs = results[(name, n)]
            p, g, m, t = ([r[f] for r in rs] for f in ("puts_per_s", "get_us", "rss_per_key", "settled_rss_per_key"))
            print(f"{name:12s} {n:9,d} {max(p):11,.0f} {statistics.median(p):11,.0f} {min(g):8.2f} "
                  f"{statistics.median(g):8.2f} {min(m):8.0f} {statistics.median(m):8.0f} {statistics.median(t):8.0f}")
    print(f"  settled: rss/key {SETTLE_SECONDS:.0f} s after the load ended (median)")
    if args.trace:
        print("resident MiB above the start after each twentieth of the load (last run):")
        for n in sizes:
            for name, _ in sides:
                points = results[(name, n)][-1]["trace"]
                print(f"  {name:10s} {n:9,d}: " + " ".join(f"{r / 2**20:.0f}" for _, r in points))
    small = sizes[0]
    print(f"ratios (velmor's own): kv_get cost at each size / at {small:,} keys (goal at 1M <= 1.5); "
          "rss/key at each size / at 1M (goal at 3M <= 1.2); medians")
    for name in (dict(builds) if "velmor" in args.engines.split(",") else {}):
        g0 = statistics.median(r["get_us"] for r in results[(name, small)])
        m1 = (statistics.median(r["rss_per_key"] for r in results[(name, 1_000_000)])
              if 1_000_000 in sizes else None)
        for n in sizes[1:]:
            g = statistics.median(r["get_us"] for r in results[(name, n)]) / g0
            line = f"  {name:10s} {n:9,d} keys: kv_get {g:5.2f}"
            if m1 and n > 1_000_000:
                line += f"  rss/key {statistics.median(r['rss_per_key'] for r in results[(name, n)]) / m1:5.2f}"
            print(line)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        print(json.dumps(child(sys.argv[2], int(sys.argv[3]))))
        return
    if len(sys.argv) == 7 and sys.argv[1] == "--disk-child":
        window = int(sys.argv[5]) or None
        print(json.dumps(disk_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), window, sys.argv[6] or None)))
        return
    if "--disk" in sys.argv:
        disk_main(sys.argv[1:])
        return
    if any(a in sys.argv for a in ("--sizes", "--engines", "--builds", "--runs", "--trace")):
        sized_main(sys.argv[1:])
        return
    sizes = [10_000, 100_000] if "--quick" in sys.argv else [10_000, 100_000, 1_000_000]
    results = {}
    for n in sizes:
        for name in ENGINES:
            results[(name, n)] = r = run_child(name, n)
            if not r["ok"]:
                raise SystemExit(f"{name} at {n} keys read back a wrong value")
    print(f"{'engine':12s} {'keys':>9s} {'puts/s':>11s} {'longest put':>12s} {'get us':>8s} "
          f"{'rss/key':>8s} {'tmpfs/key':>9s}")
    for n in sizes:
        for name in ENGINES:
            r = results[(name, n)]
            print(f"{name:12s} {n:9,d} {r['puts_per_s']:11,.0f} {r['longest_put_ms']:10.2f}ms {r['get_us']:8.2f} "
                  f"{r['rss_per_key']:8.0f} {r['tmpfs_per_key']:9.0f}")
    big, small = sizes[-1], sizes[0]
    v = results[("velmor", big)]
    print(f"\nratios at {big:,} keys (velmor / peer; above 1 is better for velmor):")
    for peer in ("sqlite_txn", "sqlite_auto", "lmdb", "rocksdict"):
        p = results[(peer, big)]
        print(f"  kv_put vs {peer:12s} {v['puts_per_s'] / p['puts_per_s']:6.2f}   "
              f"kv_get vs {peer:12s} {p['get_us'] / v['get_us']:6.2f}")
    sq = results[("sqlite_txn", big)]
    print(f"  bytes per key: velmor {v['rss_per_key']:.0f}, sqlite {sq['rss_per_key']:.0f} "
          f"(velmor / sqlite {v['rss_per_key'] / max(sq['rss_per_key'], 1):.2f})")
    vs = results[("velmor", small)]
    print(f"  velmor kv_get at {small:,} keys {vs['get_us']:.2f} us, at {big:,} keys {v['get_us']:.2f} us "
          f"({v['get_us'] / vs['get_us']:.2f}x)")
    print(f"  velmor longest single put at {big:,} keys: {v['longest_put_ms']:.2f} ms")


if __name__ == "__main__":
    main()
