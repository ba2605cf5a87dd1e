"""Graph batch writes, bulk inserts, delete policies and deletes too large for one commit."""

import pytest

from conftest import (CREATED, DELETED, NOT_FOUND, add_edge, add_node, b64, create, data, meta, check_commit,
                      envelope, failure, run)

ENDPOINT = ("invalid_argument.engine.graph_edge_endpoint",
            "graph edge endpoints must exist before an edge can be written")
SORT_FIRST = ("invalid_argument.engine.graph_edge_endpoint",
              "graph edge endpoints must be upserted before the edge within the same batch; a node upserted later "
              "in the batch is not yet visible \u2014 sort nodes before edges")


def batch(db, operations, graph="g"):
    return envelope(db, {"type": "graph_batch_write", "graph": graph, "operations": operations})


def upsert_node(node_id, **data_fields):
    return {"type": "upsert_node", "node_id": node_id, "data": data_fields}


def upsert_edge(src, dst, edge_type="t", **data_fields):
    return {"type": "upsert_edge", "src": src, "edge_type": edge_type, "dst": dst, "data": data_fields}


def test_batch_is_one_commit_in_order(db):
    create(db)
    out = batch(db, [upsert_node("a"), upsert_node("b"), upsert_edge("a", "b")])
    assert out["type"] == "graph_batch_write_result"
    result = out["data"]
    assert list(result) == ["graph", "mode", "status", "applied", "commit", "items"]
    assert (result["graph"], result["mode"], result["status"], result["applied"]) == ("g", "atomic", "ok", True)
    check_commit(result["commit"], 3, 0)
    for index, (item, operation) in enumerate(zip(result["items"], ["upsert_node", "upsert_node", "upsert_edge"])):
        assert list(item) == ["index", "status", "applied", "effect", "commit", "result", "error"]
        assert item["index"] == index and item["status"] == "ok" and item["applied"] is True
        assert item["effect"] == CREATED and item["commit"] == result["commit"] and item["error"] is None
        assert item["result"] == {"operation_index": index, "operation": operation, "created": True}
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (2, 1)

    # Later operations see earlier ones; a partial batch keeps the commit of its applied items.
    out = batch(db, [upsert_node("a", properties={"x": 1}), {"type": "delete_node", "node_id": "x"},
                     upsert_node("c"), upsert_node("c", object_type="T"), {"type": "delete_node", "node_id": "c"}])["data"]
    assert out["status"] == "partial" and out["applied"] is True
    assert [i["effect"]["kind"] for i in out["items"]] == ["updated", "not_found", "created", "updated", "deleted"]
    assert out["items"][1]["commit"] is None
    assert out["items"][1]["result"] == {"operation_index": 1, "operation": "delete_node", "deleted": False}
    assert meta(db)["node_count"] == 2
    assert data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "T"})["items"] == []

    # Only misses: nothing committed.
    out = batch(db, [{"type": "delete_edge", "src": "a", "edge_type": "t", "dst": "zz"}])["data"]
    assert (out["status"], out["applied"], out["commit"]) == ("ok", False, None)
    assert out["items"][0]["effect"] == NOT_FOUND
    empty = batch(db, [])["data"]
    assert (empty["items"], empty["status"], empty["applied"], empty["commit"]) == ([], "ok", False, None)


def test_batch_failure_writes_nothing(db):
    create(db)
    before = meta(db)
    assert failure(db, {"type": "graph_batch_write", "graph": "g",
                        "operations": [upsert_edge("a", "b"), upsert_node("a"), upsert_node("b")]}) == SORT_FIRST
    assert failure(db, {"type": "graph_batch_write", "graph": "g",
                        "operations": [upsert_node("a"), upsert_edge("a", "b")]}) == ENDPOINT
    assert failure(db, {"type": "graph_batch_write", "graph": "g",
                        "operations": [upsert_node("a"), {"type": "delete_node", "node_id": "a"},
                                       upsert_edge("a", "a")]}) == ENDPOINT
    assert failure(db, {"type": "graph_batch_write", "graph": "g",
                        "operations": [upsert_node("a"), upsert_node("b"), upsert_edge("a", "b", edge_type="_x")]}) == (
        "invalid_argument.engine.graph_edge_type_reserved", "graph edge type is reserved for engine internals")
    assert meta(db) == before
    assert failure(db, {"type": "graph_batch_write", "graph": "nope", "operations": []}) == (
        "not_found.engine.graph", "graph does not exist")


