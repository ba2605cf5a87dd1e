"""The six graph analytics end to end: worked cases with exact envelopes, the
errors and their order, reads as of an earlier commit, and random graphs
checked against networkx and against plain transcriptions of the rules."""

import json
import math
import random

import pytest

from conftest import data, envelope, failure, run

networkx = pytest.importorskip("networkx")


def make_graph(db, graph, nodes, edges, **scope):
    """Creates `graph` and loads it; edges are (src, type, dst[, weight])."""
    envelope(db, {"type": "graph_create", "graph": graph, **scope})
    bulk = {
        "type": "graph_bulk_insert",
        "graph": graph,
        "nodes": [{"node_id": n} for n in nodes],
        "edges": [
            {"src": e[0], "edge_type": e[1], "dst": e[2], **({"weight": e[3]} if len(e) > 3 else {})}
            for e in edges
        ],
        **scope,
    }
    return envelope(db, bulk)


# Worked cases, exact texts.


def test_pagerank_one_iteration_on_two_nodes_is_exact(db):
    make_graph(db, "g", ["a", "b"], [("a", "x", "b")])
    text = run(db, {"type": "graph_pagerank", "graph": "g", "max_iterations": 1})
    assert text == (
        '{"type":"graph_pagerank_result","data":{"graph":"g","ranks":{"a":0.2875,"b":0.7124999999999999},'
        '"iterations":1,"personalized":false}}'
    )
    even = data(db, {"type": "graph_pagerank", "graph": "g", "max_iterations": 0, "personalization": {"a": 2, "b": 2}})
    assert even == {"graph": "g", "ranks": {"a": 0.5, "b": 0.5}, "iterations": 0, "personalized": True}


def test_single_node_pagerank_stops_after_one_iteration_with_rank_one(db):
    make_graph(db, "g", ["a"], [])
    assert run(db, {"type": "graph_pagerank", "graph": "g"}).endswith(
        '"ranks":{"a":1.0},"iterations":1,"personalized":false}}'
    )


def test_lcc_of_a_triangle_and_wcc_representatives(db):
    make_graph(db, "tri", ["a", "b", "c", "d"], [("a", "x", "b"), ("c", "x", "b"), ("a", "y", "c")])
    assert run(db, {"type": "graph_lcc", "graph": "tri"}) == (
        '{"type":"graph_lcc_result","data":{"graph":"tri","coefficients":{"a":1.0,"b":1.0,"c":1.0,"d":0.0}}}'
    )
    make_graph(db, "w", ["b", "a", "c"], [("c", "x", "b")])
    assert run(db, {"type": "graph_wcc", "graph": "w"}) == (
        '{"type":"graph_wcc_result","data":{"graph":"w","components":{"a":"a","b":"b","c":"b"},"component_count":2}}'
    )


def test_cdlp_alternates_on_a_path_until_the_limit(db):
    make_graph(db, "p", ["a", "b", "c"], [("a", "x", "b"), ("b", "x", "c")])
    labels = lambda **options: data(db, {"type": "graph_cdlp", "graph": "p", **options})["labels"]
    assert labels(max_iterations=0) == {"a": "a", "b": "b", "c": "c"}
    assert labels(max_iterations=1) == {"a": "b", "b": "a", "c": "b"}
    assert labels(max_iterations=2) == {"a": "a", "b": "b", "c": "a"}
    assert labels() == labels(max_iterations=10) == {"a": "a", "b": "b", "c": "a"}
    assert labels(direction="outgoing", max_iterations=1) == {"a": "b", "b": "c", "c": "c"}


