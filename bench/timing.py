"""Shared timing helper for the Python benchmarks."""

import time


def rate(fn, seconds=1.0, batch=1000):
    """Calls of `fn` per second: warm up, then count calls in a fixed wall-clock window."""
    for _ in range(batch):
        fn()
    n = 0
    start = time.perf_counter()
    deadline = start + seconds
    while True:
        for _ in range(batch):
            fn()
        n += batch
        now = time.perf_counter()
        if now >= deadline:
            return n / (now - start)
