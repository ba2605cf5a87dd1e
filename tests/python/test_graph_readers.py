"""Reading the graph commands: object and array forms and the exact refusal texts."""

import json

import pytest

from conftest import add_node, data


def refusal(db, command):
    text = command if isinstance(command, str) else json.dumps(command)
    with pytest.raises(ValueError) as excinfo:
        db.execute(text)
    message = str(excinfo.value)
    assert message.startswith("invalid command: ")
    return message[len("invalid command: "):]


@pytest.mark.parametrize(
    "command, message",
    [
        ({"type": "graph_create"}, "missing field `graph`"),
        ({"type": "graph_create", "graph": None}, "invalid type: null, expected a string"),
        ({"type": "graph_create", "x": 1, "graph": 5}, "unknown field `x`, expected one of `branch`, `space`, `graph`"),
        ({"type": "graph_create", "graph": 5, "x": 1}, "invalid type: integer `5`, expected a string"),
        ('{"type":"graph_create","graph":"g","branch":null,"branch":"m"}', "duplicate field `branch`"),
        (["graph_create", "g"], "invalid length 2, expected struct variant Command::GraphCreate with 3 elements"),
        (["graph_create", None, None, "g", True], "invalid length 4, expected 3 elements in sequence"),
        ({"type": "graph_delete", "graph": "g", "force": None}, "invalid type: null, expected a boolean"),
        ({"type": "graph_delete", "graph": "g", "force": "true"}, 'invalid type: string "true", expected a boolean'),
        ({"type": "graph_list", "limit": -1}, "invalid value: integer `-1`, expected u64"),
        ({"type": "graph_list", "limit": 10.0}, "invalid type: floating point `10.0`, expected u64"),
        ({"type": "graph_list", "Limit": 5},
         "unknown field `Limit`, expected one of `branch`, `space`, `cursor`, `limit`, `as_of`, `as_of_time`"),
        (["graph_list", None, None, None, None, None, None, 1], "invalid length 7, expected 6 elements in sequence"),
        ({"type": "graph_nodes_by_type", "graph": "g"}, "missing field `object_type`"),
        (["graph_nodes_by_type", None, None, "g"],
         "invalid length 3, expected struct variant Command::GraphNodesByType with 8 elements"),
        ({"type": "graph_remove_node", "graph": "g", "node": "a"},
         "unknown field `node`, expected one of `branch`, `space`, `graph`, `node_id`"),
        ({"type": "graph_neighbors", "graph": "g", "node_id": "a", "direction": "both", "edge_types": []},
         "unknown field `edge_types`, expected one of `branch`, `space`, `graph`, `node_id`, `direction`, "
         "`edge_type`, `cursor`, `limit`, `as_of`, `as_of_time`"),
        ({"type": "graph_neighbors", "graph": "g", "node_id": "a"}, "missing field `direction`"),
        ({"type": "graph_neighbors", "graph": "g", "node_id": "a", "direction": "Both"},
         "unknown variant `Both`, expected one of `outgoing`, `incoming`, `both`"),
        ({"type": "graph_bindings_for_entity", "graph": "g", "target": {}},
         "unknown field `graph`, expected one of `branch`, `space`, `target`, `cursor`, `limit`, `as_of`, `as_of_time`"),
        ({"type": "graph_delete_link_type", "graph": "g", "name": "n", "cardinality": "x"},
         "unknown field `cardinality`, expected one of `branch`, `space`, `graph`, `name`"),
        ({"type": "graph_freeze_ontology", "graph": "g", "name": "x"},
         "unknown field `name`, expected one of `branch`, `space`, `graph`"),
        ({"type": "graph_define_link_type", "graph": "g", "name": "n", "source": "s"}, "missing field `target`"),
        ({"type": "graph_define_object_type", "graph": "g", "name": "n", "properties": None},
         "invalid type: null, expected a map"),
        ({"type": "graph_define_object_type", "graph": "g", "name": "n", "properties": {"p": {"required": None}}},
         "invalid type: null, expected a boolean"),
        ({"type": "graph_define_object_type", "graph": "g", "name": "n", "properties": {"p": [None, True, 1]}},
         "invalid length 3, expected 2 elements in sequence"),
        # Bindings and their targets skip keys they do not know.
        ({"type": "graph_add_node", "graph": "g", "node_id": "a",
          "binding": {"primitive": "kv", "space": "default", "key": "k"}}, "missing field `target`"),
        ({"type": "graph_add_node", "graph": "g", "node_id": "a", "binding": {"target": None}},
         "invalid type: null, expected struct GraphBindingTarget"),
        ({"type": "graph_add_node", "graph": "g", "node_id": "a",
          "binding": {"target": {"primitive": "KV", "space": "s", "key": "k"}}},
         "unknown variant `KV`, expected one of `kv`, `json`, `vector`, `event`, `graph`"),
        ({"type": "graph_add_node", "graph": "g", "node_id": "a", "binding": {"target": ["vector"]}},
         "invalid length 2, expected struct GraphBindingTarget with 4 elements"),
        ({"type": "graph_add_node", "graph": "g", "node_id": "a", "binding": [["kv", None, "s", "k"], 2]},
         "invalid length 2, expected 1 element in sequence"),
    ],
)
def test_command_refusals(db, command, message):
    assert refusal(db, command) == message


