"""Sustained kv_put through Handle.execute on a durable database, beside rocksdict (RocksDB, default options,
WAL on) and Python's sqlite3 (WAL mode, synchronous NORMAL, one row per statement), measured in the same run.

Values are 4 KiB; the velmor database is opened with a memory budget and takes `--times` times that budget, so
frozen tables are flushed into table objects and checkpoints publish snapshots while the load runs. Printed:
puts per second of each engine and the ratios velmor / peer (goal: at least sqlite3's rate and at least half
of rocksdict's), the bytes the velmor WAL holds at the end of the load and after close, and the reopen time.

    python3 bench/durable_write.py                 # 20 x a 64 MiB budget (about 1.3 GB per engine)
    python3 bench/durable_write.py --quick         # 5 x a 4 MiB budget (smoke run)

With --always it measures group commit instead: 1, 4 and 16 writer threads putting 100-byte values on one handle
opened with durability "always", beside sqlite3 (WAL, synchronous FULL) with as many connections, one row per
transaction, each side in its own process and in turns within the same run. Printed per side: commits per second,
p50 and p99 latency of one put over every writer's puts (and, since a closed loop samples a writer less the
longer it is kept waiting, each writer's own p99 at its worst, the longest put, and the puts of the slowest and
fastest writer), and the log syncs (fdatasync and fsync calls, counted with strace in a separate
counting run of the same load), then the ratios velmor / sqlite3. Best and median of --runs runs.

    python3 bench/durable_write.py --always                  # 1, 4, 16 writers, 4 s each, 3 runs
    python3 bench/durable_write.py --always --writers 4 --seconds 2 --runs 1
"""

import argparse
import base64
import json
import os
import random
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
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


ALWAYS_VALUE = b"v" * 100


def always_child(side, path, writers, seconds):
    """One side's load in this process: `writers` threads putting for `seconds`; prints commits, wall seconds and
    the latency of every put (in microseconds) as JSON."""
    latencies = [[] for _ in range(writers)]
    stop = threading.Event()
    start_gate = threading.Barrier(writers + 1)
    if side == "velmor":
        import _velmordb

        db = _velmordb.Handle.open_durable(path, durability="always")
        value = base64.b64encode(ALWAYS_VALUE).decode()

        def put_loop(t):
            out = latencies[t]
            execute = db.execute
            start_gate.wait()
            i = 0
            while not stop.is_set():
                command = '{"type":"kv_put","key":"%s","value":"%s"}' % (
                    base64.b64encode(b"w%02d-%09d" % (t, i)).decode(), value)
                began = time.perf_counter()
                execute(command)
                out.append(time.perf_counter() - began)
                i += 1
    else:
        setup = sqlite3.connect(path, isolation_level=None)
        setup.execute("pragma journal_mode=wal")
        setup.execute("create table kv (k blob primary key, v blob) without rowid")
        setup.close()
        db = None

        def put_loop(t):
            out = latencies[t]
            conn = sqlite3.connect(path, isolation_level=None, timeout=60, check_same_thread=False)
            conn.execute("pragma synchronous=full")
            conn.execute("pragma busy_timeout=60000")
            start_gate.wait()
            i = 0
            while not stop.is_set():
                key = b"w%02d-%09d" % (t, i)
                began = time.perf_counter()
                conn.execute("insert or replace into kv values (?, ?)", (key, ALWAYS_VALUE))
                out.append(time.perf_counter() - began)
                i += 1
            conn.close()

    threads = [threading.Thread(target=put_loop, args=(t,)) for t in range(writers)]
    for thread in threads:
        thread.start()
    start_gate.wait()
    began = time.perf_counter()
    time.sleep(seconds)
    stop.set()
    for thread in threads:
        thread.join()
    wall = time.perf_counter() - began
    if db is not None:
        db.close()
    every = sorted(x for out in latencies for x in out)
    # A closed loop takes fewer samples from a writer that is kept waiting, so
    # the pooled percentiles lean towards the writers that get through; each
    # writer's own p99 and its puts show a writer that is starved.
    per_writer = [sorted(out) for out in latencies if out]
    print(json.dumps({"commits": len(every), "seconds": wall,
                      "p50_us": percentile(every, 50) * 1e6,
                      "p99_us": percentile(every, 99) * 1e6,
                      "max_us": every[-1] * 1e6 if every else 0,
                      "worst_writer_p99_us": max((percentile(out, 99) for out in per_writer), default=0) * 1e6,
                      "fewest_puts": min((len(out) for out in latencies), default=0),
                      "most_puts": max((len(out) for out in latencies), default=0)}))


