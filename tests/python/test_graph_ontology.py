"""Graph ontologies: the draft and frozen life cycle, enforcement, summaries and nodes by type."""

import pytest

from conftest import (CREATED, DELETED, NOT_FOUND, UPDATED, add_edge, add_node, create, data, check_commit, envelope,
                      failure, run)

FROZEN = ("failed_precondition.engine.graph_ontology_frozen", "graph ontology is frozen and cannot change")


def define_object(db, name, properties=None, graph="g"):
    command = {"type": "graph_define_object_type", "graph": graph, "name": name}
    if properties is not None:
        command["properties"] = properties
    return envelope(db, command)


def define_link(db, name, source, target, **extra):
    return envelope(db, {"type": "graph_define_link_type", "graph": "g", "name": name, "source": source,
                         "target": target, **extra})


def freeze(db):
    return envelope(db, {"type": "graph_freeze_ontology", "graph": "g"})


def test_draft_and_frozen_life_cycle(db):
    create(db)
    assert run(db, {"type": "graph_get_ontology", "graph": "g"}) == '{"type":"graph_ontology_result","data":null}'
    assert failure(db, {"type": "graph_freeze_ontology", "graph": "g"}) == (
        "failed_precondition.engine.graph_ontology_freeze",
        "ontology cannot freeze: ontology declares no object or link types")

    written = define_object(db, "Person", {"name": {"value_type": "string", "required": True}, "age": {}})
    assert written["type"] == "graph_ontology_write_result"
    assert list(written["data"]) == ["graph", "kind", "type_name", "effect", "commit"]
    assert (written["data"]["kind"], written["data"]["type_name"]) == ("object", "Person")
    assert written["data"]["effect"] == CREATED
    check_commit(written["data"]["commit"], 1, 0)
    assert define_object(db, "Person", {"name": {"required": True}})["data"]["effect"] == UPDATED

    link = define_link(db, "knows", "Person", "Robot", cardinality="many-to-many")["data"]
    assert (link["kind"], link["effect"]) == ("link", CREATED)
    assert failure(db, {"type": "graph_freeze_ontology", "graph": "g"}) == (
        "failed_precondition.engine.graph_ontology_freeze",
        "ontology cannot freeze: link type `knows` target references undeclared object type `Robot`")
    define_link(db, "builds", "Ghost", "Person")
    assert failure(db, {"type": "graph_freeze_ontology", "graph": "g"})[1] == (
        "ontology cannot freeze: link type `builds` source references undeclared object type `Ghost`")
    deleted = envelope(db, {"type": "graph_delete_link_type", "graph": "g", "name": "builds"})
    assert deleted["type"] == "graph_ontology_delete_result"
    assert deleted["data"]["effect"] == DELETED
    missing = data(db, {"type": "graph_delete_object_type", "graph": "g", "name": "Nothing"})
    assert missing == {"graph": "g", "kind": "object", "type_name": "Nothing", "effect": NOT_FOUND}
    define_object(db, "Robot")

    ontology = envelope(db, {"type": "graph_get_ontology", "graph": "g"})["data"]
    assert list(ontology) == ["graph", "status", "object_types", "link_types", "version", "timestamp"]
    assert ontology["status"] == "draft"
    assert ontology["object_types"] == [{"name": "Person", "properties": {"name": {"required": True}}},
                                        {"name": "Robot"}]
    assert ontology["link_types"] == [{"name": "knows", "source": "Person", "target": "Robot",
                                       "cardinality": "many-to-many"}]

    frozen = freeze(db)
    assert frozen["type"] == "graph_ontology_freeze_result"
    assert list(frozen["data"]) == ["graph", "object_types", "link_types", "commit"]
    assert (frozen["data"]["object_types"], frozen["data"]["link_types"]) == (2, 1)
    assert failure(db, {"type": "graph_freeze_ontology", "graph": "g"}) == FROZEN
    assert failure(db, {"type": "graph_define_object_type", "graph": "g", "name": "X"}) == FROZEN
    assert failure(db, {"type": "graph_delete_object_type", "graph": "g", "name": "Nothing"}) == FROZEN
    assert data(db, {"type": "graph_get_ontology", "graph": "g"})["status"] == "frozen"


