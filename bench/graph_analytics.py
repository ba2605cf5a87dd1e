"""Graph analytics through Handle.execute on a cache database, beside networkx
and python-igraph on the same graph in the same run.

The graph: N nodes with ids of mixed lengths and M distinct directed edges of
two types (default 100,000 and 1,000,000). Every figure on our side is one
whole command through execute, JSON text in and out, as a user runs it:
  - cold: the first analytics command after a commit that is not a graph
    write (a kv_put on the same branch, not timed): the kept snapshot no
    longer names the branch's state and the graph is read back from storage,
  - write: the first analytics command after a graph write that changes the
    graph (an edge's weight rewritten, not timed): the kept snapshot follows
    the write and the command applies the change to it, which is also what
    the first command after a bulk load does,
  - kept: the same command again, on the snapshot kept from the one before.
The first command after the load itself (PageRank, the first in the list) is
timed once and printed on its own.
The peers run the same algorithm on their graph objects, built beforehand and
not timed (their equivalent of a kept snapshot). Ratios are peer / ours
(above 1: we are faster).

Same work on both sides:
  - PageRank: damping 0.85, stopping when the L1 change of an iteration falls
    below N x 1e-6, at most 100 iterations: networkx's own rule with its
    defaults (tol 1e-6, max_iter 100). igraph (PRPACK) solves the system
    directly and has no iteration rule.
  - WCC, full BFS from one node, SSSP (Dijkstra over the edge weights) from
    the same node, label propagation (ours synchronous over both directions;
    the peers their own variants over the undirected graph), each run to
    convergence on both sides (ours capped at 100 iterations).

--smoke runs a small graph (10,000 nodes, 100,000 edges)."""

import argparse
import json
import os
import random
import sys
import time

# igraph's PageRank runs OpenMP threads that spin against each other on a
# busy machine; every algorithm here, ours included, runs on one thread.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import _velmordb  # noqa: E402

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


def timed(fn, repeat=3, before=None):
    best = float("inf")
    for _ in range(repeat):
        if before:
            before()
        started = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - started)
    return best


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
        text = json.dumps({"graph": "bench", **command})

        def run():
            out = db.execute(text)
            if not out.startswith('{"type":"graph_'):
                raise RuntimeError(out[:300])
        return run

    kv_text = json.dumps({"type": "kv_put", "key": "dGljaw==", "value": "dGljaw=="})
    other_write = lambda: db.execute(kv_text)
    s0, t0, d0, _ = edges[0]
    weights = iter(range(1, 1_000_000))

    def graph_write():
        db.execute(json.dumps({"type": "graph_add_edge", "graph": "bench", "src": ids[s0], "edge_type": t0,
                               "dst": ids[d0], "weight": next(weights) / 7.0}))

    commands = {
        "PageRank": execute({"type": "graph_pagerank", "max_iterations": 100, "tolerance": n * 1e-6}),
        "WCC": execute({"type": "graph_wcc"}),
        "BFS": execute({"type": "graph_bfs", "start": start, "max_depth": ALL, "max_nodes": ALL}),
        "SSSP": execute({"type": "graph_sssp", "source": start}),
        "CDLP": execute({"type": "graph_cdlp", "max_iterations": 100}),
    }
    first_name, first_fn = next(iter(commands.items()))
    after_load = timed(first_fn, repeat=1)
    cold = {name: timed(fn, before=other_write) for name, fn in commands.items()}
    written = {name: timed(fn, before=graph_write) for name, fn in commands.items()}
    kept = {name: timed(fn) for name, fn in commands.items()}
    db.close()

    # networkx: parallel edges of the two types become one edge whose weight
    # counts them (PageRank) and whose length is the shorter (SSSP).
    nx_graph = networkx.DiGraph()
    nx_graph.add_nodes_from(range(n))
    for s, _, d, w in edges:
        if nx_graph.has_edge(s, d):
            data = nx_graph[s][d]
            data["weight"] += 1
            data["length"] = min(data["length"], w)
        else:
            nx_graph.add_edge(s, d, weight=1, length=w)
    nx_undirected = nx_graph.to_undirected()
    ig_graph = igraph.Graph(n=n, edges=[(s, d) for s, _, d, _ in edges], directed=True)
    ig_graph.es["length"] = [w for _, _, _, w in edges]
    ig_undirected = ig_graph.as_undirected(mode="each")

    peers = {
        "PageRank": (lambda: networkx.pagerank(nx_graph, alpha=0.85, weight="weight"),
                     lambda: ig_graph.pagerank(damping=0.85)),
        "WCC": (lambda: list(networkx.weakly_connected_components(nx_graph)),
                lambda: ig_graph.connected_components(mode="weak")),
        "BFS": (lambda: networkx.single_source_shortest_path_length(nx_graph, 0),
                lambda: ig_graph.bfs(0, mode="out")),
        "SSSP": (lambda: networkx.single_source_dijkstra(nx_graph, 0, weight="length"),
                 lambda: ig_graph.distances(0, weights="length", mode="out")),
        "CDLP": (lambda: list(networkx.community.label_propagation_communities(nx_undirected)),
                 lambda: ig_undirected.community_label_propagation()),
    }
    print("%-9s %9s %9s %9s %11s %9s %8s %8s %8s %8s %8s" % (
        "command", "cold s", "write s", "kept s", "networkx s", "igraph s",
        "nx/cold", "nx/write", "nx/kept", "ig/cold", "ig/kept"))
    nx_times = {}
    for name, (nx_fn, ig_fn) in peers.items():
        nx_seconds = nx_times[name] = timed(nx_fn, repeat=1)
        ig_seconds = timed(ig_fn)
        print("%-9s %9.4f %9.4f %9.4f %11.4f %9.4f %8.2f %8.2f %8.2f %8.2f %8.2f" % (
            name, cold[name], written[name], kept[name], nx_seconds, ig_seconds, nx_seconds / cold[name],
            nx_seconds / written[name], nx_seconds / kept[name], ig_seconds / cold[name], ig_seconds / kept[name]))
    print("first command after the load (%s): %.4f s, networkx/ours %.2f"
          % (first_name, after_load, nx_times[first_name] / after_load))


if __name__ == "__main__":
    sys.exit(main())
