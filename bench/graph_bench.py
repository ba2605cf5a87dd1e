"""Bulk load of a graph through velmordb's graphs.bulk_insert (graph_bulk_insert on a cache
database), beside networkx DiGraph and python-igraph Graph built from the same
edge list in the same run.

Rates are edges per second over the whole load (nodes included); the ratios
are velmor / peer (above 1 is faster). The velmor load is what a user of the
velmordb package does: build the node and edge records (ids formatted as for
the peers) and call `db.graphs.bulk_insert`, which checks every node and edge
and writes two rows per edge (outgoing and reverse) plus one per node, in
commits of 800 items. Its time is split into building the records in Python
and the bulk_insert calls.

Usage: python3 bench/graph_bench.py [nodes] [edges]   (default 100000 1000000)
"""

import random
import sys
import time

import velmordb

NODES_PER_COMMAND = 20_000
EDGES_PER_COMMAND = 50_000


def edge_list(nodes, edges, seed=7):
    rng = random.Random(seed)
    seen = set()
    out = []
    while len(out) < edges:
        src, dst = rng.randrange(nodes), rng.randrange(nodes)
        if (src, dst) in seen:
            continue
        seen.add((src, dst))
        out.append((src, dst, rng.random()))
    return out


def node_id(i):
    return "n%07d" % i


def velmor_load(nodes, edges):
    db = velmordb.memory()
    db.graphs.create("g")
    build = run = 0.0
    commits = 0
    for start in range(0, nodes, NODES_PER_COMMAND):
        t0 = time.perf_counter()
        records = [{"node_id": node_id(i)} for i in range(start, min(nodes, start + NODES_PER_COMMAND))]
        t1 = time.perf_counter()
        commits += db.graphs.bulk_insert("g", nodes=records, chunk_size=800)["commits"]
        t2 = time.perf_counter()
        build += t1 - t0
        run += t2 - t1
    for start in range(0, len(edges), EDGES_PER_COMMAND):
        t0 = time.perf_counter()
        chunk = edges[start:start + EDGES_PER_COMMAND]
        records = [{"src": node_id(s), "edge_type": "t", "dst": node_id(d), "weight": w} for s, d, w in chunk]
        t1 = time.perf_counter()
        commits += db.graphs.bulk_insert("g", edges=records, chunk_size=800)["commits"]
        t2 = time.perf_counter()
        build += t1 - t0
        run += t2 - t1
    info = db.graphs.meta("g")
    assert (info["node_count"], info["edge_count"]) == (nodes, len(edges)), info
    db.close()
    return build, run, commits


def networkx_load(nodes, edges):
    import networkx

    start = time.perf_counter()
    graph = networkx.DiGraph()
    graph.add_nodes_from(node_id(i) for i in range(nodes))
    graph.add_weighted_edges_from((node_id(s), node_id(d), w) for s, d, w in edges)
    elapsed = time.perf_counter() - start
    assert graph.number_of_edges() == len(edges)
    return elapsed


def igraph_load(nodes, edges):
    import igraph

    start = time.perf_counter()
    graph = igraph.Graph(n=nodes, edges=[(s, d) for s, d, _ in edges], directed=True)
    graph.vs["name"] = [node_id(i) for i in range(nodes)]
    graph.es["weight"] = [w for _, _, w in edges]
    elapsed = time.perf_counter() - start
    assert graph.ecount() == len(edges)
    return elapsed


def main():
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    edge_count = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    edges = edge_list(nodes, edge_count)
    build, run, commits = velmor_load(nodes, edges)
    velmor_total = build + run
    nx_time = networkx_load(nodes, edges)
    ig_time = igraph_load(nodes, edges)
    rate = lambda seconds: edge_count / seconds
    print(f"graph bulk load: {nodes} nodes, {edge_count} edges")
    print(f"  velmor   {rate(velmor_total):>12,.0f} edges/s  ({velmor_total:.2f} s: {build:.2f} s building records, "
          f"{run:.2f} s in bulk_insert, {commits} commits)")
    print(f"  networkx {rate(nx_time):>12,.0f} edges/s  ({nx_time:.2f} s)   ratio velmor/networkx {nx_time / velmor_total:.3f}")
    print(f"  igraph   {rate(ig_time):>12,.0f} edges/s  ({ig_time:.2f} s)   ratio velmor/igraph {ig_time / velmor_total:.3f}")


if __name__ == "__main__":
    main()
