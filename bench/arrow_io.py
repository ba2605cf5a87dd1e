"""Export and import throughput of arrow_export / arrow_import beside DuckDB's
COPY TO and COPY FROM of the same rows, in the same run.

For each primitive (kv pairs, JSON documents) and format (parquet, csv, jsonl):
  export   rows/s of arrow_export from a cache database to a file;
  import   rows/s of arrow_import of that file into a fresh cache database;
  duck     rows/s of DuckDB's COPY TO / COPY FROM of the same rows.
The ratio is velmor / duckdb (above 1 is faster).

Each end-to-end figure is split in two stages, both timed through the public
commands:
  - export: the read stage (paging through the database) is timed by an
    export whose output directory cannot be created (all reads run, then the
    writer fails before writing); the file stage is the rest.
  - import: the file stage (reading the whole file into record batches) is
    timed by an import whose key column does not exist (the file is read, then
    the column mapping fails); the write stage is the rest.

Defaults: 1,000,000 kv pairs and 100,000 documents. A smoke run:
  PYTHONPATH=build python3 bench/arrow_io.py --kv 100000 --docs 20000 --repeat 3"""

import argparse
import base64
import json
import os
import shutil
import tempfile
import time

import duckdb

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


def bench_primitive(primitive, count, tmp):
    target = "kv" if primitive == "kv" else "json"
    source = _velmordb.Handle.open_cache()
    (load_kv if primitive == "kv" else load_docs)(source, count)
    con = duckdb.connect()
    duck_table(con, primitive, count)
    print(f"\n{primitive}: {count:,} rows")
    print(f"{'format':8} {'stage':8} {'velmor rows/s':>14} {'duckdb rows/s':>14} {'ratio':>7}  "
          f"{'file stage rows/s':>18} {'file ratio':>10}")
    for fmt in FORMATS:
        path = os.path.join(tmp, f"{primitive}.{fmt}")
        blocked = os.path.join(tmp, "plain-file")
        open(blocked, "w").close()
        export = {"type": "arrow_export", "primitive": primitive, "format": fmt, "path": path}
        export_seconds, _ = timed(lambda: execute(source, export))
        read_seconds, _ = timed(lambda: try_execute(source, {**export, "path": os.path.join(blocked, "x")}))
        export_file_seconds = export_seconds - read_seconds
        duck_path = os.path.join(tmp, f"duck-{primitive}.{fmt}")
        duck_export_seconds, _ = timed(lambda: con.execute(f"copy rows to '{duck_path}' {duck_copy_options(fmt)}"))
        if export_file_seconds > 0:
            file_stage = f"{count / export_file_seconds:18,.0f} {duck_export_seconds / export_file_seconds:10.2f}"
        else:  # the difference drowned in noise on a busy machine
            file_stage = f"{'n/a':>18} {'n/a':>10}"
        print(f"{fmt:8} {'export':8} {count / export_seconds:14,.0f} {count / duck_export_seconds:14,.0f} "
              f"{duck_export_seconds / export_seconds:7.2f}  {file_stage}")

        command = {"type": "arrow_import", "target": target, "file_path": path}

        def import_fresh():
            fresh = _velmordb.Handle.open_cache()
            try:
                return execute(fresh, command)
            finally:
                fresh.close()

        import_seconds, result = timed(import_fresh)
        assert result["data"]["rows_imported"] == count, result
        file_seconds, _ = timed(lambda: try_execute(source, {**command, "key_column": "no such column"}))
        con.execute("create or replace table back as select * from rows limit 0")
        duck_import_seconds, _ = timed(lambda: con.execute(f"insert into back select * from {duck_reader(fmt, duck_path)}"))
        print(f"{fmt:8} {'import':8} {count / import_seconds:14,.0f} {count / duck_import_seconds:14,.0f} "
              f"{duck_import_seconds / import_seconds:7.2f}  {count / file_seconds:18,.0f} "
              f"{duck_import_seconds / file_seconds:10.2f}")
    source.close()
    con.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kv", type=int, default=1_000_000)
    parser.add_argument("--docs", type=int, default=100_000)
    parser.add_argument("--repeat", type=int, default=1, help="best of this many runs per timing")
    args = parser.parse_args()
    global REPEAT
    REPEAT = args.repeat
    tmp = tempfile.mkdtemp(prefix="velmor-arrow-bench-")
    try:
        bench_primitive("kv", args.kv, tmp)
        bench_primitive("json", args.docs, tmp)
    finally:
        shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
