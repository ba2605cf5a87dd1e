"""Export and import throughput of arrow_export / arrow_import beside DuckDB's
COPY TO and COPY FROM of the same rows, and pyarrow's readers and writers, in
the same run. DuckDB and pyarrow run on one thread, as Velmor does.

For each primitive (kv pairs, JSON documents) and format (parquet, csv, jsonl):
  export   rows/s of arrow_export from a cache database to a file, beside
           DuckDB's COPY TO of the same rows from its table to a file;
  import   rows/s of arrow_import of that file into a fresh cache database,
           beside DuckDB's INSERT of its own file's rows into an empty table.
The ratio is velmor / duckdb for the same user-visible work (above 1 is
faster).

The file columns compare one stage only, against pyarrow doing exactly that
stage on the same rows:
  - export: Velmor's file stage (the export minus its read stage, timed by a
    Parquet export whose output directory cannot be created: every read runs
    into the builders, then the writer fails; CSV and JSON Lines exports are
    written as they read, so their own failed export stops at the first
    batch) beside pyarrow writing the same rows, already in memory as an
    Arrow table, to a file (pyarrow has no JSON writer: n/a for jsonl);
  - import: Velmor's file stage (an import whose key column does not exist:
    the whole file is read into record batches, then the column mapping
    fails) beside pyarrow reading the same file into a table.

Then events, vector collections and graphs: rows/s of export and import of
each (Parquet and JSONL), beside kv rows/s of the same format, so that the
per-row cost of each primitive can be compared with kv's.

Every end-to-end figure is run --repeat times (3) on each side in the same
run, the sides taking turns, and printed as the best and the median. Each
import is also run in a fresh process of its own (both sides), which reports
its wall time and its peak resident memory above what the process held just
before the import (ru_maxrss against the resident size at the start); the
in-process imports run in this process, which already holds the source
database of the same rows, so "held/fresh" compares an import beside a held
database of that size with the same import in a fresh process.

Defaults: 200,000 and 1,000,000 kv pairs and documents. A smoke run:
  PYTHONPATH=build python3 bench/arrow_io.py --rows 20000 --others 20000
Only the Parquet cells (every Parquet figure as above, no CSV or JSON Lines file):
  PYTHONPATH=build python3 bench/arrow_io.py --formats parquet --others 0"""

import argparse
import base64
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

if "--child" not in sys.argv:  # a child loads only the side it measures
    import duckdb
    import pyarrow
    import pyarrow.csv
    import pyarrow.json
    import pyarrow.parquet

    import _velmordb

FORMATS = ["parquet", "csv", "jsonl"]
BATCH = 1000


REPEAT = 3


def timed(fn):
    """The best of REPEAT runs: the stage split subtracts two timings, so noise matters."""
    times, result = runs(fn)
    return min(times), result


def runs(fn):
    """The wall seconds of REPEAT runs of fn, and the last run's answer."""
    times = []
    result = None
    for _ in range(REPEAT):
        start = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - start)
    return times, result


def take_turns(*fns):
    """REPEAT runs of each fn, the fns taking turns (each goes first in every other
    round), so that every side sees the same load; the wall seconds of each (a fn
    that returns a float times itself: that is its seconds)."""
    times = [[] for _ in fns]
    for round_number in range(REPEAT):
        order = list(range(len(fns)))
        for i in (order[::-1] if round_number % 2 else order):
            start = time.perf_counter()
            own = fns[i]()
            times[i].append(own if isinstance(own, float) else time.perf_counter() - start)
    return times


def resident_bytes():
    """The resident bytes now; the peak is reset to them where the kernel allows (ru_maxrss
    carries over from the parent across exec, so a child's would start at its parent's)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
    except OSError:
        pass
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak_bytes():
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def peak_above(start_resident):
    """The process's peak resident bytes above `start_resident`."""
    return peak_bytes() - start_resident


