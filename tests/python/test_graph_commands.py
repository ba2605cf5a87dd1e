"""The graph commands on a cache database: catalog, nodes, edges, listings and errors."""

import pytest

from conftest import (CREATED, DELETED, NOT_FOUND, UPDATED, add_edge, add_node, create, data, meta, check_commit,
                      envelope, failure, run)

MISSING_GRAPH = ("not_found.engine.graph", "graph does not exist")
CONFLICT = (
    "invalid_argument.executor.as_of_conflict",
    "as_of and as_of_time are mutually exclusive: pass a commit timestamp or a wall-clock instant, not both",
)


def test_create_get_meta_list_and_delete(db):
    created = envelope(db, {"type": "graph_create", "graph": "g"})
    assert created["type"] == "graph_create_result"
    result = created["data"]
    assert list(result) == ["info", "effect", "commit"]
    assert result["effect"] == CREATED
    check_commit(result["commit"], 1, 0)
    version, timestamp = result["commit"]["version"], result["commit"]["timestamp"]
    assert result["info"] == {
        "graph": "g", "node_count": 0, "edge_count": 0, "created_version": version,
        "created_timestamp": timestamp, "updated_version": version, "updated_timestamp": timestamp,
        "import_pending": False,
    }
    assert list(result["info"]) == [
        "graph", "node_count", "edge_count", "created_version", "created_timestamp", "updated_version",
        "updated_timestamp", "import_pending",
    ]
    assert failure(db, {"type": "graph_create", "graph": "g"}) == ("already_exists.engine.graph", "graph already exists")

    # Metadata follows writes: counts, and the updated commit moves on.
    add_node(db, "a")
    info = envelope(db, {"type": "graph_get_meta", "graph": "g"})
    assert info["type"] == "graph_info_result"
    assert info["data"]["node_count"] == 1
    assert info["data"]["created_version"] == version
    assert info["data"]["updated_version"] > version

    assert failure(db, {"type": "graph_get_meta", "graph": "nope"}) == MISSING_GRAPH

    refused = failure(db, {"type": "graph_delete", "graph": "g"})
    assert refused == (
        "failed_precondition.engine.graph_not_empty",
        "graph `g` contains visible data; retry with force=true to delete it",
    )
    deleted = envelope(db, {"type": "graph_delete", "graph": "g", "force": True})
    assert deleted["type"] == "graph_delete_result"
    assert list(deleted["data"]) == ["graph", "effect", "commit"]
    assert deleted["data"]["effect"] == DELETED
    # The metadata and the node row are counted; nothing else of the graph is.
    check_commit(deleted["data"]["commit"], 0, 2)
    assert run(db, {"type": "graph_delete", "graph": "g"}) == (
        '{"type":"graph_delete_result","data":{"graph":"g","effect":{"applied":false,"kind":"not_found",'
        '"matched":false,"affected_count":0}}}'
    )
    # Re-created empty.
    again = create(db)
    assert again["info"]["node_count"] == 0
    assert data(db, {"type": "graph_list_nodes", "graph": "g"})["items"] == []


def test_list_graphs_in_byte_order_with_cursor(db):
    for name in ["b", "aa", "a", "B"]:
        create(db, name)
    page = envelope(db, {"type": "graph_list"})
    assert page == {"type": "graph_name_page", "data": {"items": ["B", "a", "aa", "b"], "has_more": False, "cursor": None}}
    first = data(db, {"type": "graph_list", "limit": 2})
    assert first == {"items": ["B", "a"], "has_more": True, "cursor": "a"}
    second = data(db, {"type": "graph_list", "limit": 2, "cursor": first["cursor"]})
    assert second == {"items": ["aa", "b"], "has_more": False, "cursor": None}
    assert data(db, {"type": "graph_list", "limit": 0}) == {"items": [], "has_more": False, "cursor": None}
    assert data(db, {"type": "graph_list", "limit": 2**64 - 1})["items"] == ["B", "a", "aa", "b"]
    assert failure(db, {"type": "graph_list", "cursor": "_x"}) == (
        "invalid_argument.engine.graph_name_reserved", "graph name is reserved for engine internals")


