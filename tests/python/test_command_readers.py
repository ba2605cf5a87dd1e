"""Command texts refused by the kind readers reach Python as ValueError
"invalid command: <message>", the message carrying no text position."""

import json

import pytest

CASES = [
    # Reading rules shared by every command.
    ({"type": "kv_get", "Key": "YWJj"},
     "unknown field `Key`, expected one of `branch`, `space`, `key`, `as_of`, `as_of_time`"),
    ({"type": "ping", "branch": "main"}, "unknown field `branch`, there are no fields"),
    ({"type": "kv_put", "key": "YWJj"}, "missing field `value`"),
    (["kv_get"], "invalid length 2, expected struct variant Command::KvGet with 5 elements"),
    (["kv_delete", None, None, "YWJj", None], "invalid length 4, expected 3 elements in sequence"),
    ('{"type":"kv_get","branch":null,"key":"","branch":"b"}', "duplicate field `branch`"),
    ({"type": "kv_get", "key": "", "as_of": -1}, "invalid value: integer `-1`, expected u64"),
    ({"type": "kv_get", "key": "", "as_of": 1.0}, "invalid type: floating point `1.0`, expected u64"),
    # Byte values.
    ({"type": "kv_get", "key": "YQ"}, "invalid base64 bytes: Invalid padding"),
    ({"type": "kv_get", "key": "YQ==="}, "invalid base64 bytes: Invalid symbol 61, offset 2."),
    ({"type": "kv_get", "key": "Y"}, "invalid base64 bytes: Invalid input length: 1"),
    ({"type": "kv_get", "key": "YR=="}, "invalid base64 bytes: Invalid last symbol 82, offset 1."),
    ({"type": "kv_get", "key": [256]}, "invalid value: integer `256`, expected u8"),
    ({"type": "kv_get", "key": True},
     "invalid type: boolean `true`, expected a base64 string or an array of byte values"),
    # Enumerations.
    ({"type": "branch_merge", "source": "a", "target": "b", "strategy": "SOURCE_WINS"},
     "unknown variant `SOURCE_WINS`, expected `strict` or `source_wins`"),
    ({"type": "branch_merge", "source": "a", "target": "b", "strategy": {"strict": 1}},
     "invalid type: integer `1`, expected unit"),
    ({"type": "event_range", "start_seq": 0, "direction": 3},
     "invalid type: integer `3`, expected string or map"),
    # Family particulars.
    ({"type": "event_list", "cursor": 1, "after_sequence": 2}, "duplicate field `after_sequence`"),
    ({"type": "kv_batch_put", "entries": [{"key": "", "value": ""}, 5]},
     "invalid type: integer `5`, expected struct BatchKvEntry"),
    (["hub_clone", "dataset", "/tmp/dest"],
     "invalid length 2, expected struct variant Command::HubClone with 4 elements"),
    ({"type": "arrow_export", "primitive": "kv", "format": "json", "path": "p"},
     "unknown variant `json`, expected one of `parquet`, `csv`, `jsonl`"),
    ({"type": "graph_wcc", "graph": "g", "budget": [1, 2, 3]}, "invalid length 3, expected 2 elements in sequence"),
    ({"type": "json_create_index", "index_type": "tag"}, "missing field `name`"),
]


@pytest.mark.parametrize("command, message", CASES)
def test_reader_refusals_become_value_errors(db, command, message):
    text = command if isinstance(command, str) else json.dumps(command)
    with pytest.raises(ValueError) as excinfo:
        db.execute(text)
    assert str(excinfo.value) == "invalid command: " + message


def test_envelope_faults_keep_their_position_while_reader_faults_have_none(db):
    with pytest.raises(ValueError) as excinfo:
        db.execute("{}")
    assert str(excinfo.value) == "invalid command: missing field `type` at line 1 column 2"
    with pytest.raises(ValueError) as excinfo:
        db.execute('{"type": "health",\n "x": 1}')
    assert str(excinfo.value) == "invalid command: unknown field `x`, expected `branch`"