def test_batch_delete_node_takes_its_edges_once(db):
    create(db)
    batch(db, [upsert_node("a"), upsert_node("b"), upsert_edge("a", "b"), upsert_edge("b", "a")])
    out = batch(db, [upsert_edge("a", "a"), {"type": "delete_edge", "src": "b", "edge_type": "t", "dst": "a"},
                     {"type": "delete_node", "node_id": "a"}])["data"]
    assert [i["effect"]["kind"] for i in out["items"]] == ["created", "deleted", "deleted"]
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (1, 0)


def test_bulk_insert_chunks_and_import_mark(db):
    create(db)
    nodes = [{"node_id": "n%d" % i} for i in range(5)]
    out = envelope(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": nodes, "chunk_size": 2})
    assert out["type"] == "graph_bulk_insert_result"
    assert list(out["data"]) == ["graph", "nodes_inserted", "edges_inserted", "commits", "commit"]
    assert (out["data"]["nodes_inserted"], out["data"]["edges_inserted"], out["data"]["commits"]) == (5, 0, 3)
    info = meta(db)
    assert (info["node_count"], info["import_pending"]) == (5, False)
    # Between the first and the last chunk the graph carries the import mark.
    first_chunk = data(db, {"type": "graph_get_node", "graph": "g", "node_id": "n0"})["value"]["timestamp"]
    during = meta(db, as_of=first_chunk)
    assert (during["node_count"], during["import_pending"]) == (2, True)

    edges = [{"src": "n0", "edge_type": "t", "dst": "n%d" % i} for i in range(1, 4)]
    out = data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": nodes[:3], "edges": edges, "chunk_size": 2})
    assert out["commits"] == 4
    assert meta(db)["edge_count"] == 3

    for chunk_size, commits in [(None, 1), (0, 5), (1000, 1)]:
        command = {"type": "graph_bulk_insert", "graph": "g", "nodes": nodes}
        if chunk_size is not None:
            command["chunk_size"] = chunk_size
        assert data(db, command)["commits"] == commits
    big = [{"node_id": "m%d" % i} for i in range(801)]
    assert data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": big, "chunk_size": 5000})["commits"] == 2

    empty = data(db, {"type": "graph_bulk_insert", "graph": "g"})
    assert empty == {"graph": "g", "nodes_inserted": 0, "edges_inserted": 0, "commits": 0}


def test_bulk_insert_checks_everything_first_and_repeats(db):
    create(db)
    add_node(db, "stored")
    before = meta(db)
    assert failure(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": "a"}],
                        "edges": [{"src": "a", "edge_type": "t", "dst": "nowhere"}]}) == ENDPOINT
    assert failure(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": "a"}, {"node_id": ""}],
                        "edges": [{"src": "", "edge_type": "t", "dst": "a"}]}) == (
        "invalid_argument.engine.graph_node_id", "graph node id must not be empty")
    assert meta(db) == before

    # An edge may name a node given later in the request, or one already stored.
    out = data(db, {"type": "graph_bulk_insert", "graph": "g",
                    "nodes": [{"node_id": "x", "object_type": "A"}, {"node_id": "x", "object_type": "B"}],
                    "edges": [{"src": "stored", "edge_type": "t", "dst": "x", "weight": 1},
                              {"src": "stored", "edge_type": "t", "dst": "x", "weight": 5}]})
    assert (out["nodes_inserted"], out["edges_inserted"], out["commits"]) == (2, 2, 2)
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (2, 1)
    # The last occurrence wins whole: no index row of the first survives.
    assert data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "A"})["items"] == []
    assert [n["node_id"] for n in data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "B"})["items"]] == ["x"]
    edge = data(db, {"type": "graph_get_edge", "graph": "g", "src": "stored", "edge_type": "t", "dst": "x"})["value"]
    assert edge["weight"] == 5.0