def test_bfs_limits_filters_and_directions(db):
    make_graph(db, "r", ["a", "b", "c"], [("a", "y", "b", 2.0), ("a", "x", "b", 3.0), ("b", "x", "c"), ("c", "x", "a")])
    bfs = lambda **options: data(db, {"type": "graph_bfs", "graph": "r", "start": "a", **options})
    assert run(db, {"type": "graph_bfs", "graph": "r", "start": "a", "max_depth": 1}) == (
        '{"type":"graph_bfs_result","data":{"graph":"r","start":"a","visited":["a","b"],"depths":{"a":0,"b":1},'
        '"edges":[{"src":"a","dst":"b","edge_type":"x","weight":3.0}],"truncated":true}}'
    )
    full = bfs()
    assert (full["visited"], full["depths"], full["truncated"]) == (["a", "b", "c"], {"a": 0, "b": 1, "c": 2}, False)
    only_start = {"visited": ["a"], "depths": {"a": 0}, "edges": [], "truncated": False}
    for filtered in (bfs(edge_types=[]), bfs(edge_types=["nope"]), bfs(edge_types=["nope"], max_depth=0)):
        assert {k: filtered[k] for k in only_start} == only_start
    assert bfs(max_depth=0)["truncated"] is True
    assert bfs(max_nodes=0) == {"graph": "r", "start": "a", "visited": [], "depths": {}, "edges": [], "truncated": True}
    assert bfs(max_nodes=1)["edges"] == [] and bfs(max_nodes=1)["truncated"] is True
    incoming = data(db, {"type": "graph_bfs", "graph": "r", "start": "b", "direction": "incoming", "max_depth": 1})
    assert incoming["edges"] == [{"src": "b", "dst": "a", "edge_type": "x", "weight": 3.0}]


def test_sssp_diamond_and_negative_weights(db):
    make_graph(db, "d", ["a", "b", "c", "d"], [("a", "x", "c"), ("a", "x", "b"), ("c", "x", "d"), ("b", "x", "d")])
    assert run(db, {"type": "graph_sssp", "graph": "d", "source": "a"}) == (
        '{"type":"graph_sssp_result","data":{"graph":"d","source":"a","direction":"outgoing",'
        '"distances":{"a":0.0,"b":1.0,"c":1.0,"d":2.0},"predecessors":{"b":"a","c":"a","d":"b"}}}'
    )
    incoming = data(db, {"type": "graph_sssp", "graph": "d", "source": "b", "direction": "incoming"})
    assert (incoming["distances"], incoming["predecessors"]) == ({"a": 1.0, "b": 0.0}, {"a": "b"})

    make_graph(db, "n", ["a", "b"], [("a", "x", "b", -1.0), ("a", "y", "b", 1e-7)])
    refusal = ("failed_precondition.engine.graph_negative_weight", "shortest-path distances require non-negative edge weights")
    assert failure(db, {"type": "graph_sssp", "graph": "n", "source": "a"}) == refusal
    assert failure(db, {"type": "graph_sssp", "graph": "n", "source": "a", "edge_types": ["y", "x"]}) == refusal
    assert run(db, {"type": "graph_sssp", "graph": "n", "source": "a", "edge_types": ["y"]}).endswith(
        '"distances":{"a":0.0,"b":1e-7},"predecessors":{"b":"a"}}}'
    )
    # The source is looked up before the weights.
    assert failure(db, {"type": "graph_sssp", "graph": "n", "source": "zz"}) == (
        "not_found.engine.graph_node",
        "graph node was not found in this snapshot",
    )


def test_empty_graph_gives_empty_results(db):
    envelope(db, {"type": "graph_create", "graph": "e"})
    assert data(db, {"type": "graph_wcc", "graph": "e"}) == {"graph": "e", "components": {}, "component_count": 0}
    assert data(db, {"type": "graph_lcc", "graph": "e"}) == {"graph": "e", "coefficients": {}}
    assert data(db, {"type": "graph_cdlp", "graph": "e"}) == {"graph": "e", "labels": {}}
    assert data(db, {"type": "graph_pagerank", "graph": "e", "personalization": {"a": 1}}) == {
        "graph": "e", "ranks": {}, "iterations": 0, "personalized": True}
    assert failure(db, {"type": "graph_bfs", "graph": "e", "start": "a"})[0] == "not_found.engine.graph_node"


# Errors and their order.

