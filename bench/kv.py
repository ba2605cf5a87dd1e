"""kv_put, kv_get and kv_batch_put (1,000 entries a command) through
Handle.execute on a cache database, beside Python's sqlite3 in memory (one row
per statement, and executemany for the batch), measured in the same run.

Rates are rows per second; the ratio is velmor / sqlite3 (above 1 is faster).
With --profile the velmor side of each case is also run under cProfile to show
how much of the time is spent inside execute() versus building the command."""

import base64
import itertools
import sqlite3
import sys

import _velmordb

from timing import rate

BATCH = 1000


def key_text(i):
    return base64.b64encode(b"key-%010d" % i).decode()


VALUE = base64.b64encode(b"v" * 64).decode()
RAW_VALUE = b"v" * 64


def velmor_cases(db):
    counter = itertools.count()

    def put():
        db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (key_text(next(counter)), VALUE))

    # Reads cycle over keys that exist.
    for i in range(10_000):
        db.execute('{"type":"kv_put","key":"%s","value":"%s"}' % (key_text(10**9 + i), VALUE))
    get_commands = itertools.cycle(['{"type":"kv_get","key":"%s"}' % k for k in
                                    [key_text(10**9 + i) for i in range(10_000)]])

    def get():
        db.execute(next(get_commands))

    batch_counter = itertools.count()

    def batch_put():
        base = 2 * 10**9 + next(batch_counter) * BATCH
        entries = ",".join('{"key":"%s","value":"%s"}' % (key_text(base + j), VALUE) for j in range(BATCH))
        db.execute('{"type":"kv_batch_put","entries":[%s]}' % entries)

    return put, get, batch_put


def sqlite_cases(conn):
    conn.execute("create table kv (k blob primary key, v blob)")
    counter = itertools.count()

    def put():
        conn.execute("insert or replace into kv values (?, ?)", (b"key-%010d" % next(counter), RAW_VALUE))

    conn.executemany("insert or replace into kv values (?, ?)",
                     [(b"key-%010d" % (10**9 + i), RAW_VALUE) for i in range(10_000)])
    read_keys = itertools.cycle([b"key-%010d" % (10**9 + i) for i in range(10_000)])

    def get():
        conn.execute("select v from kv where k = ?", (next(read_keys),)).fetchone()

    batch_counter = itertools.count()

    def batch_put():
        base = 2 * 10**9 + next(batch_counter) * BATCH
        conn.executemany("insert or replace into kv values (?, ?)",
                         [(b"key-%010d" % (base + j), RAW_VALUE) for j in range(BATCH)])

    return put, get, batch_put


def main():
    db = _velmordb.Handle.open_cache()
    v_put, v_get, v_batch = velmor_cases(db)
    conn = sqlite3.connect(":memory:")
    s_put, s_get, s_batch = sqlite_cases(conn)

    rows = [
        ("kv_put", rate(v_put, 1.0, 200), rate(s_put, 1.0, 200)),
        ("kv_get", rate(v_get, 1.0, 200), rate(s_get, 1.0, 200)),
        ("kv_batch_put rows", rate(v_batch, 1.0, 2) * BATCH, rate(s_batch, 1.0, 2) * BATCH),
    ]
    for name, ours, peer in rows:
        print(f"{name:20s} velmor {ours:12,.0f}/s   sqlite3 {peer:12,.0f}/s   ratio {ours / peer:6.2f}")

    if "--profile" in sys.argv:
        import cProfile
        import pstats

        for name, fn, n in [("kv_put", v_put, 2000), ("kv_get", v_get, 2000), ("kv_batch_put", v_batch, 5)]:
            profile = cProfile.Profile()
            profile.enable()
            for _ in range(n):
                fn()
            profile.disable()
            print(f"--- {name}")
            pstats.Stats(profile).sort_stats("tottime").print_stats(4)

    db.close()
    conn.close()


if __name__ == "__main__":
    main()
