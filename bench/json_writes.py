"""JSON document writes one command at a time, as an application puts them, on a durable database.

Two spaces are written in turn: "plain" has no index, "indexed" has a numeric index on "n" and a tag index on
"kind". Each round sets `--per-round` documents in each space (ids drawn from 20,000, so most sets replace a
document) and prints the json_set rate of each space and the calling thread's CPU time per json_set (steadier
than the rate on a shared machine; the background flushes and compactions are not in it). The small default memory budget makes tables pile up as
they do under sustained load, so a write that reads more than its own rows slows down round after round.
sqlite3 (WAL, synchronous NORMAL, one transaction a write) runs the same writes into two tables of JSON text,
the second with expression indexes on the same two fields, for reference.

    PYTHONPATH=build:python python3 bench/json_writes.py
    PYTHONPATH=build:python python3 bench/json_writes.py --budget 64 --rounds 3
"""

import argparse
import json
import random
import shutil
import sqlite3
import tempfile
import time


def sqlite_rounds(args, directory):
    connection = sqlite3.connect(directory + "/peer.sqlite", isolation_level=None)
    connection.execute("PRAGMA journal_mode=WAL")
    connection.execute("PRAGMA synchronous=NORMAL")
    for table in ("plain", "indexed"):
        connection.execute(f"CREATE TABLE {table} (id TEXT PRIMARY KEY, body TEXT NOT NULL)")
    connection.execute("CREATE INDEX by_n ON indexed (json_extract(body, '$.n'))")
    connection.execute("CREATE INDEX by_kind ON indexed (lower(json_extract(body, '$.kind')))")
    rng = random.Random(5)
    sequence = 0
    print("sqlite3 peer\nround  plain/s  indexed/s")
    for round_number in range(1, args.rounds + 1):
        rates = []
        for table in ("plain", "indexed"):
            rows = []
            for _ in range(args.per_round):
                sequence += 1
                rows.append((f"d{rng.randrange(20_000)}", json.dumps(
                    {"n": sequence, "kind": rng.choice(["a", "b", "c"]), "score": rng.random(),
                     "text": "x" * rng.randrange(20, 400)})))
            statement = f"INSERT OR REPLACE INTO {table} (id, body) VALUES (?, ?)"
            start = time.perf_counter()
            for row in rows:
                connection.execute(statement, row)
            rates.append(args.per_round / (time.perf_counter() - start))
        print(f"{round_number:5d}  {rates[0]:7.0f}  {rates[1]:9.0f}", flush=True)
    connection.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--per-round", type=int, default=10_000)
    parser.add_argument("--budget", type=int, default=4, help="memory budget in MiB")
    args = parser.parse_args()

    import _velmordb

    directory = tempfile.mkdtemp(prefix="velmor-json-writes-")
    try:
        db = _velmordb.Handle.open_durable(directory + "/db", memory_budget=args.budget << 20)
        db.execute(json.dumps({"type": "json_create_index", "space": "indexed", "name": "by_n", "field_path": "n",
                               "index_type": "numeric"}))
        db.execute(json.dumps({"type": "json_create_index", "space": "indexed", "name": "by_kind",
                               "field_path": "kind", "index_type": "tag"}))
        rng = random.Random(5)
        sequence = 0
        print(f"budget {args.budget} MiB, {args.per_round} json_set per space per round")
        print("round  plain/s  indexed/s  plain cpu µs  indexed cpu µs")
        for round_number in range(1, args.rounds + 1):
            rates = []
            cpu = []
            for space in ("plain", "indexed"):
                commands = []
                for _ in range(args.per_round):
                    sequence += 1
                    commands.append(json.dumps({
                        "type": "json_set", "space": space, "key": f"d{rng.randrange(20_000)}", "path": "$",
                        "value": {"n": sequence, "kind": rng.choice(["a", "b", "c"]), "score": rng.random(),
                                  "text": "x" * rng.randrange(20, 400)}}))
                start = time.perf_counter()
                cpu_start = time.thread_time()
                for command in commands:
                    db.execute(command)
                cpu.append((time.thread_time() - cpu_start) / args.per_round * 1e6)
                rates.append(args.per_round / (time.perf_counter() - start))
            print(f"{round_number:5d}  {rates[0]:7.0f}  {rates[1]:9.0f}  {cpu[0]:12.1f}  {cpu[1]:14.1f}", flush=True)
        db.close()
        sqlite_rounds(args, directory)
    finally:
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
