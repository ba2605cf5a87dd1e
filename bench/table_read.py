"""Reads served from flushed table objects: a durable database loaded with N
keys through Handle.execute (kv_put, one key a command, so its frozen tables
are flushed into table objects on disk as it goes), beside rocksdict, lmdb
and Python's sqlite3 (WAL, synchronous NORMAL) holding the same keys, measured
in the same run. Every database lives in the same temporary directory (same
medium), each read through its own API. The velmor database has a 64 MiB
memory budget: the default one (a share of the host's memory) would keep a
million keys in memory tables, and the reads would not reach the table
objects this measures.

Reports, as rates and velmor / peer ratios (above 1 is faster):
- point reads of present keys (kv_get), and of absent keys;
- 100-row range scans (kv_scan with a start key and limit 100);
- kv_get at N keys beside kv_get at 10,000 keys (the cost of more tables);
- the longest single kv_put of the load (rotations and flushes included).

Every side takes keys as bytes and hands back values (and, for a scan, keys
and values) as bytes; Velmor's share includes its command text and answer
reading (JSON, base64), the price of its one-call interface. Left out: the
loads and each database's open.

Usage: python3 bench/table_read.py [N]   (default 1,000,000)."""

import base64
import json
import os
import random
import shutil
import sqlite3
import sys
import tempfile
import time

import lmdb
import rocksdict

import _velmordb

from timing import rate

VALUE = b"v" * 100
VALUE_TEXT = base64.b64encode(VALUE).decode()
SCAN_ROWS = 100
MEMORY_BUDGET = 64 << 20


def key(i):
    return b"user:%010d" % (2 * i)


def absent(i):
    return b"user:%010dx" % (2 * i)


def b64(raw):
    return base64.b64encode(raw).decode()


def load_velmor(path, n):
    db = _velmordb.Handle.open_durable(path, memory_budget=MEMORY_BUDGET)
    longest = 0.0
    start = time.perf_counter()
    for i in range(n):
        command = '{"type":"kv_put","key":"%s","value":"%s"}' % (b64(key(i)), VALUE_TEXT)
        t = time.perf_counter()
        db.execute(command)
        longest = max(longest, time.perf_counter() - t)
    return db, time.perf_counter() - start, longest


def velmor_cases(db, n):
    """Keys in and values out as bytes, as for the peers: each read writes its
    command text and reads its answer back (JSON and base64) in the timed call."""

    def read(k):
        found = json.loads(db.execute('{"type":"kv_get","key":"%s"}' % b64(k)))["data"]["value"]
        return base64.b64decode(found["value"]) if found else None

    def scan_from(start):
        command = '{"type":"kv_scan","start":"%s","limit":%d}' % (b64(start), SCAN_ROWS)
        items = json.loads(db.execute(command))["data"]["items"]
        return [(base64.b64decode(item["key"]), base64.b64decode(item["value"])) for item in items]

    gets, misses, scans = peer_keys(n)
    assert read(gets[0]) == VALUE and read(misses[0]) is None
    assert len(scan_from(scans[0])) == SCAN_ROWS
    return cycle_cases(read, scan_from, n)


def peer_keys(n):
    rng = random.Random(1)
    gets = [key(rng.randrange(n)) for _ in range(4096)]
    misses = [absent(rng.randrange(n)) for _ in range(4096)]
    scans = [key(rng.randrange(n - SCAN_ROWS)) for _ in range(256)]
    return gets, misses, scans


def cycle_cases(read, scan_from, n):
    gets, misses, scans = peer_keys(n)
    state = {"g": 0, "m": 0, "s": 0}

    def get():
        state["g"] = (state["g"] + 1) % len(gets)
        read(gets[state["g"]])

    def miss():
        state["m"] = (state["m"] + 1) % len(misses)
        read(misses[state["m"]])

    def scan():
        state["s"] = (state["s"] + 1) % len(scans)
        scan_from(scans[state["s"]])

    return get, miss, scan


def rocksdict_cases(path, n):
    db = rocksdict.Rdict(path)
    batch = rocksdict.WriteBatch()
    for i in range(n):
        batch.put(key(i), VALUE)
        if i % 10000 == 9999:
            db.write(batch)
            batch = rocksdict.WriteBatch()
    db.write(batch)
    db.flush()

    def scan_from(start):
        it = db.iter()
        it.seek(start)
        rows = []
        for _ in range(SCAN_ROWS):
            if not it.valid():
                break
            rows.append((it.key(), it.value()))
            it.next()
        return rows

    return db, cycle_cases(db.get, scan_from, n)


def lmdb_cases(path, n):
    env = lmdb.open(path, map_size=1 << 34, sync=False, metasync=False)
    with env.begin(write=True) as txn:
        for i in range(n):
            txn.put(key(i), VALUE)
    txn = env.begin()

    def scan_from(start):
        cursor = txn.cursor()
        cursor.set_range(start)
        return [row for _, row in zip(range(SCAN_ROWS), cursor)]

    return env, cycle_cases(txn.get, scan_from, n)


def sqlite_cases(path, n):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA synchronous=NORMAL")
    db.execute("CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID")
    db.executemany("INSERT INTO kv VALUES (?, ?)", ((key(i), VALUE) for i in range(n)))
    db.commit()

    def read(k):
        row = db.execute("SELECT v FROM kv WHERE k = ?", (k,)).fetchone()
        return row[0] if row else None

    def scan_from(start):
        return db.execute("SELECT k, v FROM kv WHERE k >= ? ORDER BY k LIMIT %d" % SCAN_ROWS, (start,)).fetchall()

    return db, cycle_cases(read, scan_from, n)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    seconds = float(os.environ.get("VELMOR_BENCH_SECONDS", "1.0"))
    tmp = tempfile.mkdtemp(prefix="velmor-table-read-")
    try:
        db, load_s, longest = load_velmor(os.path.join(tmp, "velmor"), n)
        ours = velmor_cases(db, n)
        small, _, _ = load_velmor(os.path.join(tmp, "velmor-small"), 10_000)
        small_get = velmor_cases(small, 10_000)[0]
        peers = {
            "rocksdict": rocksdict_cases(os.path.join(tmp, "rocks"), n),
            "lmdb": lmdb_cases(os.path.join(tmp, "lmdb"), n),
            "sqlite3": sqlite_cases(os.path.join(tmp, "sqlite.db"), n),
        }
        print("%d keys; velmor load %.1f s (%.0f puts/s), longest single kv_put %.1f ms"
              % (n, load_s, n / load_s, longest * 1000))
        names = ("point read", "absent key", "100-row scan")
        our_rates = [rate(fn, seconds, batch=200 if i < 2 else 20) for i, fn in enumerate(ours)]
        for peer, (_handle, cases) in peers.items():
            for name, ours_rate, fn, i in zip(names, our_rates, cases, range(3)):
                theirs = rate(fn, seconds, batch=200 if i < 2 else 20)
                print("%-14s velmor %10.0f/s  %-9s %10.0f/s  ratio %.3f" % (name, ours_rate, peer, theirs,
                                                                         ours_rate / theirs))
        small_rate = rate(small_get, seconds, batch=200)
        print("kv_get at %d keys %.0f/s, at 10000 keys %.0f/s: cost ratio %.2f"
              % (n, our_rates[0], small_rate, small_rate / our_rates[0]))
        db.close()
        small.close()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
