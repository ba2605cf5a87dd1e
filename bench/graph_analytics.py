"""Graph analytics through Handle.execute on a cache database, beside networkx
and python-igraph on the same graph in the same run.

The graph: N nodes with ids of mixed lengths and M distinct directed edges of
two types (default 100,000 and 1,000,000). Every figure on our side is one
whole command through execute, JSON text in and out, as a user runs it:
  - cold: the first analytics command once the kept snapshot is gone, so the
    graph is read back from storage. It is dropped, untimed, by a branch
    forked elsewhere (a branch operation, which may change any rows) and a
    kv_put on the graph's branch after it;
  - unrelated: the first analytics command after a commit that does not
    touch the graph (a kv_put on the same branch, not timed): the kept
    snapshot still holds the graph's rows and is used as it is;
  - write: the first analytics command after a graph write that changes the
    graph (an edge's weight rewritten, not timed): the kept snapshot follows
    the write and the command applies the change to it, which is also what
    the first command after a bulk load does;
  - kept: the same command again, on the snapshot kept from the one before.
The first command after the load itself (PageRank, the first in the list) is
timed once and printed on its own.
The peers run the same algorithm on their graph objects, built beforehand and
not timed (their equivalent of a kept snapshot). Every figure, ours and the
peers', is the best of the same number of runs (--repeat, default 5);
ours take the four states in turn, run after run, the order turned by one
each run. Ratios
are peer / ours (above 1: we are faster), and unrelated / kept (1.0: an
unrelated commit costs nothing).

Same work on both sides:
  - PageRank: damping 0.85, stopping when the L1 change of an iteration falls
    below 1e-6 (the command's default tolerance), at most 100 iterations; for
    networkx, whose rule is a change below N x tol, tol is 1e-6 / N, so both
    stop on the same change. igraph (PRPACK) solves the system directly and
    has no iteration rule.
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


def timed(fn, repeat, before=None):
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
    parser.add_argument("--repeat", type=int, default=5, help="runs per figure, the best taken")
    args = parser.parse_args()
    repeat = args.repeat
    n, m = (10_000, 100_000) if args.smoke else (args.nodes, args.edges)

    try:
        import igraph
    except ImportError:  # the igraph figures are left out (nan)
        igraph = None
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
    forks = iter(range(1_000_000))

    def drop_snapshot():
        name = "elsewhere%d" % next(forks)
        db.execute(json.dumps({"type": "branch_fork_current", "source": "default", "branch": name}))
        db.execute(json.dumps({"type": "branch_delete", "branch": name}))
        db.execute(kv_text)
    s0, t0, d0, _ = edges[0]
    weights = iter(range(1, 1_000_000))

    def graph_write():
        db.execute(json.dumps({"type": "graph_add_edge", "graph": "bench", "src": ids[s0], "edge_type": t0,
                               "dst": ids[d0], "weight": next(weights) / 7.0}))

    commands = {
        "PageRank": execute({"type": "graph_pagerank", "max_iterations": 100, "tolerance": 1e-6}),
        "WCC": execute({"type": "graph_wcc"}),
        "BFS": execute({"type": "graph_bfs", "start": start, "max_depth": ALL, "max_nodes": ALL}),
        "SSSP": execute({"type": "graph_sssp", "source": start}),
        "CDLP": execute({"type": "graph_cdlp", "max_iterations": 100}),
    }
    first_name, first_fn = next(iter(commands.items()))
    after_load = timed(first_fn, 1)
    ours_iterations = json.loads(db.execute(json.dumps(
        {"type": "graph_pagerank", "graph": "bench", "max_iterations": 100, "tolerance": 1e-6})))["data"]["iterations"]
    # The four states in turn, run after run, so that each sees the same
    # machine (a busy spell does not land on one column alone), their order
    # turned by one each run, so that none always follows the same one.
    states = {"cold": drop_snapshot, "unrelated": other_write, "write": graph_write, "kept": None}
    order = list(states)
    best = {state: {} for state in states}
    for name, fn in commands.items():
        for run in range(repeat):
            for state in order[run % 4:] + order[:run % 4]:
                seconds = timed(fn, 1, before=states[state])
                best[state][name] = min(best[state].get(name, float("inf")), seconds)
    cold, unrelated, written, kept = (best[state] for state in states)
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
    ig_graph = ig_undirected = None
    if igraph is not None:
        ig_graph = igraph.Graph(n=n, edges=[(s, d) for s, _, d, _ in edges], directed=True)
        ig_graph.es["length"] = [w for _, _, _, w in edges]
        ig_undirected = ig_graph.as_undirected(mode="each")

    peers = {
        # networkx stops on a change below N x tol: the same stop as ours.
        "PageRank": (lambda: networkx.pagerank(nx_graph, alpha=0.85, weight="weight", tol=1e-6 / n, max_iter=100),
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
    print("best of %d runs each; PageRank: %d iterations on our side to a change below 1e-6"
          % (repeat, ours_iterations))
    print("%-9s %8s %9s %8s %8s %10s %9s %8s %8s %8s %8s %8s" % (
        "command", "cold s", "unrel. s", "write s", "kept s", "networkx s", "igraph s",
        "unrel/kept", "nx/cold", "nx/unrel", "nx/kept", "ig/kept"))
    nx_times = {}
    for name, (nx_fn, ig_fn) in peers.items():
        nx_seconds = nx_times[name] = timed(nx_fn, repeat)
        ig_seconds = timed(ig_fn, repeat) if igraph is not None else float("nan")
        print("%-9s %8.4f %9.4f %8.4f %8.4f %10.4f %9.4f %10.2f %8.2f %8.2f %8.2f %8.2f" % (
            name, cold[name], unrelated[name], written[name], kept[name], nx_seconds, ig_seconds,
            unrelated[name] / kept[name], nx_seconds / cold[name], nx_seconds / unrelated[name],
            nx_seconds / kept[name], ig_seconds / kept[name]))
    print("first command after the load (%s): %.4f s, networkx/ours %.2f"
          % (first_name, after_load, nx_times[first_name] / after_load))


if __name__ == "__main__":
    sys.exit(main())