def test_node_writes_reads_and_removal(db):
    create(db)
    first = envelope(db, {"type": "graph_add_node", "graph": "g", "node_id": "a", "properties": {"z": 1, "a": [1]},
                          "object_type": "Person"})
    assert first["type"] == "graph_node_write_result"
    assert list(first["data"]) == ["graph", "node_id", "effect", "commit"]
    assert first["data"]["effect"] == CREATED
    # Node and metadata are counted, the type-index row is not.
    check_commit(first["data"]["commit"], 1, 0)

    got = envelope(db, {"type": "graph_get_node", "graph": "g", "node_id": "a"})
    assert got["type"] == "graph_node_result"
    commit = first["data"]["commit"]
    assert got["data"] == {"found": True, "value": {
        "graph": "g", "node_id": "a", "properties": {"a": [1], "z": 1}, "object_type": "Person",
        "version": commit["version"], "timestamp": commit["timestamp"]}}
    assert list(got["data"]["value"]) == ["graph", "node_id", "properties", "object_type", "version", "timestamp"]

    # Properties are replaced whole; no properties means the key is left out.
    second = add_node(db, "a", properties={"b": 2})
    assert second["effect"] == UPDATED
    assert data(db, {"type": "graph_get_node", "graph": "g", "node_id": "a"})["value"]["properties"] == {"b": 2}
    add_node(db, "bare")
    bare = data(db, {"type": "graph_get_node", "graph": "g", "node_id": "bare"})["value"]
    assert list(bare) == ["graph", "node_id", "version", "timestamp"]
    assert meta(db)["node_count"] == 2

    assert run(db, {"type": "graph_get_node", "graph": "g", "node_id": "zz"}) == (
        '{"type":"graph_node_result","data":{"found":false,"value":null}}')
    assert failure(db, {"type": "graph_get_node", "graph": "nope", "node_id": "a"}) == MISSING_GRAPH

    removed = data(db, {"type": "graph_remove_node", "graph": "g", "node_id": "a"})
    assert list(removed) == ["graph", "node_id", "effect", "commit"]
    assert removed["effect"] == DELETED
    check_commit(removed["commit"], 0, 1)
    missing = data(db, {"type": "graph_remove_node", "graph": "g", "node_id": "a"})
    assert missing == {"graph": "g", "node_id": "a", "effect": NOT_FOUND}
    assert failure(db, {"type": "graph_remove_node", "graph": "nope", "node_id": "a"}) == MISSING_GRAPH
    assert meta(db)["node_count"] == 1


def test_edges_weights_and_endpoint_errors(db):
    create(db)
    add_node(db, "a")
    add_node(db, "b")
    written = envelope(db, {"type": "graph_add_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b"})
    assert written["type"] == "graph_edge_write_result"
    assert list(written["data"]) == ["graph", "src", "edge_type", "dst", "effect", "commit"]
    assert written["data"]["effect"] == CREATED
    # The outgoing row and the metadata are counted; the reverse row is not.
    check_commit(written["data"]["commit"], 1, 0)
    got = run(db, {"type": "graph_get_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b"})
    c = written["data"]["commit"]
    assert got == ('{"type":"graph_edge_result","data":{"found":true,"value":{"graph":"g","src":"a","edge_type":'
                   '"knows","dst":"b","weight":1.0,"version":%d,"timestamp":%d}}}' % (c["version"], c["timestamp"]))

    replaced = add_edge(db, "a", "b", weight=2, properties={"since": 2020})
    assert replaced["effect"] == UPDATED
    edge = data(db, {"type": "graph_get_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b"})["value"]
    assert (edge["weight"], edge["properties"]) == (2.0, {"since": 2020})
    assert meta(db)["edge_count"] == 1

    endpoint = ("invalid_argument.engine.graph_edge_endpoint",
                "graph edge endpoints must exist before an edge can be written")
    assert failure(db, {"type": "graph_add_edge", "graph": "g", "src": "a", "edge_type": "t", "dst": "x"}) == endpoint
    assert failure(db, {"type": "graph_add_edge", "graph": "g", "src": "x", "edge_type": "t", "dst": "y"}) == endpoint
    assert meta(db)["edge_count"] == 1

    assert data(db, {"type": "graph_remove_edge", "graph": "g", "src": "a", "edge_type": "other", "dst": "b"}) == {
        "graph": "g", "src": "a", "edge_type": "other", "dst": "b", "effect": NOT_FOUND}
    removed = data(db, {"type": "graph_remove_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b"})
    assert list(removed) == ["graph", "src", "edge_type", "dst", "effect", "commit"]
    check_commit(removed["commit"], 0, 1)
    assert meta(db)["edge_count"] == 0


def test_removing_a_node_removes_its_edges(db):
    create(db)
    for node in ["a", "b", "c"]:
        add_node(db, node)
    add_edge(db, "a", "b")
    add_edge(db, "c", "a")
    add_edge(db, "a", "a")
    add_edge(db, "b", "c")
    assert meta(db)["edge_count"] == 4
    removed = data(db, {"type": "graph_remove_node", "graph": "g", "node_id": "a"})
    # The node and its three outgoing rows (one per edge) are counted.
    check_commit(removed["commit"], 0, 4)
    info = meta(db)
    assert (info["node_count"], info["edge_count"]) == (2, 1)
    assert data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "b", "direction": "both"})["items"][0]["dst"] == "c"