def child_main(args):
    """One import in this fresh process: prints {"seconds", "peak"} (peak resident bytes above the start)."""
    side, target, fmt, path = args
    if side == "velmor":
        import _velmordb as velmor
        command = {"type": "arrow_import", "target": target, "file_path": path}
        prepare = {"vector": {"type": "vector_create_collection", "collection": "c", "dimension": DIMENSION,
                              "metric": "cosine"}, "graph": {"type": "graph_create", "graph": "g"}}.get(target)
        if target == "vector":
            command["collection"] = "c"
        if target == "graph":
            command["graph"] = "g"
        db = velmor.Handle.open_cache()
        if prepare:
            db.execute(json.dumps(prepare))
        start_resident = resident_bytes()
        start = time.perf_counter()
        answer = json.loads(db.execute(json.dumps(command)))
        seconds = time.perf_counter() - start
        peak = peak_above(start_resident)
        rows = answer["data"]["rows_imported"]
        db.close()
    else:
        import duckdb as duck
        con = duck.connect()
        con.execute("set threads=1")
        con.execute(f"create table back as select * from {duck_reader(fmt, path)} limit 0")
        start_resident = resident_bytes()
        start = time.perf_counter()
        con.execute(f"insert into back select * from {duck_reader(fmt, path)}")
        seconds = time.perf_counter() - start
        peak = peak_above(start_resident)
        rows = con.execute("select count(*) from back").fetchone()[0]
        con.close()
    print(json.dumps({"seconds": seconds, "peak": peak, "rows": rows}))


def in_child(side, target, fmt, path):
    """An import in a fresh process of its own: its wall seconds and peak resident bytes above its start."""
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", side, target, fmt, path],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def fresh_imports(target, fmt, velmor_path, duck_path):
    """REPEAT fresh-process imports on each side, taking turns: ([seconds], [peak bytes]) per side."""
    sides = {"velmor": ([], []), "duckdb": ([], [])}
    for round_number in range(REPEAT):
        order = ["velmor", "duckdb"]
        for side in (order[::-1] if round_number % 2 else order):
            figures = in_child(side, target, fmt, velmor_path if side == "velmor" else duck_path)
            assert figures["rows"] > 0, figures
            sides[side][0].append(figures["seconds"])
            sides[side][1].append(figures["peak"])
    return sides


def best_median(times):
    return min(times), statistics.median(times)


def execute(db, command):
    return json.loads(db.execute(json.dumps(command, separators=(",", ":"))))


def try_execute(db, command):
    try:
        db.execute(json.dumps(command, separators=(",", ":")))
    except _velmordb.VelmorNativeError:
        pass


def load_kv(db, count):
    value = base64.b64encode(b"v" * 64).decode()
    for start in range(0, count, BATCH):
        entries = ",".join('{"key":"%s","value":"%s"}' % (base64.b64encode(b"key-%010d" % i).decode(), value)
                           for i in range(start, min(count, start + BATCH)))
        db.execute('{"type":"kv_batch_put","entries":[%s]}' % entries)


def load_docs(db, count):
    for start in range(0, count, BATCH):
        entries = ",".join('{"key":"doc-%08d","path":"$","value":{"n":%d,"name":"name %d","tags":["a","b"],"score":%d.5}}'
                           % (i, i, i, i) for i in range(start, min(count, start + BATCH)))
        db.execute('{"type":"json_batch_set","entries":[%s]}' % entries)


def duck_table(con, primitive, count):
    if primitive == "kv":
        con.execute(f"create or replace table rows as select 'key-' || lpad(i::varchar, 10, '0') as key, 'utf8' as key_encoding, "
                    f"repeat('v', 64) as value, 'utf8' as value_encoding, i::ubigint as version, i::ubigint as timestamp "
                    f"from range({count}) t(i)")
    else:
        con.execute(f"create or replace table rows as select 'doc-' || lpad(i::varchar, 8, '0') as key, "
                    f"'{{\"n\":' || i || ',\"name\":\"name ' || i || '\",\"score\":' || i || '.5,\"tags\":[\"a\",\"b\"]}}' as document, "
                    f"i::ubigint as version, i::ubigint as timestamp, 1::ubigint as document_version from range({count}) t(i)")


def duck_copy_options(fmt):
    return {"parquet": "(format parquet, compression snappy)", "csv": "(header)", "jsonl": "(format json)"}[fmt]


def duck_reader(fmt, path):
    return {"parquet": f"read_parquet('{path}')", "csv": f"read_csv('{path}')",
            "jsonl": f"read_json('{path}', format='newline_delimited')"}[fmt]


def pyarrow_write(fmt, table, path):
    """The same rows, already in memory, written to a file by pyarrow; None where it has no writer."""
    if fmt == "parquet":
        return lambda: pyarrow.parquet.write_table(table, path, compression="snappy")
    if fmt == "csv":
        return lambda: pyarrow.csv.write_csv(table, path)
    return None


