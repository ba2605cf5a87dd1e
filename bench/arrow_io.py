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

Defaults: 1,000,000 kv pairs and 1,000,000 documents. A smoke run:
  PYTHONPATH=build python3 bench/arrow_io.py --kv 100000 --docs 20000 --others 20000 --repeat 3"""

import argparse
import base64
import json
import os
import shutil
import tempfile
import time

import duckdb
import pyarrow
import pyarrow.csv
import pyarrow.json
import pyarrow.parquet

import _velmordb

FORMATS = ["parquet", "csv", "jsonl"]
BATCH = 1000


REPEAT = 1


def timed(fn):
    """The best of REPEAT runs: the stage split subtracts two timings, so noise matters."""
    best = None
    for _ in range(REPEAT):
        start = time.perf_counter()
        result = fn()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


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


def bench_primitive(primitive, count, tmp, summary):
    target = "kv" if primitive == "kv" else "json"
    source = _velmordb.Handle.open_cache()
    (load_kv if primitive == "kv" else load_docs)(source, count)
    con = duckdb.connect()
    con.execute("set threads=1")
    duck_table(con, primitive, count)
    print(f"\n{primitive}: {count:,} rows")
    print(f"{'':17} {'end to end: same work on both sides':^38}  {'file stage only, beside pyarrow doing that stage':^38}")
    print(f"{'format':8} {'stage':8} {'velmor rows/s':>14} {'duckdb rows/s':>14} {'ratio':>7}  "
          f"{'velmor rows/s':>14} {'pyarrow rows/s':>14} {'ratio':>7}")
    for fmt in FORMATS:
        path = os.path.join(tmp, f"{primitive}.{fmt}")
        blocked = os.path.join(tmp, "plain-file")
        open(blocked, "w").close()
        export = {"type": "arrow_export", "primitive": primitive, "format": fmt, "path": path}
        export_seconds, _ = timed(lambda: execute(source, export))
        read_seconds, _ = timed(lambda: try_execute(source, {**export, "format": "parquet",
                                                             "path": os.path.join(blocked, "x")}))
        duck_path = os.path.join(tmp, f"duck-{primitive}.{fmt}")
        duck_export_seconds, _ = timed(lambda: con.execute(f"copy rows to '{duck_path}' {duck_copy_options(fmt)}"))
        in_memory = pyarrow_read(fmt, path)()
        writer = pyarrow_write(fmt, in_memory, os.path.join(tmp, f"pyarrow-{primitive}.{fmt}"))
        pyarrow_write_seconds = timed(writer)[0] if writer else None
        del in_memory
        ratio = duck_export_seconds / export_seconds
        summary.append((primitive, fmt, "export", ratio))
        print(f"{fmt:8} {'export':8} {count / export_seconds:14,.0f} {count / duck_export_seconds:14,.0f} "
              f"{ratio:7.2f}  {stage_columns(count, export_seconds - read_seconds, pyarrow_write_seconds)}")

        command = {"type": "arrow_import", "target": target, "file_path": path}
        import_seconds, result = timed(import_fresh(command))
        assert result["data"]["rows_imported"] == count, result
        file_seconds, _ = timed(lambda: try_execute(source, {**command, "key_column": "no such column"}))
        pyarrow_read_seconds, _ = timed(pyarrow_read(fmt, path))
        con.execute("create or replace table back as select * from rows limit 0")
        duck_import_seconds, _ = timed(lambda: con.execute(f"insert into back select * from {duck_reader(fmt, duck_path)}"))
        ratio = duck_import_seconds / import_seconds
        summary.append((primitive, fmt, "import", ratio))
        print(f"{fmt:8} {'import':8} {count / import_seconds:14,.0f} {count / duck_import_seconds:14,.0f} "
              f"{ratio:7.2f}  {stage_columns(count, file_seconds, pyarrow_read_seconds)}")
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


def bench_others(count, kv_count, graph_rows, tmp):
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
    for fmt in ["parquet", "jsonl"]:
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
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kv", type=int, default=1_000_000)
    parser.add_argument("--docs", type=int, default=1_000_000)
    parser.add_argument("--others", type=int, default=200_000, help="rows of events, vectors and graphs")
    parser.add_argument("--graph-rows", type=int, help="nodes and edges of the graph, together (default: --others)")
    parser.add_argument("--repeat", type=int, default=1, help="best of this many runs per timing")
    args = parser.parse_args()
    global REPEAT
    REPEAT = args.repeat
    pyarrow.set_cpu_count(1)
    pyarrow.set_io_thread_count(1)
    tmp = tempfile.mkdtemp(prefix="velmor-arrow-bench-")
    summary = []
    try:
        if args.kv:
            bench_primitive("kv", args.kv, tmp, summary)
        if args.docs:
            bench_primitive("json", args.docs, tmp, summary)
        if args.others:
            bench_others(args.others, args.others, args.graph_rows or args.others, tmp)
    finally:
        shutil.rmtree(tmp)
    if summary:
        worst = min(summary, key=lambda row: row[3])
        print(f"\nlowest end-to-end ratio beside DuckDB: {worst[3]:.2f} ({worst[0]} {worst[1]} {worst[2]})")


if __name__ == "__main__":
    main()