def test_list_nodes_by_prefix_and_cursor(db):
    create(db)
    for node in ["b", "aa", "ab", "a", "B"]:
        add_node(db, node)
    page = envelope(db, {"type": "graph_list_nodes", "graph": "g"})
    assert page["type"] == "graph_node_page"
    assert [n["node_id"] for n in page["data"]["items"]] == ["B", "a", "aa", "ab", "b"]
    first = data(db, {"type": "graph_list_nodes", "graph": "g", "limit": 2})
    assert [n["node_id"] for n in first["items"]] == ["B", "a"]
    assert (first["has_more"], first["cursor"]) == (True, "a")
    rest = data(db, {"type": "graph_list_nodes", "graph": "g", "cursor": "a"})
    assert [n["node_id"] for n in rest["items"]] == ["aa", "ab", "b"]
    assert (rest["has_more"], rest["cursor"]) == (False, None)
    prefixed = data(db, {"type": "graph_list_nodes", "graph": "g", "prefix": "a"})
    assert [n["node_id"] for n in prefixed["items"]] == ["a", "aa", "ab"]
    assert data(db, {"type": "graph_list_nodes", "graph": "g", "prefix": "a", "cursor": "b"})["items"] == []
    assert data(db, {"type": "graph_list_nodes", "graph": "g", "limit": 0}) == {
        "items": [], "has_more": False, "cursor": None}
    assert len(data(db, {"type": "graph_list_nodes", "graph": "g", "limit": 2**64 - 1})["items"]) == 5
    assert failure(db, {"type": "graph_list_nodes", "graph": "g", "prefix": ""}) == (
        "invalid_argument.engine.graph_node_id", "graph node id must not be empty")


def test_sample_positions(db):
    create(db)
    for i in range(10):
        add_node(db, "p%d" % i)
    sample = envelope(db, {"type": "graph_sample", "graph": "g", "count": 3})
    assert sample["type"] == "graph_sample_result"
    assert list(sample["data"]) == ["total_count", "items", "has_more", "cursor"]
    assert sample["data"]["total_count"] == 10
    assert [n["node_id"] for n in sample["data"]["items"]] == ["p0", "p3", "p6"]
    assert len(data(db, {"type": "graph_sample", "graph": "g"})["items"]) == 10
    assert data(db, {"type": "graph_sample", "graph": "g", "count": 0})["items"] == []
    assert len(data(db, {"type": "graph_sample", "graph": "g", "count": 100})["items"]) == 10


def test_neighbors_incoming_first_with_cursor_and_statuses(db):
    create(db)
    run(db, {"type": "kv_put", "key": "a2V5", "value": "dg=="})  # key "key"
    run(db, {"type": "kv_put", "key": "Z29uZQ==", "value": "dg=="})  # key "gone"
    run(db, {"type": "kv_delete", "key": "Z29uZQ=="})
    targets = {
        "present": {"primitive": "kv", "space": "default", "key": "key"},
        "deleted": {"primitive": "kv", "space": "default", "key": "gone"},
        "missing": {"primitive": "kv", "space": "default", "key": "never"},
        "malformed": {"primitive": "event", "space": "default", "key": "12x"},
        "unsupported": {"primitive": "vector", "space": "default", "key": "v"},
    }
    add_node(db, "hub")
    for name, target in targets.items():
        add_node(db, name, binding={"target": target})
        add_edge(db, "hub", name, edge_type="to")
    add_node(db, "plain")
    add_edge(db, "plain", "hub", edge_type="in")
    add_edge(db, "hub", "hub", edge_type="self")

    page = data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "both"})
    items = page["items"]
    legs = [(i["direction"], i["edge_type"], i["node_id"]) for i in items]
    assert legs == [
        ("incoming", "in", "plain"), ("incoming", "self", "hub"),
        ("outgoing", "self", "hub"),
        ("outgoing", "to", "deleted"), ("outgoing", "to", "malformed"), ("outgoing", "to", "missing"),
        ("outgoing", "to", "present"), ("outgoing", "to", "unsupported"),
    ]
    statuses = {i["node_id"]: i.get("target_status") for i in items}
    assert statuses == {"plain": None, "hub": None, "deleted": "deleted", "malformed": "malformed_target",
                        "missing": "missing", "present": "present", "unsupported": "unsupported"}
    first = items[0]
    assert list(first) == ["graph", "node_id", "src", "edge_type", "dst", "direction", "node", "edge"]
    assert (first["src"], first["dst"]) == ("plain", "hub")

    # Paging two at a time walks the same sequence.
    walked, cursor = [], None
    while True:
        command = {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "both", "limit": 2}
        if cursor:
            command["cursor"] = cursor
        step = data(db, command)
        walked += [(i["direction"], i["edge_type"], i["node_id"]) for i in step["items"]]
        if not step["has_more"]:
            assert step["cursor"] is None
            break
        cursor = step["cursor"]
    assert walked == legs
    assert data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "both",
                     "limit": 1})["cursor"] == "i\x1fin\x1fplain\x1fhub"

    assert len(data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "both",
                         "limit": 2**64 - 1})["items"]) == len(legs)
    filtered = data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "outgoing",
                         "edge_type": "to", "limit": 2})
    assert [i["node_id"] for i in filtered["items"]] == ["deleted", "malformed"]
    # An "o" cursor skips the incoming leg; an "i" cursor restarts an outgoing-only listing.
    assert data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "incoming",
                     "cursor": "o\x1fto\x1fa\x1fa"})["items"] == []
    assert len(data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "outgoing",
                         "cursor": "i\x1fzz\x1fz\x1fz"})["items"]) == 6
    assert data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "nobody", "direction": "both"})["items"] == []

    bad_cursor = "graph neighbor cursor does not have the four components this listing produces"
    for cursor in ["", "abc", "o\x1fa\x1fb", "o\x1fa\x1fb\x1fc\x1fd"]:
        assert failure(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "both",
                            "cursor": cursor, "limit": 0}) == ("invalid_argument.engine.graph_cursor", bad_cursor)
    assert failure(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "both",
                        "cursor": "b\x1fa\x1fb\x1fc"}) == (
        "invalid_argument.engine.graph_cursor", "graph neighbor cursor names a direction this listing never produces")
    assert failure(db, {"type": "graph_neighbors", "graph": "nope", "node_id": "hub", "direction": "both"}) == MISSING_GRAPH
    assert failure(db, {"type": "graph_neighbors", "graph": "g", "node_id": "hub", "direction": "both",
                        "edge_type": "_x"}) == (
        "invalid_argument.engine.graph_edge_type_reserved", "graph edge type is reserved for engine internals")