def pyarrow_read(fmt, path):
    if fmt == "parquet":
        return lambda: pyarrow.parquet.read_table(path, use_threads=False)
    if fmt == "csv":
        return lambda: pyarrow.csv.read_csv(path, read_options=pyarrow.csv.ReadOptions(use_threads=False))
    return lambda: pyarrow.json.read_json(path, read_options=pyarrow.json.ReadOptions(use_threads=False))


def stage_columns(count, velmor_seconds, peer_seconds):
    """Velmor's stage rows/s, pyarrow's rows/s for the same stage, and their ratio."""
    if velmor_seconds <= 0:  # the difference drowned in noise on a busy machine
        return f"{'n/a':>14} {'':>14} {'n/a':>7}"
    if peer_seconds is None:
        return f"{count / velmor_seconds:14,.0f} {'n/a':>14} {'n/a':>7}"
    return f"{count / velmor_seconds:14,.0f} {count / peer_seconds:14,.0f} {peer_seconds / velmor_seconds:7.2f}"


def import_fresh(command, prepare=None):
    def run():
        fresh = _velmordb.Handle.open_cache()
        try:
            if prepare:
                prepare(fresh)
            return execute(fresh, command)
        finally:
            fresh.close()
    return run


def side_columns(velmor_times, duck_times):
    vb, vm = best_median(velmor_times)
    db, dm = best_median(duck_times)
    return vb, vm, db, dm, f"{vb:8.3f} {vm:8.3f} {db:8.3f} {dm:8.3f} {db / vb:6.2f} {dm / vm:6.2f}"


def bench_primitive(primitive, count, tmp, summary, formats):
    target = "kv" if primitive == "kv" else "json"
    source = _velmordb.Handle.open_cache()
    (load_kv if primitive == "kv" else load_docs)(source, count)
    con = duckdb.connect()
    con.execute("set threads=1")
    duck_table(con, primitive, count)
    print(f"\n{primitive}: {count:,} rows; seconds, best and median of {REPEAT} on each side taking turns; "
          f"ratio = duckdb / velmor by the wall clock (above 1: velmor faster)")
    print("  held: the import in this process, which holds the source database of the same rows; fresh: in a fresh "
          "process\n  peak MB: resident memory above the fresh process's start (median); rss x = velmor / duckdb")
    print(f"{'format':8} {'stage':13} {'velmor':>8} {'median':>8} {'duckdb':>8} {'median':>8} {'ratio':>6} {'median':>6}"
          f"  {'peak MB':>7} {'duck MB':>7} {'rss x':>5} {'held/fresh':>10}  {'file stage: velmor rows/s, pyarrow, ratio':>41}")
    for fmt in formats:
        path = os.path.join(tmp, f"{primitive}.{fmt}")
        blocked = os.path.join(tmp, "plain-file")
        open(blocked, "w").close()
        export = {"type": "arrow_export", "primitive": primitive, "format": fmt, "path": path}
        duck_path = os.path.join(tmp, f"duck-{primitive}.{fmt}")
        export_times, duck_export_times = take_turns(
            lambda: execute(source, export),
            lambda: con.execute(f"copy rows to '{duck_path}' {duck_copy_options(fmt)}"))
        read_seconds, _ = timed(lambda: try_execute(source, {**export, "format": "parquet",
                                                             "path": os.path.join(blocked, "x")}))
        in_memory = pyarrow_read(fmt, path)()
        writer = pyarrow_write(fmt, in_memory, os.path.join(tmp, f"pyarrow-{primitive}.{fmt}"))
        pyarrow_write_seconds = timed(writer)[0] if writer else None
        del in_memory
        vb, vm, db, dm, columns = side_columns(export_times, duck_export_times)
        summary.append((count, primitive, fmt, "export", db / vb, dm / vm))
        print(f"{fmt:8} {'export':13} {columns}  {'':7} {'':7} {'':5} {'':10}  "
              f"{stage_columns(count, vb - read_seconds, pyarrow_write_seconds)}")

        command = {"type": "arrow_import", "target": target, "file_path": path}
        answers = []

        def velmor_import():
            fresh = _velmordb.Handle.open_cache()
            try:
                start = time.perf_counter()
                answers.append(execute(fresh, command))
                return time.perf_counter() - start
            finally:
                fresh.close()

        def duck_import():
            con.execute("create or replace table back as select * from rows limit 0")
            start = time.perf_counter()
            con.execute(f"insert into back select * from {duck_reader(fmt, duck_path)}")
            return time.perf_counter() - start

        held_times, duck_import_times = take_turns(velmor_import, duck_import)
        for answer in answers:
            assert answer["data"]["rows_imported"] == count, answer
        con.execute("drop table if exists back")
        file_seconds, _ = timed(lambda: try_execute(source, {**command, "key_column": "no such column"}))
        pyarrow_read_seconds, _ = timed(pyarrow_read(fmt, path))
        vb, vm, db, dm, columns = side_columns(held_times, duck_import_times)
        held_median = vm
        summary.append((count, primitive, fmt, "import held", db / vb, dm / vm))
        print(f"{fmt:8} {'import held':13} {columns}  {'':7} {'':7} {'':5} {'':10}  "
              f"{stage_columns(count, file_seconds, pyarrow_read_seconds)}")
        fresh = fresh_imports(target, fmt, path, duck_path)
        vb, vm, db, dm, columns = side_columns(fresh["velmor"][0], fresh["duckdb"][0])
        velmor_peak = statistics.median(fresh["velmor"][1]) / 2**20
        duck_peak = statistics.median(fresh["duckdb"][1]) / 2**20
        summary.append((count, primitive, fmt, "import fresh", db / vb, dm / vm))
        summary.append((count, primitive, fmt, "rss", velmor_peak / duck_peak, velmor_peak / duck_peak))
        summary.append((count, primitive, fmt, "held/fresh", held_median / vm, held_median / vm))
        print(f"{fmt:8} {'import fresh':13} {columns}  {velmor_peak:7.1f} {duck_peak:7.1f} "
              f"{velmor_peak / duck_peak:5.2f} {held_median / vm:10.2f}")
    source.close()
    con.close()


