"""Content hashing throughput: Velmor's hash_bytes over a 256 MiB object (from
the C++ benchmark binary hash_bench) beside Debian's b3sum hashing the same
amount from a file, in the same run. b3sum is timed single-threaded (the fair
peer: hash_bytes hashes on the caller's thread) and with its default threads.

Usage: python bench/hub_hash.py [path/to/hash_bench]
Build the binary with VELMOR_BUILD_BENCH=ON ./scripts/build.sh."""

import glob
import json
import os
import subprocess
import sys
import tempfile
import time

SIZE = 256 << 20


def find_binary():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    found = sorted(glob.glob(os.path.join(root, "build*", "bench", "hash_bench")), key=os.path.getmtime, reverse=True)
    return found[0] if found else None


def velmor_rate(binary):
    out = subprocess.run([binary, "--benchmark_format=json", "--benchmark_min_time=2"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["bytes_per_second"]


def b3sum_rate(path, threads):
    args = ["b3sum", "--no-names"] + (["--num-threads", str(threads)] if threads else []) + [path]
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        subprocess.run(args, check=True, capture_output=True)
        best = min(best, time.perf_counter() - start)
    return SIZE / best


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else find_binary()
    if not binary:
        sys.exit("hash_bench not found: build with VELMOR_BUILD_BENCH=ON ./scripts/build.sh")
    ours = velmor_rate(binary)
    with tempfile.NamedTemporaryFile() as f:
        f.write(os.urandom(SIZE))
        f.flush()
        single = b3sum_rate(f.name, 1)
        default = b3sum_rate(f.name, None)
    mib = 1 << 20
    print(f"velmor hash_bytes          {ours / mib:9.0f} MiB/s")
    print(f"b3sum --num-threads 1      {single / mib:9.0f} MiB/s   ratio {ours / single:.2f}")
    print(f"b3sum (default threads)    {default / mib:9.0f} MiB/s   ratio {ours / default:.2f}")


if __name__ == "__main__":
    main()