OPTIONS = "invalid_argument.engine.graph_pagerank_options"
DAMPING = (OPTIONS, "pagerank damping must be within [0, 1]")
TOLERANCE = (OPTIONS, "pagerank tolerance must be non-negative and finite")
PERSONALIZATION = "invalid_argument.engine.graph_personalization"


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"damping": 1.0000001}, DAMPING),
        ({"damping": -0.1, "tolerance": -1.0}, DAMPING),
        ({"tolerance": -1e-9}, TOLERANCE),
        ({"damping": 1.0, "tolerance": -1.0}, TOLERANCE),
    ],
)
def test_pagerank_options_are_checked_before_the_graph_is_loaded(db, options, expected):
    assert failure(db, {"type": "graph_pagerank", "graph": "missing", **options}) == expected


def test_pagerank_boundary_options_run(db):
    make_graph(db, "g", ["a", "b"], [("a", "x", "b")])
    for options in ({"damping": 1.0}, {"damping": 0.0}, {"tolerance": -0.0}, {"tolerance": 0.0, "max_iterations": 3}):
        result = data(db, {"type": "graph_pagerank", "graph": "g", **options})
        assert math.isclose(sum(result["ranks"].values()), 1.0, rel_tol=1e-12)
    assert data(db, {"type": "graph_pagerank", "graph": "g", "tolerance": 0.0, "max_iterations": 3})["iterations"] == 3


def test_personalization_is_checked_after_the_load(db):
    missing_graph = failure(db, {"type": "graph_pagerank", "graph": "missing", "personalization": {}})
    assert missing_graph[0] == "not_found.engine.graph"
    make_graph(db, "g", ["a", "b"], [("a", "x", "b")])
    cases = [
        ({}, "personalization is empty"),
        ({"zz": -1}, "personalization contains a negative, NaN, or infinite weight"),
        ({"zz": 1}, "personalization has no positive weight on any node in this graph"),
        ({"a": 0}, "personalization has no positive weight on any node in this graph"),
    ]
    for personalization, message in cases:
        command = {"type": "graph_pagerank", "graph": "g", "personalization": personalization}
        assert failure(db, command) == (PERSONALIZATION, message)
    # Keys go through the node id rule first, in ascending key order.
    long_key = "k" * 1025
    code, _ = failure(db, {"type": "graph_pagerank", "graph": "g", "personalization": {long_key: -1, "a": 1}})
    assert code == "invalid_argument.engine.graph_node_id"


def test_budget_messages_and_each_field_defaulting_on_its_own(db):
    make_graph(db, "g", ["a", "b", "c", "d", "e", "f"], [("a", "x", "b"), ("b", "x", "c")])
    wcc = lambda budget: {"type": "graph_wcc", "graph": "g", "budget": budget}
    exhausted = "resource_exhausted.engine.graph_analytics_budget"
    assert failure(db, wcc({"max_nodes": 5})) == (
        exhausted, "graph exceeds the analytics budget of 5 nodes; retry with a larger GraphAnalyticsBudget")
    assert failure(db, wcc({"max_edges": 1})) == (
        exhausted, "graph exceeds the analytics budget of 1 edges; retry with a larger GraphAnalyticsBudget")
    assert failure(db, wcc({"max_nodes": 6, "max_edges": 0}))[1].endswith("of 0 edges; retry with a larger GraphAnalyticsBudget")
    assert data(db, wcc({"max_nodes": 6}))["component_count"] == 4
    assert data(db, wcc({"max_edges": 2}))["component_count"] == 4
    assert data(db, wcc({}))["component_count"] == 4
    huge = 2**64 - 1
    assert data(db, wcc({"max_nodes": huge, "max_edges": huge}))["component_count"] == 4


def test_deleted_nodes_do_not_count_against_the_budget(db):
    make_graph(db, "g", ["a", "b", "c"], [("a", "x", "b")])
    envelope(db, {"type": "graph_remove_node", "graph": "g", "node_id": "c"})
    result = data(db, {"type": "graph_wcc", "graph": "g", "budget": {"max_nodes": 2, "max_edges": 1}})
    assert result["components"] == {"a": "a", "b": "a"}