def test_cross_branch_binding_refused(db):
    create(db)
    target = {"primitive": "kv", "branch": "other", "space": "default", "key": "k"}
    code, message = failure(db, {"type": "graph_add_node", "graph": "g", "node_id": "a", "binding": {"target": target}})
    assert code == "unsupported.engine.graph_binding_cross_branch"
    assert message == ("graph relationship binding targets branch `other` but the node lives on branch `default`; "
                       "cross-branch bindings are not supported")
    same = dict(target, branch="default")
    assert add_node(db, "a", binding={"target": same})["effect"] == CREATED
    node = data(db, {"type": "graph_get_node", "graph": "g", "node_id": "a"})["value"]
    assert node["binding"] == {"target": {"primitive": "kv", "branch": "default", "space": "default", "key": "k"}}


@pytest.mark.parametrize(
    "command, expected",
    [
        ({"type": "graph_add_node", "graph": "", "node_id": "a"},
         ("invalid_argument.engine.graph_name", "graph name must not be empty")),
        ({"type": "graph_add_node", "graph": "a/b", "node_id": "a"},
         ("invalid_argument.engine.graph_name", "graph name must not contain `/`")),
        ({"type": "graph_add_node", "graph": "g", "node_id": "   "},
         ("invalid_argument.engine.graph_node_id", "graph node id must not be empty")),
        ({"type": "graph_add_node", "graph": "g", "node_id": "a", "properties": [1]},
         ("invalid_argument.engine.graph_properties", "graph properties must be a JSON object")),
        ({"type": "graph_add_node", "graph": "g", "node_id": "a", "object_type": "_t"},
         ("invalid_argument.engine.graph_type_name_reserved", "graph type name is reserved for engine internals")),
        ({"type": "graph_add_node", "graph": "g", "node_id": "a",
          "binding": {"target": {"primitive": "kv", "space": "_system_", "key": "k"}}},
         ("invalid_argument.engine.product_space_reserved", "product space is reserved for engine control data")),
        ({"type": "graph_add_edge", "graph": "g", "src": "a", "edge_type": "", "dst": ""},
         ("invalid_argument.engine.graph_edge_type", "graph edge type must not be empty")),
        ({"type": "graph_get_edge", "graph": "g", "src": "a", "edge_type": "t", "dst": "b", "as_of": 1,
          "as_of_time": 1, "branch": "nope"}, CONFLICT),
        ({"type": "graph_get_node", "graph": "g", "node_id": "a", "branch": "nope"},
         ("not_found.engine.branch", "branch `nope` does not exist")),
    ],
)
def test_check_order(db, command, expected):
    create(db)
    assert failure(db, command) == expected


def test_node_id_length_counts_bytes(db):
    create(db)
    assert add_node(db, "x" * 1024)["effect"] == CREATED
    code, message = failure(db, {"type": "graph_add_node", "graph": "g", "node_id": "\u00e9" * 513})
    assert code == "invalid_argument.engine.graph_node_id"
    assert message == "graph node id exceeds the maximum length (1026 bytes; the limit is 1024)"
