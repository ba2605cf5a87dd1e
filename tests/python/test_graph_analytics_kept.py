"""Analytics answers while the graph snapshot is kept between commands: a
commit that does not touch the graph leaves the answers as they were, and a
change through any write path that can touch the graph is in the very next
answer. Each answer is checked against a fresh database holding the same
nodes and edges, where the graph is read from storage for the first time."""

import json

import _velmordb
import pytest

from conftest import data, run

ANALYTICS = [
    {"type": "graph_pagerank", "max_iterations": 50},
    {"type": "graph_bfs", "start": "a", "max_depth": 100, "max_nodes": 1000},
    {"type": "graph_wcc"},
    {"type": "graph_sssp", "source": "a"},
]


def answer(db, command):
    try:
        return data(db, command)
    except _velmordb.VelmorNativeError as error:  # a start node that is not there
        status = json.loads(error.args[0])
        return status["code"], status["message"]


def answers(db, graph="g", **scope):
    return [answer(db, {**command, "graph": graph, **scope}) for command in ANALYTICS]


def fresh_answers(nodes, edges):
    """The answers of a new database holding exactly these rows."""
    other = _velmordb.Handle.open_cache()
    try:
        run(other, {"type": "graph_create", "graph": "g"})
        run(other, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": n} for n in sorted(nodes)],
                    "edges": [{"src": s, "edge_type": t, "dst": d, "weight": w}
                              for (s, t, d), w in sorted(edges.items())]})
        return answers(other)
    finally:
        other.close()


class Model:
    """The graph "g" of `db` and the rows it should hold."""

    def __init__(self, db):
        self.db = db
        self.nodes = {"a", "b", "c", "d", "e"}
        self.edges = {("a", "x", "b"): 1.0, ("b", "x", "c"): 2.0, ("c", "y", "a"): 0.5, ("d", "x", "e"): 1.5}
        run(db, {"type": "graph_create", "graph": "g"})
        run(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": n} for n in sorted(self.nodes)],
                 "edges": [{"src": s, "edge_type": t, "dst": d, "weight": w}
                           for (s, t, d), w in self.edges.items()]})

    def stored(self):
        """The nodes and edges of "g" as the listings read them from storage."""
        nodes = {item["node_id"] for item in data(self.db, {"type": "graph_list_nodes", "graph": "g",
                                                             "limit": 1000})["items"]}
        edges = {}
        for node in nodes:
            listed = data(self.db, {"type": "graph_neighbors", "graph": "g", "node_id": node,
                                    "direction": "outgoing", "limit": 1000})["items"]
            for item in listed:
                edges[(item["src"], item["edge_type"], item["dst"])] = item["edge"]["weight"]
        return nodes, edges

    def check(self, step):
        assert self.stored() == (self.nodes, self.edges), step
        assert answers(self.db) == fresh_answers(self.nodes, self.edges), step


def unrelated_commits(db):
    """Commits of every other kind of row, each on the graph's branch."""
    run(db, {"type": "vector_create_collection", "collection": "v", "dimension": 2, "metric": "cosine"})
    run(db, {"type": "graph_create", "graph": "other"})
    return [
        ("kv put", {"type": "kv_put", "key": "aw==", "value": "dg=="}),
        ("kv delete", {"type": "kv_delete", "key": "aw=="}),
        ("json set", {"type": "json_set", "key": "doc", "path": "$", "value": {"a": 1}}),
        ("event", {"type": "event_append", "event_type": "t", "payload": {"n": 1}}),
        ("vector", {"type": "vector_upsert", "collection": "v", "key": "k", "vector": [1.0, 0.0]}),
        ("another graph's node", {"type": "graph_add_node", "graph": "other", "node_id": "a"}),
        ("another graph's edge", {"type": "graph_add_edge", "graph": "other", "src": "a", "edge_type": "x",
                                  "dst": "a"}),
        ("another graph created", {"type": "graph_create", "graph": "third"}),
        ("another graph deleted", {"type": "graph_delete", "graph": "third", "force": True}),
        ("the graph in another space", {"type": "graph_create", "graph": "g", "space": "elsewhere"}),
    ]


def test_answers_after_unrelated_commits_are_those_of_the_graph(db):
    model = Model(db)
    model.check("first")
    for name, command in unrelated_commits(db):
        run(db, command)
        model.check(name)


def arrow_graph_file(tmp_path, nodes, edges):
    """A Parquet graph import file: nodes are ids, edges (src, type, dst, weight)."""
    pyarrow = pytest.importorskip("pyarrow")
    import pyarrow.parquet
    pyarrow.parquet.write_table(pyarrow.table({
        "node_id": pyarrow.array(nodes, pyarrow.string()),
        "properties": pyarrow.array([None] * len(nodes), pyarrow.string()),
        "binding": pyarrow.array([None] * len(nodes), pyarrow.string()),
    }), tmp_path / "g_nodes.parquet")
    columns = list(zip(*edges))
    pyarrow.parquet.write_table(pyarrow.table({
        "src": pyarrow.array(columns[0], pyarrow.string()),
        "edge_type": pyarrow.array(columns[1], pyarrow.string()),
        "dst": pyarrow.array(columns[2], pyarrow.string()),
        "weight": pyarrow.array(columns[3], pyarrow.float64()),
        "properties": pyarrow.array([None] * len(edges), pyarrow.string()),
    }), tmp_path / "g_edges.parquet")
    return str(tmp_path / "g.parquet")