def batch(operations):
    return {"type": "graph_batch_write", "graph": "g", "operations": operations}


@pytest.mark.parametrize(
    "operation, message",
    [
        ({"node_id": "a"}, "missing field `type`"),
        ('{"type":"delete_node","type":"delete_node","node_id":"a"}', "duplicate field `type`"),
        ({"type": 4, "node_id": "a"}, "invalid value: integer `4`, expected variant index 0 <= i < 4"),
        ({"type": -1, "node_id": "a"}, "invalid type: integer `-1`, expected variant identifier"),
        ({"type": "Delete_node", "node_id": "a"},
         "unknown variant `Delete_node`, expected one of `upsert_node`, `delete_node`, `upsert_edge`, `delete_edge`"),
        ([], "missing field `type`"),
        (["delete_node"], "invalid length 0, expected struct variant GraphBatchOperation::DeleteNode with 1 element"),
        (["delete_node", "a", "b"], "invalid length 2, expected 1 element in sequence"),
        ("delete_node", 'invalid type: string "delete_node", expected internally tagged enum GraphBatchOperation'),
        (None, "invalid type: null, expected internally tagged enum GraphBatchOperation"),
        ({"type": "upsert_node", "node_id": "a"}, "missing field `data`"),
        ({"type": "upsert_node", "node_id": "a", "data": None}, "invalid type: null, expected struct GraphNodeData"),
        ({"type": "upsert_edge", "dst": "b"}, "missing field `src`"),
        ({"type": "delete_edge", "src": "a", "edge_type": "t", "dst": "b", "weight": 1},
         "unknown field `weight`, expected one of `src`, `edge_type`, `dst`"),
        ({"type": "delete_node", "node_id": "a", "data": {}}, "unknown field `data`, expected `node_id`"),
        ({"type": "upsert_node", "node_id": "a", "x": 1}, "unknown field `x`, expected `node_id` or `data`"),
        ({"type": "upsert_edge", "src": "a", "edge_type": "t", "dst": "b", "data": {"weight": "2"}},
         'invalid type: string "2", expected f64'),
        ({"type": "upsert_edge", "src": "a", "edge_type": "t", "dst": "b", "data": [1, None, 3]},
         "invalid length 3, expected 2 elements in sequence"),
        ({"type": "delete_node", "node_id": 5}, "invalid type: integer `5`, expected a string"),
    ],
)
def test_batch_operation_refusals(db, operation, message):
    if isinstance(operation, str) and operation.startswith("{"):
        text = '{"type":"graph_batch_write","graph":"g","operations":[%s]}' % operation
        assert refusal(db, text) == message
    else:
        assert refusal(db, batch([operation])) == message


def test_array_forms_and_skipped_keys_read(db):
    assert data(db, ["graph_create", None, None, "g"])["info"]["graph"] == "g"
    out = data(db, batch([
        ["upsert_node", "a", {"properties": {"x": 1}, "Note": [1, 2]}],
        {"node_id": "b", "data": [], "type": 0},
        ["upsert_edge", "a", "t", "b", [2]],
        {"type": 3, "src": "a", "edge_type": "t", "dst": "zz"},
    ]))
    assert [i["result"]["operation"] for i in out["items"]] == ["upsert_node", "upsert_node", "upsert_edge", "delete_edge"]
    edge = data(db, ["graph_get_edge", None, None, "g", "a", "t", "b"])["value"]
    assert edge["weight"] == 2.0
    node = data(db, {"type": "graph_add_node", "graph": "g", "node_id": "c", "binding": {
        "target": ["kv", None, "default", "k"], "extra": {"anything": [1]}}})
    assert node["effect"]["kind"] == "created"
    assert data(db, {"type": "graph_get_node", "graph": "g", "node_id": "c"})["value"]["binding"] == {
        "target": {"primitive": "kv", "space": "default", "key": "k"}}
    add_node(db, "d", binding={"target": {"primitive": {"graph": None}, "space": "default", "key": "k", "note": 1}})
    assert data(db, {"type": "graph_get_node", "graph": "g", "node_id": "d"})["value"]["binding"]["target"][
        "primitive"] == "graph"