def test_check_order_name_then_ids_then_as_of_then_scope_then_graph(db):
    conflict = {"as_of": 1, "as_of_time": 1, "branch": "no-such-branch"}
    assert failure(db, {"type": "graph_wcc", "graph": "_g", **conflict})[0] == "invalid_argument.engine.graph_name_reserved"
    for kind in ("graph_wcc", "graph_lcc", "graph_cdlp", "graph_pagerank"):
        assert failure(db, {"type": kind, "graph": "g", **conflict})[0] == "invalid_argument.executor.as_of_conflict"
    bfs = {"type": "graph_bfs", "graph": "g", "start": "a"}
    assert failure(db, {**bfs, "start": "s" * 1025, **conflict})[0] == "invalid_argument.engine.graph_node_id"
    assert failure(db, {**bfs, "edge_types": ["ok", "_hidden"], **conflict})[0] == (
        "invalid_argument.engine.graph_edge_type_reserved")
    assert failure(db, {**bfs, **conflict})[0] == "invalid_argument.executor.as_of_conflict"
    assert failure(db, {**bfs, "branch": "no-such-branch"})[0] == "not_found.engine.branch"
    for kind, extra in (("graph_wcc", {}), ("graph_lcc", {}), ("graph_cdlp", {}), ("graph_bfs", {"start": "a"}),
                        ("graph_sssp", {"source": "a"}), ("graph_pagerank", {})):
        assert failure(db, {"type": kind, "graph": "missing", **extra})[0] == "not_found.engine.graph"
    make_graph(db, "g", ["a"], [])
    for kind, key in (("graph_bfs", "start"), ("graph_sssp", "source")):
        assert failure(db, {"type": kind, "graph": "g", key: "b"}) == (
            "not_found.engine.graph_node", "graph node was not found in this snapshot")


def test_reads_as_of_an_earlier_commit(db):
    first = make_graph(db, "g", ["a", "b"], [("a", "x", "b")])
    then = first["data"]["commit"]["timestamp"]
    envelope(db, {"type": "graph_add_node", "graph": "g", "node_id": "c"})
    envelope(db, {"type": "graph_remove_edge", "graph": "g", "src": "a", "edge_type": "x", "dst": "b"})
    now = data(db, {"type": "graph_wcc", "graph": "g"})
    assert now["components"] == {"a": "a", "b": "b", "c": "c"}
    past = data(db, {"type": "graph_wcc", "graph": "g", "as_of": then})
    assert past["components"] == {"a": "a", "b": "a"}
    wall_clock = first["data"]["commit"]["committed_at"]
    assert data(db, {"type": "graph_wcc", "graph": "g", "as_of_time": wall_clock})["components"] == past["components"]
    past_bfs = data(db, {"type": "graph_bfs", "graph": "g", "start": "a", "as_of": then})
    assert past_bfs["visited"] == ["a", "b"]
    assert failure(db, {"type": "graph_bfs", "graph": "g", "start": "c", "as_of": then})[0] == "not_found.engine.graph_node"


# Random graphs against networkx and plain transcriptions of the rules.


def random_graph(seed):
    rng = random.Random(seed)
    letters = "ABCabcxyz"
    ids = set()
    while len(ids) < 60:
        ids.add("".join(rng.choice(letters) for _ in range(rng.randint(1, 4))))
    ids = sorted(ids)
    edges = {}
    # Several components: edges stay inside one of three groups.
    groups = [ids[i::3] for i in range(3)] + [[i] for i in ids[:2]]
    for _ in range(150):
        group = rng.choice(groups[:3])
        src, dst = rng.choice(group), rng.choice(group)
        edge_type = rng.choice(["knows", "K"])
        edges[(src, edge_type, dst)] = round(rng.uniform(0.1, 4.0), 3)
    for node in rng.sample(ids, 5):
        edges[(node, "knows", node)] = 1.5
    nodes = rng.sample(ids, len(ids))  # arrival order is not byte order
    return nodes, [(s, t, d, w) for (s, t, d), w in edges.items()]


def multidigraph(nodes, edges):
    g = networkx.MultiDiGraph()
    g.add_nodes_from(nodes)
    for s, t, d, w in edges:
        g.add_edge(s, d, key=t, weight=w)
    return g


def byte_key(text):
    return text.encode()