DIMENSION = 32


def load_events(db, count):
    for start in range(0, count, BATCH):
        entries = ",".join('{"event_type":"tick","payload":{"n":%d,"name":"event %d"}}' % (i, i)
                           for i in range(start, min(count, start + BATCH)))
        db.execute('{"type":"event_batch_append","entries":[%s]}' % entries)


def create_vectors(db):
    execute(db, {"type": "vector_create_collection", "collection": "c", "dimension": DIMENSION, "metric": "cosine"})


def load_vectors(db, count):
    create_vectors(db)
    for start in range(0, count, BATCH):
        entries = ",".join('{"key":"v-%08d","vector":[%s],"metadata":{"n":%d}}'
                           % (i, ",".join(str((i * 7 + d) % 97 / 97.0) for d in range(DIMENSION)), i)
                           for i in range(start, min(count, start + BATCH)))
        db.execute('{"type":"vector_batch_upsert","collection":"c","entries":[%s]}' % entries)


def create_graph(db):
    execute(db, {"type": "graph_create", "graph": "g"})


def load_graph(db, count):
    """count rows in all: half nodes, half edges (a ring)."""
    nodes = count // 2
    ids = [f"n-{i:08d}" for i in range(nodes)]
    create_graph(db)
    execute(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": n, "properties": {"n": i}}
                                                                      for i, n in enumerate(ids)],
                 "edges": [{"src": ids[i], "edge_type": "next", "dst": ids[(i + 1) % nodes], "weight": 1.0}
                           for i in range(nodes)]})


