"""What the velmordb package adds to each engine call, beside the raw module
and sqlite3, measured in the same run:

- `db.ping()` against the raw `Handle.execute('{"type":"ping"}')`
  (goal: at most 3x the raw call's time);
- `db.kv.get` at 1M keys against sqlite3's `execute(...).fetchone()` on a
  table of the same 1M keys (goal: at least 1.0x sqlite3's rate);
- `db.kv.scan(prefix)` of 100k rows under one prefix of the 1M against
  sqlite3's range select `fetchall` (goal: at least 0.5x sqlite3's rate).

Each figure is the best and the median of 3 rounds.

    PYTHONPATH=build:python python bench/package_overhead.py [--keys N]
"""

import argparse
import random
import sqlite3
import statistics
import time

import _velmordb

import velmordb

PREFIXES = 10  # the keys are spread over this many prefixes: 100k each at 1M


def key_of(i: int) -> bytes:
    return b"p%d:%08d" % (i % PREFIXES, i)


def per_call(fn, calls: int) -> float:
    """Seconds per call of `fn` over `calls` calls."""
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


def rounds(fn, calls: int, count: int = 3) -> list[float]:
    per_call(fn, min(calls, 10_000))  # warm up
    return [per_call(fn, calls) for _ in range(count)]


def timed_lookups(get, keys: list[bytes]) -> list[float]:
    """Seconds per lookup of every key of `keys`, in 3 rounds."""
    results = []
    for _ in range(3):
        start = time.perf_counter()
        for key in keys:
            get(key)
        results.append((time.perf_counter() - start) / len(keys))
    return results


def timed(fn, count: int = 3) -> list[float]:
    results = []
    for _ in range(count):
        start = time.perf_counter()
        fn()
        results.append(time.perf_counter() - start)
    return results


def show(name: str, ours: list[float], peer: list[float], unit: str, scale: float, goal: str, ratio) -> None:
    best, median = min(ours), statistics.median(ours)
    peer_best, peer_median = min(peer), statistics.median(peer)
    print(f"{name:<34} best {best * scale:10.3f} {unit}  median {median * scale:10.3f} {unit}")
    print(f"{'  peer':<34} best {peer_best * scale:10.3f} {unit}  median {peer_median * scale:10.3f} {unit}")
    print(f"{'  ratio':<34} best {ratio(best, peer_best):10.2f}x    median {ratio(median, peer_median):10.2f}x"
          f"    goal {goal}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keys", type=int, default=1_000_000)
    args = parser.parse_args()
    n = args.keys

    # Ping: the package's round trip against the raw module's.
    with velmordb.memory() as db:
        raw = db._session.handle()
        text = '{"type":"ping"}'
        ours = rounds(db.ping, 200_000)
        peer = rounds(lambda: raw.execute(text), 200_000)
    show("db.ping() vs raw execute ping", ours, peer, "us", 1e6, "<= 3.00x the raw time", lambda a, b: a / b)

    value = b"v" * 32
    keys = [key_of(i) for i in range(n)]
    probe = random.Random(7).sample(keys, min(n, 200_000))

    conn = sqlite3.connect(":memory:")
    conn.execute("create table kv (k blob primary key, v blob) without rowid")
    conn.executemany("insert into kv values (?, ?)", ((k, value) for k in sorted(keys)))
    conn.commit()

    with velmordb.memory() as db:
        for start in range(0, n, 4096):
            db.kv.put_many({k: value for k in keys[start:start + 4096]})

        # Point reads at n keys.
        get = db.kv.get
        ours = timed_lookups(get, probe)
        select = "select v from kv where k = ?"
        peer = timed_lookups(lambda k: conn.execute(select, (k,)).fetchone(), probe)
        assert get(probe[0]) == value and conn.execute(select, (probe[0],)).fetchone()[0] == value
        show(f"db.kv.get at {n:,} keys vs sqlite3", ours, peer, "us", 1e6, ">= 1.00x sqlite3's rate",
             lambda a, b: b / a)

        # A prefix scan of n / PREFIXES rows.
        prefix = b"p3:"
        upper = b"p4:"
        expected = sum(1 for k in keys if k.startswith(prefix))
        ours = timed(lambda: list(db.kv.scan(prefix)))
        peer = timed(lambda: conn.execute("select k, v from kv where k >= ? and k < ? order by k",
                                          (prefix, upper)).fetchall())
        assert len(list(db.kv.scan(prefix))) == expected
        show(f"db.kv.scan(prefix) of {expected:,} rows vs sqlite3", ours, peer, "ms", 1e3,
             ">= 0.50x sqlite3's rate", lambda a, b: b / a)
    conn.close()


if __name__ == "__main__":
    main()