@pytest.mark.parametrize("unrelated_first", [False, True], ids=["directly", "after a kv put"])
def test_every_write_path_that_touches_the_graph_is_in_the_next_answer(db, unrelated_first, tmp_path):
    model = Model(db)
    model.check("first")

    def change(name, command, apply):
        if unrelated_first:
            run(db, {"type": "kv_put", "key": "aw==", "value": "dg=="})
            model.check(name + " (kv put before)")
        run(db, command)
        apply()
        model.check(name)

    def add(*edges):
        for (s, t, d, w) in edges:
            model.edges[(s, t, d)] = w

    change("node added", {"type": "graph_add_node", "graph": "g", "node_id": "f"},
           lambda: model.nodes.add("f"))
    change("edge added", {"type": "graph_add_edge", "graph": "g", "src": "e", "edge_type": "x", "dst": "f",
                          "weight": 3.0}, lambda: add(("e", "x", "f", 3.0)))
    change("edge reweighted", {"type": "graph_add_edge", "graph": "g", "src": "a", "edge_type": "x", "dst": "b",
                               "weight": 9.0}, lambda: add(("a", "x", "b", 9.0)))
    change("edge removed", {"type": "graph_remove_edge", "graph": "g", "src": "b", "edge_type": "x", "dst": "c"},
           lambda: model.edges.pop(("b", "x", "c")))

    def node_removed():
        model.nodes.discard("d")
        for key in [k for k in model.edges if "d" in (k[0], k[2])]:
            del model.edges[key]
    change("node removed with its edges", {"type": "graph_remove_node", "graph": "g", "node_id": "d"}, node_removed)
    change("batch", {"type": "graph_batch_write", "graph": "g", "operations": [
        {"type": "upsert_node", "node_id": "h", "data": {}},
        {"type": "upsert_edge", "src": "h", "edge_type": "z", "dst": "a", "data": {"weight": 0.25}},
        {"type": "delete_edge", "src": "c", "edge_type": "y", "dst": "a"},
    ]}, lambda: (model.nodes.add("h"), add(("h", "z", "a", 0.25)), model.edges.pop(("c", "y", "a"))))
    change("bulk insert", {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": "i"}],
                           "edges": [{"src": "i", "edge_type": "x", "dst": "c", "weight": 4.0},
                                     {"src": "a", "edge_type": "x", "dst": "i"}]},
           lambda: (model.nodes.add("i"), add(("i", "x", "c", 4.0), ("a", "x", "i", 1.0))))

    imported = arrow_graph_file(tmp_path, ["k", "a"], [("k", "x", "a", 5.0), ("a", "w", "k", 0.5)])
    change("arrow import", {"type": "arrow_import", "target": "graph", "graph": "g", "file_path": imported},
           lambda: (model.nodes.add("k"), add(("k", "x", "a", 5.0), ("a", "w", "k", 0.5))))

    # A merge of a branch whose graph differs (and whose kv rows do too): the
    # graph after it is whatever the merge left in storage.
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "side"})
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "j", "branch": "side"})
    run(db, {"type": "graph_add_edge", "graph": "g", "src": "j", "edge_type": "x", "dst": "a", "weight": 2.0,
             "branch": "side"})
    run(db, {"type": "graph_remove_edge", "graph": "g", "src": "e", "edge_type": "x", "dst": "f", "branch": "side"})
    run(db, {"type": "kv_put", "key": "c2lkZQ==", "value": "dg==", "branch": "side"})
    assert answers(db, branch="side") != answers(db)

    def merged():
        model.nodes, model.edges = model.stored()
    change("merge", {"type": "branch_merge", "source": "side", "target": "default"}, merged)

    # The graph deleted and created again under its name.
    run(db, {"type": "graph_delete", "graph": "g", "force": True})
    run(db, {"type": "graph_create", "graph": "g"})
    model.nodes, model.edges = set(), {}
    model.check("created again")
    change("node of the graph created again", {"type": "graph_add_node", "graph": "g", "node_id": "a"},
           lambda: model.nodes.add("a"))


def test_a_branch_deleted_and_forked_again_answers_its_own_graph(db):
    run(db, {"type": "graph_create", "graph": "g"})
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "a"})
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "b"})
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "extra", "branch": "b"})
    before = data(db, {"type": "graph_wcc", "graph": "g", "branch": "b"})
    assert set(before["components"]) == {"a", "extra"}
    run(db, {"type": "branch_delete", "branch": "b"})
    run(db, {"type": "kv_put", "key": "aw==", "value": "dg=="})
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "b"})
    after = data(db, {"type": "graph_wcc", "graph": "g", "branch": "b"})
    assert set(after["components"]) == {"a"}


def test_reads_of_the_past_see_their_own_state_after_unrelated_commits(db):
    run(db, {"type": "graph_create", "graph": "g"})
    first = json.loads(run(db, {"type": "graph_add_node", "graph": "g", "node_id": "a"}))["data"]
    version = first["commit"]["version"]
    run(db, {"type": "graph_wcc", "graph": "g"})
    run(db, {"type": "kv_put", "key": "aw==", "value": "dg=="})
    run(db, {"type": "graph_add_node", "graph": "g", "node_id": "b"})
    run(db, {"type": "kv_put", "key": "aw==", "value": "dw=="})
    assert set(data(db, {"type": "graph_wcc", "graph": "g"})["components"]) == {"a", "b"}
    assert set(data(db, {"type": "graph_wcc", "graph": "g", "as_of": version})["components"]) == {"a"}
