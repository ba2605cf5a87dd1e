"""A durable database under load and faults: one valid command completes on any budget (or is refused at once),
and a fault ends in a clear, non-retryable error when retrying cannot help, with nothing acknowledged lost."""

import base64
import json
import random
import threading

import pytest

from conftest import b64, data, failure_status, open_durable, run

MIB = 1 << 20


def mixed_load(db, rng, commands):
    """A mix of writes and reads as a user's application makes them: kv puts, JSON documents, events, vectors and
    point reads."""
    run(db, {"type": "vector_create_collection", "collection": "v", "dimension": 64, "metric": "cosine"})
    for i in range(commands):
        r = rng.random()
        if r < 0.5:
            run(db, {"type": "kv_put", "key": b64(f"k{rng.randrange(20000)}"), "value": b64(rng.randbytes(rng.randrange(100, 20000)))})
        elif r < 0.65:
            run(db, {"type": "json_set", "key": f"d{rng.randrange(5000)}", "path": "$",
                     "value": {"a": rng.random(), "t": "x" * rng.randrange(10, 500)}})
        elif r < 0.75:
            run(db, {"type": "event_append", "event_type": "e", "payload": {"i": i, "s": "y" * rng.randrange(10, 500)}})
        elif r < 0.85:
            run(db, {"type": "vector_upsert", "collection": "v", "key": f"v{rng.randrange(5000)}",
                     "vector": [rng.random() for _ in range(64)]})
        else:
            run(db, {"type": "kv_get", "key": b64(f"k{rng.randrange(20000)}")})


def answered(db, command, within=120):
    """Runs a command on a thread and returns ("ok", envelope) or ("error", status); a command still waiting
    after `within` seconds fails the test instead of hanging it."""
    result = {}

    def go():
        try:
            result["answer"] = ("ok", json.loads(run(db, command)))
        except Exception as error:  # noqa: BLE001 - the error status is what the test looks at
            result["answer"] = ("error", json.loads(error.args[0]) if error.args and error.args[0].startswith("{")
                                else str(error))

    thread = threading.Thread(target=go)
    thread.start()
    thread.join(within)
    assert not thread.is_alive(), f"{command['type']} never returned"
    return result["answer"]


@pytest.mark.parametrize("budget", [MIB, 4 * MIB])
def test_one_large_command_completes_after_a_backlog_on_a_small_budget(tmp_path, budget):
    path = tmp_path / "db"
    db = open_durable(path, memory_budget=budget)
    mixed_load(db, random.Random(3), 2900)
    big_event = {f"m{i}": i for i in range(30000)}
    big_value = bytes(range(256)) * (15 * MIB // 256)
    document = {"s": "q" * MIB}

    kind, answer = answered(db, {"type": "event_append", "event_type": "big", "payload": big_event})
    assert kind == "ok", answer
    sequence = answer["data"]["sequence"]
    assert answered(db, {"type": "kv_put", "key": b64("huge"), "value": b64(big_value)})[0] == "ok"
    assert answered(db, {"type": "json_set", "key": "bigdoc", "path": "$", "value": document})[0] == "ok"
    # A key storage cannot encode is refused at once, not after waiting for memory.
    kind, status = answered(db, {"type": "kv_put", "key": b64(b"k" * 1_400_000), "value": b64("v")})
    assert kind == "error" and status["code"] == "invalid_argument.engine.persistence", status
    assert "too large" in status["message"]
    # And the database goes on taking ordinary writes.
    run(db, {"type": "kv_put", "key": b64("after"), "value": b64("still")})
    db.close()

    db = open_durable(path, memory_budget=budget)
    try:
        value = data(db, {"type": "kv_get", "key": b64("huge")})["value"]["value"]
        assert base64.b64decode(value) == big_value
        assert data(db, {"type": "json_get", "key": "bigdoc", "path": "$"})["value"]["value"] == document
        assert data(db, {"type": "event_get", "sequence": sequence})["value"]["event"]["payload"] == big_event
        assert base64.b64decode(data(db, {"type": "kv_get", "key": b64("after")})["value"]["value"]) == b"still"
    finally:
        db.close()
