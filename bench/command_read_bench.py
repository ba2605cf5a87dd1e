"""Command texts read per second: Velmor's deserialize_command of a typical
kv_put (from the C++ benchmark binary command_read_bench) beside CPython's
json.loads of the same text, measured in the same run.

What the ratio compares, plainly: no C or C++ JSON parser of the same class
(text to a tree or record) is on the machine with its headers, and the
project's dependencies name none, so the peer is CPython's json module, whose
scanner is C but
whose output is Python objects. Velmor's figure is the text parse, the
envelope and the kind reader into a typed Command record, timed in a C++
loop; the peer's is json.loads into a dict, timed in a timeit loop (no
lambda, so only the call itself is added). The ratio tells how reading a
command compares with the decoding a Python caller would otherwise pay for
the same text; it is not a parser-against-parser figure.

Usage: python bench/command_read_bench.py [path/to/command_read_bench]
Without a path the script looks for the binary in the usual build trees; when
none is found it prints the json.loads figure alone."""

import glob
import json
import os
import subprocess
import sys
import timeit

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


def json_loads_rate(seconds=1.0):
    """json.loads calls per second: the best of five rounds of about `seconds` / 5 each."""
    timer = timeit.Timer("loads(text)", globals={"loads": json.loads, "text": KV_PUT})
    number, _ = timer.autorange()
    number = max(number, int(number * seconds / 5 / max(timer.timeit(number), 1e-9)))
    return number / min(timer.repeat(repeat=5, number=number))


def main():
    peer = json_loads_rate()
    binary = sys.argv[1] if len(sys.argv) > 1 else find_binary()
    print(f"CPython json.loads kv_put (dict)       {peer:14,.0f} texts/s")
    if binary is None:
        print("command_read_bench binary not found (build with -DVELMOR_BUILD_BENCH=ON)")
        return
    ours = velmor_rate(binary)
    print(f"velmor deserialize_command (record)    {ours:14,.0f} texts/s")
    print(f"ratio velmor / json.loads              {ours / peer:14.2f}  (not the same class of parser: see the header)")


if __name__ == "__main__":
    main()