def test_bulk_insert_counts_repeats_across_chunks_once(db):
    """Each chunk sees what the earlier chunks of its command wrote, on an
    empty graph as on one that already holds nodes and edges."""
    create(db)
    nodes = [{"node_id": "x", "object_type": "A"}, {"node_id": "y"}, {"node_id": "x", "object_type": "B"}]
    edges = [{"src": "x", "edge_type": "t", "dst": "y"}, {"src": "y", "edge_type": "t", "dst": "x"},
             {"src": "x", "edge_type": "t", "dst": "y", "weight": 3}]
    out = data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": nodes, "edges": edges, "chunk_size": 1})
    assert out["commits"] == 6
    info = meta(db)
    assert (info["node_count"], info["edge_count"], info["import_pending"]) == (2, 2, False)
    assert data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "A"})["items"] == []
    assert [n["node_id"] for n in data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "B"})["items"]] == ["x"]
    assert data(db, {"type": "graph_get_edge", "graph": "g", "src": "x", "edge_type": "t", "dst": "y"})["value"]["weight"] == 3.0

    again = [{"src": "x", "edge_type": "t", "dst": "y"}, {"src": "y", "edge_type": "u", "dst": "y"},
             {"src": "y", "edge_type": "u", "dst": "y"}]
    data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": "y"}, {"node_id": "z"}],
              "edges": again, "chunk_size": 2})
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (3, 3)
    assert failure(db, {"type": "graph_bulk_insert", "graph": "g",
                        "edges": [{"src": "z", "edge_type": "t", "dst": "nowhere"}]}) == ENDPOINT
    assert meta(db) == info

    # Few endpoints among many stored nodes are looked up one by one.
    data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": "n%d" % i} for i in range(20)]})
    assert failure(db, {"type": "graph_bulk_insert", "graph": "g",
                        "edges": [{"src": "n3", "edge_type": "t", "dst": "n77"}]}) == ENDPOINT
    data(db, {"type": "graph_bulk_insert", "graph": "g", "edges": [{"src": "n3", "edge_type": "t", "dst": "n17"}]})
    assert meta(db)["edge_count"] == 4

# Ids whose key order is not their text order, that share their first six
# bytes, or that hold bytes above 0x7f.
TRICKY_IDS = ["a", "B", "zz", "abcdef1", "abcdef2", "abcdef10", "\u00e9t\u00e9", "\u00ff", "z", "n1", "n10", "n9"]


def edge_rows(db, node_ids):
    """Every edge as its outgoing row and its reverse row give it: (src,
    type, dst) -> (weight, properties), once per direction."""
    out, reverse = {}, {}
    for node_id in node_ids:
        for direction, rows in (("outgoing", out), ("incoming", reverse)):
            page = data(db, {"type": "graph_neighbors", "graph": "g", "node_id": node_id, "direction": direction,
                             "limit": 1000})
            for item in page["items"]:
                edge = item["edge"]
                rows[(edge["src"], edge["edge_type"], edge["dst"])] = (edge["weight"], edge.get("properties"))
    return out, reverse