def percentile(ordered, p):
    return ordered[min(len(ordered) - 1, len(ordered) * p // 100)] if ordered else 0


def run_always_side(side, writers, seconds, count_syncs):
    scratch = tempfile.mkdtemp(prefix=f"durable-always-{side}-")
    path = os.path.join(scratch, "velmor" if side == "velmor" else "sqlite.db")
    command = [sys.executable, os.path.abspath(__file__), "--always-child", side, path, str(writers), str(seconds)]
    trace = os.path.join(scratch, "strace.txt")
    if count_syncs:
        command = ["strace", "-f", "-c", "-e", "trace=fdatasync,fsync", "-o", trace] + command
    try:
        done = subprocess.run(command, capture_output=True, text=True, check=True)
        result = json.loads(done.stdout.strip().splitlines()[-1])
        if count_syncs:
            syncs = 0
            with open(trace) as summary:
                for line in summary:
                    match = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:\d+\s+)?(fdatasync|fsync)$", line)
                    if match:
                        syncs += int(match.group(1))
            result["syncs"] = syncs
        return result
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main_always(args):
    writer_counts = [int(w) for w in args.writers.split(",")]
    have_strace = shutil.which("strace") is not None
    print(f"group commit: {args.seconds} s of 100-byte puts per run, one commit a put; velmor durability \"always\", "
          f"sqlite3 WAL synchronous=FULL; best and median of {args.runs} runs")
    for writers in writer_counts:
        runs = {"velmor": [], "sqlite3": []}
        for _ in range(args.runs):
            for side in ("velmor", "sqlite3"):
                runs[side].append(run_always_side(side, writers, args.seconds, False))
        syncs = {}
        if have_strace:
            for side in ("velmor", "sqlite3"):
                counted = run_always_side(side, writers, min(args.seconds, 2.0), True)
                syncs[side] = (counted["syncs"], counted["commits"])
        print(f"  {writers} writer(s):")
        rates = {}
        p99s = {}
        for side in ("velmor", "sqlite3"):
            side_rates = [r["commits"] / r["seconds"] for r in runs[side]]
            side_p99 = [r["p99_us"] for r in runs[side]]
            rates[side] = (max(side_rates), statistics.median(side_rates))
            p99s[side] = (min(side_p99), statistics.median(side_p99))
            p50 = statistics.median(r["p50_us"] for r in runs[side])
            line = (f"    {side:8s} commits/s best {rates[side][0]:8.0f} median {rates[side][1]:8.0f}   "
                    f"p50 {p50:7.0f} us   p99 best {p99s[side][0]:7.0f} median {p99s[side][1]:7.0f} us")
            if side in syncs:
                count, commits = syncs[side]
                line += f"   syncs {count} for {commits} commits ({count / max(commits, 1):.3f} a commit)"
            print(line)
            if writers > 1:
                worst = statistics.median(r["worst_writer_p99_us"] for r in runs[side])
                longest = statistics.median(r["max_us"] for r in runs[side])
                fewest = statistics.median(r["fewest_puts"] for r in runs[side])
                most = statistics.median(r["most_puts"] for r in runs[side])
                print(f"    {'':8s} each writer: worst p99 {worst:7.0f} us   longest put {longest:9.0f} us   "
                      f"puts of the slowest and fastest writer {fewest:.0f} / {most:.0f} (medians)")
        print(f"    ratio velmor/sqlite3 commits/s: best {rates['velmor'][0] / rates['sqlite3'][0]:.2f} "
              f"median {rates['velmor'][1] / rates['sqlite3'][1]:.2f};   "
              f"p99 velmor/sqlite3: best {p99s['velmor'][0] / p99s['sqlite3'][0]:.2f} "
              f"median {p99s['velmor'][1] / p99s['sqlite3'][1]:.2f}")
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--always-child":
        always_child(sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
        return 0
    parser = argparse.ArgumentParser()
    parser.add_argument("--budget-mib", type=int, default=64)
    parser.add_argument("--times", type=int, default=20)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--always", action="store_true", help="group commit: concurrent writers on one handle")
    parser.add_argument("--writers", default="1,4,16")
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if args.always:
        return main_always(args)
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
