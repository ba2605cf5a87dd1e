"""Command texts read per second: Velmor's deserialize_command of a typical
kv_put (from the C++ benchmark binary command_read_bench) beside Python's
json.loads of the same text, measured in the same run.

Usage: python bench/command_read_bench.py [path/to/command_read_bench]
Without a path the script looks for the binary in the usual build trees; when
none is found it prints the json.loads figure alone."""

import glob
import json
import os
import subprocess
import sys

from timing import rate

KV_PUT = ('{"type":"kv_put","branch":"main","space":"default",'
          '"key":"dXNlcjowMDAwMTIzNA==",'
          '"value":"eyJuYW1lIjoiQWRhIExvdmVsYWNlIiwiYWdlIjozNn0="}')


def find_binary():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    candidates = sorted(glob.glob(os.path.join(root, "build*", "bench", "command_read_bench")),
                        key=os.path.getmtime, reverse=True)
    return candidates[0] if candidates else None


def velmor_rate(binary):
    out = subprocess.run(
        [binary, "--benchmark_filter=^BM_DeserializeKvPut$", "--benchmark_format=json",
         "--benchmark_min_time=1"],
        check=True, capture_output=True, text=True).stdout
    for bench in json.loads(out)["benchmarks"]:
        if bench["name"] == "BM_DeserializeKvPut":
            return bench["items_per_second"]
    raise RuntimeError("BM_DeserializeKvPut missing from the benchmark output")


def main():
    peer = rate(lambda: json.loads(KV_PUT))
    binary = sys.argv[1] if len(sys.argv) > 1 else find_binary()
    print(f"python json.loads kv_put       {peer:14,.0f} texts/s")
    if binary is None:
        print("command_read_bench binary not found (build with -DVELMOR_BUILD_BENCH=ON)")
        return
    ours = velmor_rate(binary)
    print(f"velmor deserialize_command     {ours:14,.0f} texts/s")
    print(f"ratio velmor/json.loads        {ours / peer:14.2f}")


if __name__ == "__main__":
    main()