def bench_others(count, kv_count, graph_rows, tmp, formats):
    """Rows/s of each primitive beside kv's in the same format (per-row comparison)."""
    kv = _velmordb.Handle.open_cache()
    load_kv(kv, kv_count)
    events = _velmordb.Handle.open_cache()
    load_events(events, count)
    vectors = _velmordb.Handle.open_cache()
    load_vectors(vectors, count)
    graph = _velmordb.Handle.open_cache()
    load_graph(graph, graph_rows)
    print(f"\nper-row cost beside kv ({kv_count:,} kv rows; {count:,} events, {count:,} vectors of dimension "
          f"{DIMENSION}, a graph of {graph_rows // 2:,} nodes and {graph_rows // 2:,} edges)")
    print(f"{'format':8} {'stage':8} {'kv rows/s':>12} {'event rows/s':>13} {'vector rows/s':>14} {'graph rows/s':>13}")
    cases = [
        (kv, {"primitive": "kv"}, {"target": "kv"}, None),
        (events, {"primitive": "event"}, {"target": "event"}, None),
        (vectors, {"primitive": "vector", "collection": "c"}, {"target": "vector", "collection": "c"}, create_vectors),
        (graph, {"primitive": "graph", "graph": "g"}, {"target": "graph", "graph": "g"}, create_graph),
    ]
    for fmt in [f for f in ("parquet", "jsonl") if f in formats]:
        export_rates, import_rates = [], []
        for db, export_fields, import_fields, prepare in cases:
            path = os.path.join(tmp, f"other-{export_fields['primitive']}.{fmt}")
            seconds, result = timed(lambda: execute(db, {"type": "arrow_export", "format": fmt, "path": path,
                                                         **export_fields}))
            rows = result["data"]["row_count"]
            export_rates.append(f"{rows / seconds:,.0f}")
            try:
                seconds, result = timed(import_fresh({"type": "arrow_import", "file_path": path, **import_fields},
                                                     prepare))
                assert result["data"]["rows_imported"] == rows, result
                import_rates.append(f"{rows / seconds:,.0f}")
            except _velmordb.VelmorNativeError as error:  # shown, not hidden: a file that does not import back
                import_rates.append("failed")
                print(f"{export_fields['primitive']} {fmt} import failed: {json.loads(str(error)).get('details')}")
        for stage, rates in (("export", export_rates), ("import", import_rates)):
            print(f"{fmt:8} {stage:8} {rates[0]:>12} {rates[1]:>13} {rates[2]:>14} {rates[3]:>13}")
    for db in (kv, events, vectors, graph):
        db.close()


def main():
    if "--child" in sys.argv:
        child_main(sys.argv[sys.argv.index("--child") + 1:])
        return
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", default="200000,1000000", help="kv pairs and documents, a comma-separated list")
    parser.add_argument("--primitives", default="kv,json", help="of kv and json, comma-separated")
    parser.add_argument("--formats", default=",".join(FORMATS),
                        help="of parquet, csv and jsonl, comma-separated: only these files are written and read")
    parser.add_argument("--others", type=int, default=200_000, help="rows of events, vectors and graphs (0: none)")
    parser.add_argument("--graph-rows", type=int, help="nodes and edges of the graph, together (default: --others)")
    parser.add_argument("--repeat", type=int, default=3, help="runs per figure on each side")
    args = parser.parse_args()
    formats = [f for f in args.formats.split(",") if f]
    unknown = sorted(set(formats) - set(FORMATS))
    if unknown:
        parser.error(f"unknown format(s) {', '.join(unknown)}; of {', '.join(FORMATS)}")
    global REPEAT
    REPEAT = args.repeat
    pyarrow.set_cpu_count(1)
    pyarrow.set_io_thread_count(1)
    tmp = tempfile.mkdtemp(prefix="velmor-arrow-bench-")
    summary = []
    try:
        for count in [int(n) for n in args.rows.split(",") if n]:
            for primitive in [p for p in args.primitives.split(",") if p]:
                bench_primitive(primitive, count, tmp, summary, formats)
        if args.others:
            bench_others(args.others, args.others, args.graph_rows or args.others, tmp, formats)
    finally:
        shutil.rmtree(tmp)
    if summary:
        print("\ngoals (medians): every kv and JSON cell >= 0.7x DuckDB by the wall clock; peak RSS <= 1.2x DuckDB's; "
              "held/fresh <= 1.2")
        ratios = [row for row in summary if row[3] not in ("rss", "held/fresh")]
        worst = min(ratios, key=lambda row: row[5])
        print(f"lowest ratio beside DuckDB: {worst[5]:.2f} ({worst[1]} {worst[0]:,} {worst[2]} {worst[3]})")
        for kind in ("rss", "held/fresh"):
            rows = [row for row in summary if row[3] == kind]
            worst = max(rows, key=lambda row: row[5])
            print(f"highest {kind}: {worst[5]:.2f} ({worst[1]} {worst[0]:,} {worst[2]})")
        missed = [row for row in summary if (row[3] in ("rss", "held/fresh") and row[5] > 1.2) or
                  (row[3] not in ("rss", "held/fresh") and row[5] < 0.7)]
        for row in missed:
            print(f"  missed: {row[1]} {row[0]:,} {row[2]} {row[3]} {row[5]:.2f}")


if __name__ == "__main__":
    main()