@pytest.mark.parametrize("kept", [True, False], ids=["kept-snapshot", "storage-probes"])
def test_bulk_insert_rows_and_counts_from_a_kept_snapshot_or_from_storage(db, kept):
    """Whether a node or edge is already stored is answered by the graph's
    kept analytics snapshot, or, once another commit on the branch has
    retired it, by storage. Both give the same counts and rows, with the
    last occurrence of an edge winning within a chunk and across chunks."""
    create(db)
    if not kept:
        run(db, {"type": "kv_put", "key": b64("retire"), "value": b64("snapshots")})
    expected = {}

    def load(nodes, edges, chunk_size):
        out = data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": nodes, "edges": edges,
                        "chunk_size": chunk_size})
        for e in edges:
            expected[(e["src"], e.get("edge_type", "t"), e["dst"])] = (float(e.get("weight", 1.0)),
                                                                      e.get("properties"))
        return out

    nodes = [{"node_id": i} for i in TRICKY_IDS]
    nodes.insert(2, {"node_id": "abcdef1", "object_type": "A"})  # replaced within its chunk
    load(nodes, [], 4)
    assert meta(db)["node_count"] == len(TRICKY_IDS)
    assert data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "A"})["items"] == []

    edges = []
    for k, src in enumerate(TRICKY_IDS):
        for dst in TRICKY_IDS[k % 3::3]:
            edges.append({"src": src, "edge_type": "t" if k % 2 else "uv", "dst": dst, "weight": k})
    # Repeats inside one chunk of 40 and across chunks, a loop, and
    # properties only on the occurrence that wins.
    edges[5:5] = [{"src": "abcdef2", "edge_type": "t", "dst": "abcdef1", "weight": 1.5},
                  {"src": "abcdef2", "edge_type": "t", "dst": "abcdef1", "weight": -2.5, "properties": {"p": 1}}]
    edges.append({"src": "\u00ff", "edge_type": "t", "dst": "\u00ff", "weight": 0.25})
    edges.append(dict(edges[0], weight=9))
    load([], edges, 40)
    info = meta(db)
    assert (info["node_count"], info["edge_count"], info["import_pending"]) == (len(TRICKY_IDS), len(expected), False)
    assert edge_rows(db, TRICKY_IDS) == (expected, expected)

    # A second load: stored edges again, new ones, a new node; only the new
    # ones count. Endpoints are a good share of the stored nodes.
    again = [{"src": "B", "edge_type": "uv", "dst": "zz", "weight": 3},
             dict(edges[1], weight=7), {"src": "new", "edge_type": "t", "dst": "a"},
             {"src": "abcdef2", "edge_type": "t", "dst": "abcdef1", "weight": 4}]
    before = len(expected)
    load([{"node_id": "new"}], again, 2)
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (len(TRICKY_IDS) + 1, len(expected))
    assert len(expected) == before + 2
    assert edge_rows(db, TRICKY_IDS + ["new"]) == (expected, expected)

    # Few endpoints among many stored nodes; an endpoint nowhere.
    load([{"node_id": "m%d" % i} for i in range(60)], [], None)
    assert failure(db, {"type": "graph_bulk_insert", "graph": "g",
                        "edges": [{"src": "m3", "edge_type": "t", "dst": "m77"}]}) == ENDPOINT
    load([], [{"src": "m3", "edge_type": "t", "dst": "m59"}], None)
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (len(TRICKY_IDS) + 61, len(expected))


@pytest.mark.parametrize("edges, error", [
    # A refused type after accepted ones of the same length.
    ([("a", "tt", "b"), ("a", "tt", "b"), ("a", "_t", "b")],
     ("invalid_argument.engine.graph_edge_type_reserved", "graph edge type is reserved for engine internals")),
    ([("a", "t", "b"), ("a", "", "b")], ("invalid_argument.engine.graph_edge_type", "graph edge type must not be empty")),
    ([("a", "t", "b"), ("a", "t" * 300, "b")],
     ("invalid_argument.engine.graph_edge_type",
      "graph edge type exceeds the maximum length (300 bytes; the limit is 256)")),
    # The source is checked before the type, the type before the target.
    ([("", "_x", "")], ("invalid_argument.engine.graph_node_id", "graph node id must not be empty")),
    ([("a", "_x", "")], ("invalid_argument.engine.graph_edge_type_reserved",
                         "graph edge type is reserved for engine internals")),
    ([("a", "t", "b"), ("a", "t", "b\u0001")],
     ("invalid_argument.engine.graph_node_id", "graph node id contains an unsupported control byte")),
])
def test_bulk_insert_edge_checks_in_order(db, edges, error):
    create(db)
    data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": "a"}, {"node_id": "b"}]})
    before = meta(db)
    command = {"type": "graph_bulk_insert", "graph": "g",
               "edges": [{"src": s, "edge_type": t, "dst": d} for s, t, d in edges]}
    assert failure(db, command) == error
    assert meta(db) == before


def bind(key):
    return {"target": {"primitive": "kv", "space": "default", "key": key}}


def test_bindings_lookup_across_graphs(db):
    for graph in ["b", "a"]:
        create(db, graph)
        add_node(db, "n2", graph=graph, binding=bind("k"))
        add_node(db, "n1", graph=graph, binding=bind("k"))
        add_node(db, "other", graph=graph, binding=bind("j"))
    target = {"primitive": "kv", "space": "default", "key": "k"}
    page = envelope(db, {"type": "graph_bindings_for_entity", "target": target})
    assert page["type"] == "graph_binding_page"
    items = page["data"]["items"]
    assert [(i["graph"], i["node_id"]) for i in items] == [("a", "n1"), ("a", "n2"), ("b", "n1"), ("b", "n2")]
    assert list(items[0]) == ["graph", "node_id", "binding", "version", "timestamp"]
    assert items[0]["binding"] == {"target": target}
    first = data(db, {"type": "graph_bindings_for_entity", "target": target, "limit": 3})
    assert (first["has_more"], first["cursor"]) == (True, "b\x1fn1")
    rest = data(db, {"type": "graph_bindings_for_entity", "target": target, "cursor": first["cursor"]})
    assert [(i["graph"], i["node_id"]) for i in rest["items"]] == [("b", "n2")]
    with_branch = dict(target, branch="default")
    assert data(db, {"type": "graph_bindings_for_entity", "target": with_branch})["items"] == []
    run(db, {"type": "graph_delete", "graph": "a", "force": True})
    assert [i["graph"] for i in data(db, {"type": "graph_bindings_for_entity", "target": target})["items"]] == ["b", "b"]


