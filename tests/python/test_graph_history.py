"""Graphs read in the past and on forks, in branch diffs and in describe."""

from conftest import add_edge, add_node, create, data, meta, failure, run


def test_reads_as_of_earlier_commits(db):
    created = create(db)["commit"]
    first = add_node(db, "a", properties={"v": 1})["commit"]
    add_node(db, "b")
    edge = add_edge(db, "a", "b")["commit"]
    run(db, {"type": "graph_define_object_type", "graph": "g", "name": "T"})
    add_node(db, "a", properties={"v": 2})
    run(db, {"type": "graph_remove_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b"})

    at_first = first["timestamp"]
    old = data(db, {"type": "graph_get_node", "graph": "g", "node_id": "a", "as_of": at_first})["value"]
    assert old["properties"] == {"v": 1} and old["version"] == first["version"]
    listed = data(db, {"type": "graph_list_nodes", "graph": "g", "as_of": at_first})
    assert [n["node_id"] for n in listed["items"]] == ["a"]
    info = meta(db, as_of=at_first)
    assert (info["node_count"], info["edge_count"], info["updated_version"]) == (1, 0, first["version"])
    assert data(db, {"type": "graph_get_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b",
                     "as_of": edge["timestamp"]})["found"] is True
    assert data(db, {"type": "graph_get_edge", "graph": "g", "src": "a", "edge_type": "knows", "dst": "b"})["found"] is False
    neighbors = data(db, {"type": "graph_neighbors", "graph": "g", "node_id": "a", "direction": "outgoing",
                          "as_of": edge["timestamp"]})
    assert [i["node_id"] for i in neighbors["items"]] == ["b"]
    assert run(db, {"type": "graph_get_ontology", "graph": "g", "as_of": edge["timestamp"]}) == (
        '{"type":"graph_ontology_result","data":null}')
    assert data(db, {"type": "graph_get_ontology", "graph": "g"})["object_types"] == [{"name": "T"}]
    assert data(db, {"type": "graph_list", "as_of": created["timestamp"]})["items"] == ["g"]
    assert data(db, {"type": "graph_list", "as_of": created["timestamp"] - 1})["items"] == []
    # Before the graph existed the graph itself is missing.
    missing = ("not_found.engine.graph", "graph does not exist")
    assert failure(db, {"type": "graph_get_node", "graph": "g", "node_id": "a", "as_of": created["timestamp"] - 1}) == missing
    assert failure(db, {"type": "graph_get_meta", "graph": "g", "as_of": created["timestamp"] - 1}) == missing


def test_fork_sees_its_parent_and_nothing_later(db):
    create(db)
    add_node(db, "a")
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    add_node(db, "later")
    add_node(db, "mine", branch="f")
    assert [n["node_id"] for n in data(db, {"type": "graph_list_nodes", "graph": "g", "branch": "f"})["items"]] == [
        "a", "mine"]
    assert [n["node_id"] for n in data(db, {"type": "graph_list_nodes", "graph": "g"})["items"]] == ["a", "later"]
    assert meta(db, branch="f")["node_count"] == 2

    diff = data(db, {"type": "branch_diff", "branch_a": "default", "branch_b": "f"})
    capabilities = {entry["capability"]: entry for entry in diff["spaces"]}
    # Both sides hold two nodes, so their metadata rows agree.
    assert set(capabilities) == {"graph_node"}
    assert len(capabilities["graph_node"]["added"]) == 1 and len(capabilities["graph_node"]["removed"]) == 1

    add_edge(db, "a", "mine", branch="f")
    run(db, {"type": "graph_define_object_type", "graph": "g", "name": "T", "branch": "f"})
    diff = data(db, {"type": "branch_diff", "branch_a": "default", "branch_b": "f"})
    assert {entry["capability"] for entry in diff["spaces"]} == {
        "graph_metadata", "graph_node", "graph_edge", "graph_ontology"}


def test_describe_lists_graphs_with_counts(db):
    create(db, "b")
    create(db, "a")
    add_node(db, "x", graph="a")
    add_node(db, "y", graph="a")
    add_edge(db, "x", "y", graph="a")
    described = data(db, {"type": "describe"})
    assert described["primitives"]["graphs"] == [
        {"name": "a", "node_count": 2, "edge_count": 1},
        {"name": "b", "node_count": 0, "edge_count": 0},
    ]
