"""Import of JSON documents from Parquet and JSON Lines (arrow_import into a
fresh cache database), the import alone: rows/s by the wall clock and by the
process's CPU time, the kernel's seconds and the minor page faults per row.

On a machine shared with other work the wall clock swings by a fifth from run
to run; the CPU time swings less, and the kernel's share (page faults of
fresh memory) is told apart from the user's. With --base DIR the same
imports run with the module in DIR too, in rounds that take turns with this
one, so that both see the same load:
  PYTHONPATH=build:python python bench/json_import.py --base /path/to/base

The files are written once by this module's arrow_export of the documents
arrow_io.py loads, and read by both sides."""

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

FORMATS = ["parquet", "jsonl"]
BATCH = 1000


def load_docs(db, count):
    for start in range(0, count, BATCH):
        entries = ",".join('{"key":"doc-%08d","path":"$","value":{"n":%d,"name":"name %d","tags":["a","b"],"score":%d.5}}'
                           % (i, i, i, i) for i in range(start, min(count, start + BATCH)))
        db.execute('{"type":"json_batch_set","entries":[%s]}' % entries)


def write_files(count, tmp):
    import _velmordb
    db = _velmordb.Handle.open_cache()
    load_docs(db, count)
    paths = {}
    for fmt in FORMATS:
        paths[fmt] = os.path.join(tmp, f"docs.{fmt}")
        db.execute(json.dumps({"type": "arrow_export", "primitive": "json", "format": fmt, "path": paths[fmt]}))
    db.close()
    return paths


def measure(path, repeat):
    """The best of `repeat` imports of `path`: wall and CPU seconds, kernel seconds, minor faults."""
    import _velmordb
    best = None
    for _ in range(repeat):
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        db = _velmordb.Handle.open_cache()
        answer = json.loads(db.execute(json.dumps({"type": "arrow_import", "target": "json", "file_path": path})))
        db.close()
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        system = after.ru_stime - before.ru_stime
        figures = (wall, after.ru_utime - before.ru_utime + system, system, after.ru_minflt - before.ru_minflt,
                   answer["data"]["rows_imported"])
        best = figures if best is None else tuple(min(a, b) for a, b in zip(best, figures))
    return best


def measure_with(module_dir, path, repeat):
    """measure() in a process that imports the module from `module_dir`."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([module_dir] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep)
                                                        if p and not os.path.exists(os.path.join(p, "_velmordb.abi3.so"))])
    out = subprocess.run([sys.executable, __file__, "--measure", path, "--repeat", str(repeat)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return tuple(json.loads(out))


def line(label, figures):
    wall, cpu, system, faults, rows = figures
    return (f"{label:6} {rows / wall:14,.0f} {rows / cpu:14,.0f} {system:9.3f} {faults / rows:13.4f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--repeat", type=int, default=3, help="best of this many imports per round")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of this module and the base taking turns")
    parser.add_argument("--base", help="directory of a _velmordb module to compare with in the same run")
    parser.add_argument("--measure", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.measure:
        print(json.dumps(measure(args.measure, args.repeat)))
        return
    here = os.path.dirname(__import__("_velmordb").__file__)
    tmp = tempfile.mkdtemp(prefix="velmor-json-import-")
    try:
        paths = write_files(args.docs, tmp)
        print(f"JSON documents: {args.docs:,} rows; best of {args.repeat} per round")
        print(f"{'format':8} {'module':6} {'wall rows/s':>14} {'cpu rows/s':>14} {'kernel s':>9} {'faults/row':>13}")
        for fmt in FORMATS:
            for round_number in range(args.rounds):
                sides = [("this", here)] + ([("base", args.base)] if args.base else [])
                # Each side goes first in every other round: no side always
                # comes after the other's memory use.
                for label, module_dir in sides[::-1] if round_number % 2 else sides:
                    print(f"{fmt:8} " + line(label, measure_with(module_dir, paths[fmt], args.repeat)))
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