def adjacency(edges, direction):
    """Entries per node in walk order: (type, neighbour) ascending, outgoing first."""
    out, inc = {}, {}
    for s, t, d, w in edges:
        out.setdefault(s, []).append((t, d, w))
        inc.setdefault(d, []).append((t, s, w))
    order = lambda e: (byte_key(e[0]), byte_key(e[1]))
    lists = {}
    for node in set(out) | set(inc):
        o = sorted(out.get(node, []), key=order)
        i = sorted(inc.get(node, []), key=order)
        lists[node] = {"outgoing": o, "incoming": i, "both": o + i}[direction]
    return lists


def transcribed_bfs(edges, start, direction, max_depth, max_nodes):
    lists = adjacency(edges, direction)
    discovered, queue, visited, depths, tree, truncated = {start}, [(start, 0)], [], {}, [], False
    while queue:
        if len(visited) >= max_nodes:
            truncated = True
            break
        node, depth = queue.pop(0)
        visited.append(node)
        depths[node] = depth
        for t, nb, w in lists.get(node, []):
            if nb in discovered:
                continue
            if depth >= max_depth:
                truncated = True
                break
            discovered.add(nb)
            tree.append({"src": node, "dst": nb, "edge_type": t, "weight": w})
            queue.append((nb, depth + 1))
    tree = [e for e in tree if e["dst"] in depths]
    return visited, depths, tree, truncated


def transcribed_cdlp(nodes, edges, direction, iterations):
    lists = adjacency(edges, direction)
    labels = {n: n for n in nodes}
    for _ in range(iterations):
        new = {}
        for n in nodes:
            counts = {}
            for _, nb, _ in lists.get(n, []):
                counts[labels[nb]] = counts.get(labels[nb], 0) + 1
            new[n] = min(counts, key=lambda lab: (-counts[lab], byte_key(lab))) if counts else labels[n]
        changed = new != labels
        labels = new
        if not changed:
            break
    return labels


def check_against_networkx(db, nodes, edges, cold=False, **read):
    """Runs every analytic over graph "r" with the extra command fields `read`
    (an as_of, say) and checks it against networkx and the transcriptions,
    `nodes` and `edges` being the graph as that read must see it. With `cold`
    every command first rewrites a node unchanged, so that each reads the
    graph afresh instead of a snapshot kept from the command before."""

    def ask(command):
        if cold:
            envelope(db, {"type": "graph_add_node", "graph": "r", "node_id": nodes[0]})
        return data(db, {**command, **read})

    g = multidigraph(nodes, edges)
    simple = networkx.DiGraph()
    simple.add_nodes_from(nodes)
    for s, d in g.edges():
        simple.add_edge(s, d, weight=simple.get_edge_data(s, d, {"weight": 0})["weight"] + 1)

    ours = ask({"type": "graph_pagerank", "graph": "r", "tolerance": 1e-14, "max_iterations": 1000})["ranks"]
    theirs = networkx.pagerank(simple, alpha=0.85, tol=1e-15, max_iter=10000, weight="weight")
    assert list(ours) == sorted(nodes, key=byte_key)
    assert all(abs(ours[n] - theirs[n]) < 1e-9 for n in nodes)

    restart = {n: float(i % 4) for i, n in enumerate(sorted(nodes)[:12])}
    command = {"type": "graph_pagerank", "graph": "r", "tolerance": 1e-14, "max_iterations": 1000,
               "personalization": {**restart, "not-a-node": 3.0}}
    ours = ask(command)["ranks"]
    theirs = networkx.pagerank(simple, alpha=0.85, personalization=restart, tol=1e-15, max_iter=10000, weight="weight")
    assert all(abs(ours[n] - theirs[n]) < 1e-9 for n in nodes)

    components = ask({"type": "graph_wcc", "graph": "r"})
    expected = {}
    for component in networkx.weakly_connected_components(g):
        name = min(component, key=byte_key)
        expected.update({n: name for n in component})
    assert components["components"] == expected
    assert components["component_count"] == len(set(expected.values()))

    undirected = networkx.Graph(simple.to_undirected())
    undirected.remove_edges_from(networkx.selfloop_edges(undirected))
    clustering = networkx.clustering(undirected)
    coefficients = ask({"type": "graph_lcc", "graph": "r"})["coefficients"]
    assert all(abs(coefficients[n] - clustering[n]) < 1e-12 for n in nodes)

    source = max(nodes, key=lambda n: g.out_degree(n))
    for direction, walk in (("outgoing", g), ("incoming", g.reverse(copy=True))):
        result = ask({"type": "graph_sssp", "graph": "r", "source": source, "direction": direction})
        lengths = networkx.single_source_dijkstra_path_length(walk, source, weight="weight")
        assert set(result["distances"]) == set(lengths)
        assert all(abs(result["distances"][n] - lengths[n]) < 1e-9 for n in lengths)
        assert set(result["predecessors"]) == set(lengths) - {source}
        for node, pred in result["predecessors"].items():
            step = min(e["weight"] for e in walk.get_edge_data(pred, node).values())
            assert abs(lengths[pred] + step - lengths[node]) < 1e-9

    for direction, max_depth, max_nodes in (("outgoing", 100, 10000), ("both", 2, 10000), ("incoming", 100, 7)):
        result = ask({"type": "graph_bfs", "graph": "r", "start": source, "direction": direction,
                      "max_depth": max_depth, "max_nodes": max_nodes})
        visited, depths, tree, truncated = transcribed_bfs(edges, source, direction, max_depth, max_nodes)
        assert (result["visited"], result["depths"], result["edges"], result["truncated"]) == (
            visited, depths, tree, truncated)
        if direction == "outgoing":
            assert depths == networkx.single_source_shortest_path_length(g, source)

    for direction in ("both", "outgoing"):
        labels = ask({"type": "graph_cdlp", "graph": "r", "direction": direction})["labels"]
        assert labels == transcribed_cdlp(sorted(nodes, key=byte_key), edges, direction, 10)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_random_graphs_agree_with_networkx(db, seed):
    nodes, edges = random_graph(seed)
    make_graph(db, "r", nodes, edges)
    check_against_networkx(db, nodes, edges)


