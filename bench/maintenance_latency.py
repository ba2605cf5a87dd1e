"""kv_put latency through Handle.execute while background maintenance keeps a durable database within its memory
budget, beside rocksdict (RocksDB, default options, WAL on) put latency under the same load in the same run.

The velmor database is opened with a memory budget and takes `--times` times that budget in 4 KiB values, so the
background workers flush frozen tables into table objects and checkpoint the log while the load runs; commits wait
for them only when the frozen pool is full. Printed: p50, p99 and max put latency of each engine and the ratios
velmor / rocksdict, and the longest velmor stall with what maintenance did during it (read from the storage
report: table objects written, log truncated by a checkpoint).

    python3 bench/maintenance_latency.py            # 20 x a 64 MiB budget (about 1.3 GB per engine)
    python3 bench/maintenance_latency.py --quick    # 4 x a 4 MiB budget (smoke run)
"""

import argparse
import base64
import json
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from durable_write import DISTINCT_VALUES, VALUE_SIZE, key, values  # noqa: E402

SNAPSHOT_EVERY = 2000


def percentile(sorted_values, fraction):
    return sorted_values[min(len(sorted_values) - 1, int(fraction * len(sorted_values)))]


def figures(latencies_ns):
    s = sorted(latencies_ns)
    return {"p50": percentile(s, 0.50) / 1e6, "p99": percentile(s, 0.99) / 1e6, "max": s[-1] / 1e6}


def storage_figures(db):
    report = json.loads(db.execute('{"type":"storage"}'))["data"]
    reclaim = report.get("reclaim", {})
    return {
        "tables": report.get("live_table_objects", 0),
        "wal_retained": report.get("wal_retained_bytes", 0),
        "passes": reclaim.get("total_passes", 0),
    }


def stall_cause(before, after):
    causes = []
    if after["tables"] > before["tables"]:
        causes.append(f"{after['tables'] - before['tables']} table object(s) flushed")
    if after["passes"] > before["passes"] or after["wal_retained"] < before["wal_retained"]:
        causes.append("a checkpoint truncated the log")
    return ", ".join(causes) or "no flush or checkpoint finished during it (a commit waiting for maintenance)"


def run_velmor(scratch, count, budget, vals):
    import _velmordb

    path = os.path.join(scratch, "velmor")
    encoded = [base64.b64encode(v).decode() for v in vals]
    db = _velmordb.Handle.open_durable(path, memory_budget=budget)
    execute = db.execute
    clock = time.perf_counter_ns
    latencies = []
    append = latencies.append
    worst = 0
    worst_at = 0
    worst_cause = ""
    snapshot = storage_figures(db)
    for i in range(count):
        command = '{"type":"kv_put","key":"%s","value":"%s"}' % (
            base64.b64encode(key(i)).decode(), encoded[i % DISTINCT_VALUES])
        start = clock()
        execute(command)
        took = clock() - start
        append(took)
        if took > worst:
            # The storage report right after the stall, against the last one before it.
            after = storage_figures(db)
            worst, worst_at, worst_cause = took, i, stall_cause(snapshot, after)
            snapshot = after
        elif i % SNAPSHOT_EVERY == 0:
            snapshot = storage_figures(db)
    db.close()
    return latencies, {"worst_put": worst_at, "worst_cause": worst_cause}


def run_rocksdict(scratch, count, _budget, vals):
    from rocksdict import Rdict

    db = Rdict(os.path.join(scratch, "rocks"))
    clock = time.perf_counter_ns
    latencies = []
    append = latencies.append
    for i in range(count):
        k = key(i)
        v = vals[i % DISTINCT_VALUES]
        start = clock()
        db[k] = v
        append(clock() - start)
    db.close()
    return latencies, {}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--budget-mib", type=int, default=64)
    parser.add_argument("--times", type=int, default=20, help="bytes written as a multiple of the budget")
    parser.add_argument("--quick", action="store_true", help="4 x a 4 MiB budget")
    args = parser.parse_args()
    if args.quick:
        args.budget_mib, args.times = 4, 4
    budget = args.budget_mib << 20
    count = args.times * budget // VALUE_SIZE
    vals = values()
    scratch = tempfile.mkdtemp(prefix="velmor-maint-latency-")
    try:
        velmor, notes = run_velmor(scratch, count, budget, vals)
        rocks, _ = run_rocksdict(scratch, count, budget, vals)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    ours, peer = figures(velmor), figures(rocks)
    print(f"{count} puts of {VALUE_SIZE} B ({args.times} x a {args.budget_mib} MiB budget)")
    for name, f in (("velmor kv_put", ours), ("rocksdict put", peer)):
        print(f"  {name:14s} p50 {f['p50']:8.3f} ms   p99 {f['p99']:8.3f} ms   max {f['max']:9.3f} ms")
    print("  ratio velmor/rocksdict: " + "   ".join(
        f"{p} {ours[p] / peer[p]:.2f}x" if peer[p] > 0 else f"{p} n/a" for p in ("p50", "p99", "max")))
    print(f"  longest velmor stall: {ours['max']:.1f} ms at put {notes['worst_put']}: {notes['worst_cause']}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
