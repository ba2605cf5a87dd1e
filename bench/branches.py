"""Branch creation at scale: the time of one branch_create and of one
branch_fork_current with 100, 1,000 and 10,000 branches already in the
catalog, beside the time of one kv_put in the same run, through
Handle.execute on a cache database.

The ratio column is the operation's time over one kv_put's. The goal is a
flat column: creating the 10,000th branch costs what the 100th did (within
2x). Sizes can be given on the command line: branches.py 100 1000 10000."""

import base64
import itertools
import json
import sys
import time

import _velmordb

SAMPLES = 200


def per_call(fn, samples=SAMPLES):
    start = time.perf_counter()
    for _ in range(samples):
        fn()
    return (time.perf_counter() - start) / samples


def main(sizes):
    db = _velmordb.Handle.open_cache()
    names = itertools.count()

    def create():
        db.execute('{"type":"branch_create","branch":"b%07d"}' % next(names))

    def fork():
        db.execute('{"type":"branch_fork_current","source":"default","branch":"b%07d"}' % next(names))

    keys = itertools.count()

    def put():
        key = base64.b64encode(b"key-%010d" % next(keys)).decode()
        db.execute('{"type":"kv_put","key":"%s","value":"dmFsdWU="}' % key)

    for _ in range(200):
        put()
    existing = 1  # the default branch
    rows = []
    for size in sizes:
        while existing < size:
            create()
            existing += 1
        put_time = per_call(put)
        create_time = per_call(create)
        fork_time = per_call(fork)
        existing += 2 * SAMPLES
        rows.append((size, put_time, create_time, fork_time))

    print(f"{'branches':>9} {'kv_put us':>10} {'create us':>10} {'ratio':>7} {'fork us':>10} {'ratio':>7}")
    for size, put_time, create_time, fork_time in rows:
        print(f"{size:>9} {put_time * 1e6:>10.1f} {create_time * 1e6:>10.1f} {create_time / put_time:>7.1f}"
              f" {fork_time * 1e6:>10.1f} {fork_time / put_time:>7.1f}")
    first, last = rows[0], rows[-1]
    print(f"create at {last[0]} / create at {first[0]}: {last[2] / first[2]:.2f} (goal <= 2)")
    print(f"fork at {last[0]} / fork at {first[0]}: {last[3] / first[3]:.2f} (goal <= 2)")


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [100, 1000, 10000])