def test_kept_snapshots_agree_with_networkx_cold_warm_after_writes_and_as_of(db):
    """The graph's snapshot is kept between commands: every analytic must give
    the same answers on the first read, on a kept snapshot, after writes that
    change the graph (node added, edge removed, weight changed) and as of the
    version before them, and a write to another graph changes nothing."""
    nodes, edges = random_graph(4)
    first = make_graph(db, "r", nodes, edges)
    then = first["data"]["commit"]["timestamp"]
    check_against_networkx(db, nodes, edges, cold=True)
    check_against_networkx(db, nodes, edges)  # every command on the kept snapshot

    make_graph(db, "other", ["a", "b"], [("a", "x", "b")])
    check_against_networkx(db, nodes, edges)

    s, t, d, w = edges[0]
    envelope(db, {"type": "graph_add_node", "graph": "r", "node_id": "new"})
    envelope(db, {"type": "graph_add_edge", "graph": "r", "src": "new", "edge_type": "knows", "dst": s})
    envelope(db, {"type": "graph_remove_edge", "graph": "r", "src": s, "edge_type": t, "dst": d})
    s2, t2, d2, _ = edges[1]
    envelope(db, {"type": "graph_add_edge", "graph": "r", "src": s2, "edge_type": t2, "dst": d2, "weight": 0.25})
    changed = [e for e in edges[2:]] + [(s2, t2, d2, 0.25), ("new", "knows", s, 1.0)]
    check_against_networkx(db, nodes + ["new"], changed)
    check_against_networkx(db, nodes, edges, as_of=then)
    check_against_networkx(db, nodes, edges, as_of=then)
    check_against_networkx(db, nodes + ["new"], changed)

    envelope(db, {"type": "graph_remove_node", "graph": "r", "node_id": "new"})
    check_against_networkx(db, nodes, [e for e in changed if "new" not in (e[0], e[2])])


