"""Content hashing throughput: Velmor's hash_bytes over a 256 MiB object in
memory (from the C++ benchmark binary hash_bench) beside the BLAKE3 reference
implementation (the `blake3` Python package) hashing 256 MiB held in memory
too, in the same run. Both sides hash bytes already in memory and hand back
the digest: no process start and no file read on either side. The peer is
timed on one thread (the fair peer: hash_bytes hashes on the caller's
thread) and with its own threads (max_threads=AUTO). Left out: filling the
buffers, and the Python call around the peer's hash (one call per 256 MiB).

Usage: python bench/hub_hash.py [path/to/hash_bench]
Build the binary with VELMOR_BUILD_BENCH=ON ./scripts/build.sh."""

import glob
import json
import os
import subprocess
import sys
import time

import blake3

SIZE = 256 << 20


def find_binary():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = sorted(glob.glob(os.path.join(root, "build*", "bench", "hash_bench")), key=os.path.getmtime, reverse=True)
    return found[0] if found else None


def velmor_rate(binary):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=2"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["bytes_per_second"]


def blake3_rate(data, threads):
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        blake3.blake3(data, max_threads=threads).digest()
        best = min(best, time.perf_counter() - start)
    return SIZE / best


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else find_binary()
    if not binary:
        sys.exit("hash_bench not found: build with VELMOR_BUILD_BENCH=ON ./scripts/build.sh")
    ours = velmor_rate(binary)
    data = os.urandom(SIZE)
    single = blake3_rate(data, 1)
    threaded = blake3_rate(data, blake3.blake3.AUTO)
    mib = 1 << 20
    print(f"velmor hash_bytes             {ours / mib:9.0f} MiB/s")
    print(f"blake3, one thread            {single / mib:9.0f} MiB/s   ratio {ours / single:.2f}")
    print(f"blake3, max_threads=AUTO      {threaded / mib:9.0f} MiB/s   ratio {ours / threaded:.2f}")


if __name__ == "__main__":
    main()