def test_delete_policies(db):
    create(db)
    add_node(db, "a", binding=bind("k"), object_type="T")
    add_node(db, "b", binding=bind("k"))
    add_node(db, "c")
    add_node(db, "d")
    add_edge(db, "a", "b")
    add_edge(db, "a", "c")
    add_edge(db, "d", "b")
    add_edge(db, "c", "d")
    target = {"primitive": "kv", "space": "default", "key": "k"}

    kept = envelope(db, {"type": "graph_apply_delete_policy", "target": target, "policy": "keep_dangling"})
    assert kept == {"type": "graph_delete_policy_result", "data": {
        "policy": "keep_dangling", "effect": {"applied": False, "kind": "unchanged", "matched": True, "affected_count": 2}}}

    detached = data(db, {"type": "graph_apply_delete_policy", "target": target, "policy": "detach"})
    assert list(detached) == ["policy", "effect", "commit"]
    assert detached["effect"] == {"applied": True, "kind": "updated", "matched": True, "affected_count": 2}
    assert "binding" not in data(db, {"type": "graph_get_node", "graph": "g", "node_id": "a"})["value"]
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (4, 4)
    none = data(db, {"type": "graph_apply_delete_policy", "target": target, "policy": "cascade"})
    assert none == {"policy": "cascade", "effect": {"applied": False, "kind": "unchanged", "matched": False,
                                                    "affected_count": 0}}

    add_node(db, "a", binding=bind("k"), object_type="T")
    add_node(db, "b", binding=bind("k"))
    cascaded = data(db, {"type": "graph_apply_delete_policy", "target": target, "policy": "cascade"})
    assert cascaded["effect"] == {"applied": True, "kind": "deleted", "matched": True, "affected_count": 2}
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (2, 1)
    assert data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "T"})["items"] == []

    other = dict(target, branch="elsewhere")
    assert failure(db, {"type": "graph_apply_delete_policy", "target": other, "policy": "cascade"})[0] == (
        "unsupported.engine.graph_binding_cross_branch")


def test_large_graph_delete_and_wide_node_removal(db):
    create(db)
    nodes = [{"node_id": "hub"}] + [{"node_id": "n%04d" % i} for i in range(3000)]
    edges = [{"src": "hub", "edge_type": "t", "dst": "n%04d" % i} for i in range(1500)]
    edges += [{"src": "n%04d" % i, "edge_type": "t", "dst": "hub"} for i in range(1500, 3000)]
    data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": nodes, "edges": edges})
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (3001, 3000)

    removed = data(db, {"type": "graph_remove_node", "graph": "g", "node_id": "hub"})
    assert removed["effect"] == DELETED
    # Every edge's outgoing row and the node row, over several commits.
    assert removed["commit"]["delete_count"] == 3001
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (3000, 0)
    assert data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "n0001", "direction": "both"})["items"] == []

    data(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": nodes, "edges": edges})
    deleted = data(db, {"type": "graph_delete", "graph": "g", "force": True})
    assert deleted["effect"] == DELETED
    assert deleted["commit"]["put_count"] == 0
    # Metadata, nodes and outgoing rows.
    assert deleted["commit"]["delete_count"] == 1 + 3001 + 3000
    assert failure(db, {"type": "graph_get_meta", "graph": "g"}) == ("not_found.engine.graph", "graph does not exist")
    assert data(db, {"type": "graph_list"})["items"] == []
    again = create(db)["info"]
    assert (again["node_count"], again["edge_count"]) == (0, 0)
    assert data(db, {"type": "graph_list_nodes", "graph": "g"})["items"] == []
    assert data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "both"})["items"] == []