def test_frozen_ontology_is_enforced_everywhere(db):
    create(db)
    # Written while the ontology is a draft: never checked.
    define_object(db, "Person", {"name": {"required": True}})
    add_node(db, "draft_node", object_type="Undeclared")
    define_object(db, "Robot")
    define_link(db, "owns", "Person", "Robot")
    freeze(db)

    node_type = ("failed_precondition.engine.graph_ontology_node_type",
                 "node object type `Alien` is not declared in the frozen ontology")
    required = ("failed_precondition.engine.graph_ontology_required_property",
                "node is missing required property `name` of object type `Person`")
    assert failure(db, {"type": "graph_add_node", "graph": "g", "node_id": "x", "object_type": "Alien"}) == node_type
    assert failure(db, {"type": "graph_add_node", "graph": "g", "node_id": "x", "object_type": "Person"}) == required
    add_node(db, "p", object_type="Person", properties={"name": None})
    add_node(db, "r", object_type="Robot")
    add_node(db, "plain")
    assert add_edge(db, "p", "r", edge_type="owns")["effect"] == CREATED
    assert add_edge(db, "plain", "r", edge_type="owns")["effect"] == CREATED
    assert failure(db, {"type": "graph_add_edge", "graph": "g", "src": "plain", "edge_type": "likes", "dst": "plain"}) == (
        "failed_precondition.engine.graph_ontology_edge_type",
        "edge type `likes` is not a declared link type in the frozen ontology")
    assert failure(db, {"type": "graph_add_edge", "graph": "g", "src": "r", "edge_type": "owns", "dst": "r"}) == (
        "failed_precondition.engine.graph_ontology_endpoint_type", "edge `owns` source must be `Person`, node is `Robot`")
    assert failure(db, {"type": "graph_add_edge", "graph": "g", "src": "p", "edge_type": "owns", "dst": "p"}) == (
        "failed_precondition.engine.graph_ontology_endpoint_type", "edge `owns` target must be `Robot`, node is `Person`")
    assert failure(db, {"type": "graph_batch_write", "graph": "g", "operations": [
        {"type": "upsert_node", "node_id": "q", "data": {"object_type": "Person"}}]}) == required
    assert failure(db, {"type": "graph_bulk_insert", "graph": "g", "nodes": [{"node_id": "q", "object_type": "Alien"}]}) == node_type

    summary = envelope(db, {"type": "graph_ontology_summary", "graph": "g"})
    assert summary["type"] == "graph_ontology_summary_result"
    body = summary["data"]
    assert body["object_types"] == [{"name": "Person", "properties": {"name": {"required": True}}, "node_count": 1},
                                    {"name": "Robot", "node_count": 1}]
    assert body["link_types"] == [{"name": "owns", "source": "Person", "target": "Robot", "edge_count": 2}]


def test_nodes_by_type_pages_in_byte_order(db):
    create(db)
    for node in ["a9", "a10", "B", "b"]:
        add_node(db, node, object_type="T")
    add_node(db, "other", object_type="U")
    page = envelope(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "T", "limit": 3})
    assert page["type"] == "graph_node_page"
    assert [n["node_id"] for n in page["data"]["items"]] == ["B", "a10", "a9"]
    assert (page["data"]["has_more"], page["data"]["cursor"]) == (True, "a9")
    rest = data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "T", "cursor": "a9"})
    assert ([n["node_id"] for n in rest["items"]], rest["has_more"]) == (["b"], False)
    assert data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "T", "limit": 0})["items"] == []
    assert failure(db, {"type": "graph_nodes_by_type", "graph": "nope", "object_type": "T", "limit": 0}) == (
        "not_found.engine.graph", "graph does not exist")
    # A retyped node moves between the indexes.
    add_node(db, "b", object_type="U")
    assert [n["node_id"] for n in data(db, {"type": "graph_nodes_by_type", "graph": "g", "object_type": "U"})["items"]] == ["b", "other"]


@pytest.mark.parametrize(
    "command, expected",
    [
        ({"type": "graph_define_object_type", "graph": "g", "name": "T",
          "properties": {"_a": {"value_type": "   "}, "": {}}},
         ("invalid_argument.engine.graph_type_hint", "graph property value-type hint must not be empty")),
        ({"type": "graph_define_object_type", "graph": "g", "name": "T", "properties": {"": {}}},
         ("invalid_argument.engine.graph_property_name", "graph property name must not be empty")),
        ({"type": "graph_define_link_type", "graph": "g", "name": "L", "source": "A", "target": "B",
          "cardinality": "One-to-one"},
         ("invalid_argument.engine.graph_type_hint",
          "graph link cardinality must be one of one-to-one, one-to-many, many-to-one, many-to-many")),
        ({"type": "graph_define_link_type", "graph": "g", "name": "L", "source": "_A", "target": "B"},
         ("invalid_argument.engine.graph_type_name_reserved", "graph type name is reserved for engine internals")),
        ({"type": "graph_get_ontology", "graph": "g", "as_of": 1, "as_of_time": 1}, (
            "invalid_argument.executor.as_of_conflict",
            "as_of and as_of_time are mutually exclusive: pass a commit timestamp or a wall-clock instant, not both")),
    ],
)
def test_ontology_argument_checks(db, command, expected):
    create(db)
    assert failure(db, command) == expected
