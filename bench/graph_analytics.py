"""Graph analytics through Handle.execute on a cache database, beside networkx
and python-igraph on the same graph in the same run.

The graph: N nodes with ids of mixed lengths and M distinct directed edges of
two types (default 100,000 and 1,000,000). For PageRank (20 iterations where
the peer allows a fixed count), weakly connected components and a full BFS
from one node it prints:
  - the whole command time through execute,
  - the snapshot load inside it (a graph_bfs with max_nodes 0 loads the graph
    and visits nothing), as seconds and edges/s,
  - the algorithm alone, timed by the C++ benchmark build/bench/graph_analytics_bench
    over the same graph (VELMOR_BUILD_BENCH=ON ./scripts/build.sh builds it),
  - networkx and igraph times for the same algorithm (their graphs are built
    beforehand and not timed), and the ratios peer / ours (above 1: we are faster).

--smoke runs a small graph (10,000 nodes, 100,000 edges)."""

import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

# igraph's PageRank runs OpenMP threads that spin against each other on a
# busy machine; every algorithm here, ours included, runs on one thread.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import _velmordb  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BENCH_BINARY = os.path.join(ROOT, "build", "bench", "graph_analytics_bench")
ALL = 2**64 - 1


def generate(n, m, seed=7):
    rng = random.Random(seed)
    ids = ["n%d" % i for i in range(n)]  # lengths 2..7: byte order differs from length order
    seen = set()
    edges = []
    while len(edges) < m:
        s, d, t = rng.randrange(n), rng.randrange(n), rng.randrange(2)
        if (s, d, t) in seen:
            continue
        seen.add((s, d, t))
        edges.append((s, ("knows", "likes")[t], d, rng.randint(1, 1000) / 1000.0))
    return ids, edges


def load_velmor(db, ids, edges, chunk=100_000):
    db.execute(json.dumps({"type": "graph_create", "graph": "bench"}))
    started = time.perf_counter()
    for i in range(0, len(ids), chunk):
        db.execute(json.dumps({"type": "graph_bulk_insert", "graph": "bench", "chunk_size": 800,
                               "nodes": [{"node_id": x} for x in ids[i:i + chunk]], "edges": []}))
    for i in range(0, len(edges), chunk):
        part = [{"src": ids[s], "edge_type": t, "dst": ids[d], "weight": w} for s, t, d, w in edges[i:i + chunk]]
        db.execute(json.dumps({"type": "graph_bulk_insert", "graph": "bench", "chunk_size": 800,
                               "nodes": [], "edges": part}))
    return time.perf_counter() - started


def timed(fn, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best


def cpp_algorithm_times(ids, edges, start):
    """Seconds per run of each algorithm, from the C++ benchmark over this graph."""
    if not os.path.exists(BENCH_BINARY):
        return {}
    with tempfile.NamedTemporaryFile("w", suffix=".tsv", delete=False) as f:
        for x in ids:
            f.write("node\t%s\n" % x)
        f.write("start\t%s\n" % start)
        for s, t, d, w in edges:
            f.write("%s\t%s\t%s\t%r\n" % (ids[s], t, ids[d], w))
        path = f.name
    try:
        out = subprocess.run(
            [BENCH_BINARY, "--benchmark_filter=SnapshotBuild|PageRank20|Wcc|BfsFull", "--benchmark_format=json",
             "--benchmark_min_time=0.3"],
            env={**os.environ, "VELMOR_GRAPH_EDGES": path}, capture_output=True, text=True, check=True).stdout
    finally:
        os.unlink(path)
    times = {}
    for b in json.loads(out)["benchmarks"]:
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[b["time_unit"]]
        times[b["name"].removeprefix("BM_")] = b["real_time"] * scale
    return times


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()
    n, m = (10_000, 100_000) if args.smoke else (args.nodes, args.edges)

    import igraph
    import networkx

    ids, edges = generate(n, m)
    start = ids[0]
    db = _velmordb.Handle.open_cache()
    load_seconds = load_velmor(db, ids, edges)
    print("graph: %d nodes, %d edges (bulk insert through execute: %.2f s, %.0f edges/s)"
          % (n, m, load_seconds, m / load_seconds))

    def execute(command):
        return lambda: db.execute(json.dumps({"graph": "bench", **command}))

    snapshot_seconds = timed(execute({"type": "graph_bfs", "start": start, "max_nodes": 0}))
    print("snapshot load through execute: %.3f s (%.0f edges/s)" % (snapshot_seconds, m / snapshot_seconds))

    commands = {
        "PageRank20": execute({"type": "graph_pagerank", "max_iterations": 20, "tolerance": 0.0}),
        "Wcc": execute({"type": "graph_wcc"}),
        "BfsFull": execute({"type": "graph_bfs", "start": start, "max_depth": ALL, "max_nodes": ALL}),
    }
    command_seconds = {name: timed(fn) for name, fn in commands.items()}
    cpp = cpp_algorithm_times(ids, edges, start)
    if "SnapshotBuild" in cpp:
        print("  of which the in-memory build (ids and edges into the snapshot): %.3f s; the rest is the row scans"
              % cpp["SnapshotBuild"])

    nx_graph = networkx.DiGraph()
    nx_graph.add_nodes_from(range(n))
    for s, _, d, _ in edges:
        if nx_graph.has_edge(s, d):
            nx_graph[s][d]["weight"] += 1
        else:
            nx_graph.add_edge(s, d, weight=1)
    ig_graph = igraph.Graph(n=n, edges=[(s, d) for s, _, d, _ in edges], directed=True)

    peers = {
        # networkx has no fixed iteration count: it runs to its default tolerance.
        "PageRank20": (lambda: networkx.pagerank(nx_graph, alpha=0.85, weight="weight"),
                       lambda: ig_graph.pagerank(damping=0.85)),
        "Wcc": (lambda: list(networkx.weakly_connected_components(nx_graph)),
                lambda: ig_graph.connected_components(mode="weak")),
        "BfsFull": (lambda: networkx.single_source_shortest_path_length(nx_graph, 0),
                    lambda: ig_graph.bfs(0, mode="out")),
    }
    print("%-11s %10s %10s %10s %10s %10s %9s %9s" % ("algorithm", "command s", "load s", "algo s", "networkx s",
                                                       "igraph s", "nx/algo", "ig/algo"))
    for name, (nx_fn, ig_fn) in peers.items():
        nx_seconds = timed(nx_fn, repeat=1)
        ig_seconds = timed(ig_fn)
        algo = cpp.get(name, float("nan"))
        print("%-11s %10.4f %10.4f %10.4f %10.4f %10.4f %9.1f %9.2f" % (
            name, command_seconds[name], snapshot_seconds, algo, nx_seconds, ig_seconds, nx_seconds / algo,
            ig_seconds / algo))
    db.close()


if __name__ == "__main__":
    sys.exit(main())