def test_a_kept_snapshot_still_answers_to_each_commands_budget(db):
    make_graph(db, "g", ["a", "b", "c"], [("a", "x", "b"), ("b", "x", "c")])
    assert data(db, {"type": "graph_wcc", "graph": "g"})["component_count"] == 1
    exhausted = "resource_exhausted.engine.graph_analytics_budget"
    for budget, message in (({"max_nodes": 2}, "2 nodes"), ({"max_edges": 1}, "1 edges"),
                            ({"max_nodes": 2, "max_edges": 0}, "2 nodes")):
        assert failure(db, {"type": "graph_pagerank", "graph": "g", "budget": budget}) == (
            exhausted, "graph exceeds the analytics budget of %s; retry with a larger GraphAnalyticsBudget" % message)
    assert data(db, {"type": "graph_wcc", "graph": "g", "budget": {"max_nodes": 3, "max_edges": 2}})["component_count"] == 1


def test_a_recreated_graph_is_read_afresh(db):
    make_graph(db, "g", ["a", "b"], [("a", "x", "b")])
    assert data(db, {"type": "graph_wcc", "graph": "g"})["component_count"] == 1
    envelope(db, {"type": "graph_delete", "graph": "g", "force": True})
    assert failure(db, {"type": "graph_wcc", "graph": "g"})[0] == "not_found.engine.graph"
    make_graph(db, "g", ["a", "b", "c"], [])
    assert data(db, {"type": "graph_wcc", "graph": "g"})["component_count"] == 3



def test_a_branch_created_again_under_its_name_is_read_afresh(db):
    """A deleted branch created again under the same name shares its storage
    identity with the old one; a snapshot kept for the old branch must not
    answer for the new one, even when neither has a commit of its own."""
    first = make_graph(db, "g", ["a", "b", "c"], [])
    version = first["data"]["commit"]["version"]
    envelope(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [],
                  "edges": [{"src": "a", "edge_type": "x", "dst": "b"}]})
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    assert data(db, {"type": "graph_wcc", "graph": "g", "branch": "f"})["component_count"] == 2
    run(db, {"type": "branch_delete", "branch": "f"})
    run(db, {"type": "branch_fork_at_version", "source": "default", "branch": "f", "version": version})
    assert data(db, {"type": "graph_wcc", "graph": "g", "branch": "f"})["component_count"] == 3


@pytest.mark.parametrize("command", [
    {"type": "graph_pagerank", "graph": "g", "max_iterations": 2**64 - 1, "tolerance": 0},
    {"type": "graph_pagerank", "graph": "g", "max_iterations": 2**64 - 1, "tolerance": 0,
     "personalization": {"n0": 1}},
    # A path alternates its labels forever.
    {"type": "graph_cdlp", "graph": "g", "max_iterations": 2**64 - 1},
])
def test_ctrl_c_stops_an_analytics_command_that_would_run_forever(db, command):
    import os
    import signal
    import threading

    nodes = ["n%d" % i for i in range(2000)]
    make_graph(db, "g", nodes, [(a, "next", b) for a, b in zip(nodes, nodes[1:])])
    noted = []
    # A handler of the program's own: it still runs once the command ends.
    previous = signal.signal(signal.SIGINT, lambda *_: noted.append(True))
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        code, message = failure(db, command)
    finally:
        timer.join()
        signal.signal(signal.SIGINT, previous)
    assert (code, message) == ("unavailable.executor.interrupted",
                               "%s was interrupted before it finished" % command["type"])
    assert noted == [True]
    # The handle answers, and a command after the interrupt runs to its end.
    assert data(db, {"type": "graph_pagerank", "graph": "g", "max_iterations": 3})["iterations"] == 3


def test_another_thread_interrupts_a_running_analytics_command(db):
    import threading

    import _velmordb

    make_graph(db, "g", ["a", "b"], [("a", "e", "b"), ("b", "e", "a")])
    outcome = []
    runner = threading.Thread(target=lambda: outcome.append(failure(db, {
        "type": "graph_cdlp", "graph": "g", "max_iterations": 2**64 - 1})))
    runner.start()
    # Ask until the command has started and seen the request.
    while runner.is_alive():
        _velmordb.interrupt()
        runner.join(0.2)
    assert outcome == [("unavailable.executor.interrupted", "graph_cdlp was interrupted before it finished")]
    # A request made before a command starts does not stop it.
    _velmordb.interrupt()
    ranked = data(db, {"type": "graph_pagerank", "graph": "g", "max_iterations": 3, "tolerance": 0})
    assert ranked["iterations"] == 3
