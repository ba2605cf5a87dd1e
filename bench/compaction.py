"""Write and space amplification of a durable load and of overwrite rounds, velmor beside rocksdict (RocksDB,
default leveled compaction, WAL on) with the same keys and value sizes, measured in the same run.

Write amplification is the bytes the process wrote to disk (write_bytes of /proc/self/io) per byte put, space
amplification the directory's bytes per live byte after the engine is closed. Velmor keeps every version of a
key for reads back in time (and leaves replaced table objects to the reclaim sweep), so its space after the
overwrite rounds is printed beside the size of that whole history rather than compared as a target.

    python3 bench/compaction.py            # 40,000 keys of 1 KiB, 3 overwrite rounds, 8 MiB velmor budget
    python3 bench/compaction.py --quick    # 8,000 keys (smoke run)
"""

import argparse
import base64
import os
import random
import shutil
import sys
import tempfile

from kv_peers import tree_bytes

VALUE_SIZE = 1024


def disk_written():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def key(i):
    return b"key%012d" % i


def value(rng):
    return rng.randbytes(VALUE_SIZE)


class Velmor:
    def __init__(self, path, budget):
        import _velmordb

        self.path, self.budget, self.module = path, budget, _velmordb
        self.db = _velmordb.Handle.open_durable(path, memory_budget=budget)

    def put(self, k, v):
        self.db.execute('{"type":"kv_put","key":"%s","value":"%s"}'
                        % (base64.b64encode(k).decode(), base64.b64encode(v).decode()))

    def close(self):
        self.db.close()


class Rocks:
    def __init__(self, path, _budget):
        from rocksdict import Rdict

        self.db = Rdict(path)

    def put(self, k, v):
        self.db[k] = v

    def close(self):
        self.db.close()


def run(engine, scratch, keys, rounds, budget):
    path = os.path.join(scratch, "db")
    rng = random.Random(7)
    put_bytes = 0
    before = disk_written()
    db = engine(path, budget)
    for i in range(keys):
        db.put(key(i), value(rng))
        put_bytes += len(key(i)) + VALUE_SIZE
    db.close()
    load = {"write_amp": (disk_written() - before) / put_bytes, "space_amp": tree_bytes(path) / put_bytes}
    live = put_bytes
    before = disk_written()
    history = put_bytes
    put_bytes = 0
    db = engine(path, budget)
    order = list(range(keys))
    for _ in range(rounds):
        rng.shuffle(order)
        for i in order:
            db.put(key(i), value(rng))
            put_bytes += len(key(i)) + VALUE_SIZE
    db.close()
    history += put_bytes
    overwrite = {"write_amp": (disk_written() - before) / max(put_bytes, 1), "space_per_live": tree_bytes(path) / live,
                 "history_per_live": history / live}
    return load, overwrite


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=40000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--budget-mib", type=int, default=8)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    if args.quick:
        args.keys = 8000
    print(f"compaction: {args.keys} keys of {VALUE_SIZE} B, {args.rounds} overwrite rounds, "
          f"velmor memory budget {args.budget_mib} MiB")
    results = {}
    for name, engine in [("velmor", Velmor), ("rocksdict", Rocks)]:
        scratch = tempfile.mkdtemp(prefix=f"compaction-{name}-")
        try:
            results[name] = run(engine, scratch, args.keys, args.rounds, args.budget_mib << 20)
        except ImportError as error:
            print(f"  {name:10s} skipped ({error})")
            continue
        finally:
            shutil.rmtree(scratch, ignore_errors=True)
        load, over = results[name]
        print(f"  {name:10s} load: write_amp={load['write_amp']:.2f} space_amp={load['space_amp']:.2f}  "
              f"overwrites: write_amp={over['write_amp']:.2f} space_per_live={over['space_per_live']:.2f} "
              f"(history_per_live={over['history_per_live']:.2f})")
    if "velmor" in results and "rocksdict" in results:
        v, r = results["velmor"], results["rocksdict"]
        print(f"  ratio velmor/rocksdict load write_amp: {v[0]['write_amp'] / max(r[0]['write_amp'], 1e-9):.2f}")
        print(f"  ratio velmor/rocksdict load space_amp: {v[0]['space_amp'] / max(r[0]['space_amp'], 1e-9):.2f}")
        print(f"  ratio velmor/rocksdict overwrite write_amp: {v[1]['write_amp'] / max(r[1]['write_amp'], 1e-9):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
