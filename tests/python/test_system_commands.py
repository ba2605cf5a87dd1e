"""System and administration commands on a cache database: exact envelopes and errors."""

import json

import pytest

import _velmordb

from conftest import failure, run
ALL_CAPABILITIES = {
    "kv": True,
    "json": True,
    "event": True,
    "vector": True,
    "vector_index": True,
    "graph_core": True,
    "arrow": True,
    "inference": True,
}


def data(db, command):
    envelope = json.loads(run(db, command))
    assert envelope["type"] == EXPECTED_KIND[command["type"]]
    return envelope["data"]


EXPECTED_KIND = {
    "ping": "pong",
    "info": "database_info",
    "health": "health",
    "metrics": "metrics",
    "storage": "storage",
    "describe": "described",
    "config_get": "config",
    "configure_get_key": "config_value",
    "ipc_status": "ipc_status",
    "ipc_stop": "ipc_stop",
    "remote_get": "remote_origin_result",
    "branch_create": "branch",
    "space_create": "space_create_result",
}

NOT_FOUND_NOPE = ("not_found.engine.branch", "branch `nope` does not exist")


@pytest.mark.parametrize(
    "command, envelope",
    [
        ({"type": "ping"}, '{"type":"pong","data":{"version":"1.2.7"}}'),
        (
            {"type": "health"},
            '{"type":"health","data":{"status":"healthy","identity":"healthy","registry":"healthy",'
            '"branch_catalog":"healthy","space_catalog":"healthy","default_branch":"default","branch_count":1}}',
        ),
        (
            {"type": "metrics"},
            '{"type":"metrics","data":{"target":"cache","durable":false,"open":true,"branch_count":1,'
            '"space_count":1,"control_status":"healthy"}}',
        ),
        (
            {"type": "config_get"},
            '{"type":"config","data":{"target":"cache","created":true,"durable":false,"default_branch":"default"}}',
        ),
        (
            {"type": "describe"},
            '{"type":"described","data":{"version":"1.2.7","target":"cache","default_branch":"default",'
            '"branch":"default","branches":["default"],"spaces":["default"],"primitives":{"kv_count":0,'
            '"json_count":0,"event_count":0,"vector_collections":[],"graphs":[]},"config":{"target":"cache",'
            '"created":true,"durable":false,"default_branch":"default"},"capabilities":{"kv":true,"json":true,'
            '"event":true,"vector":true,"vector_index":true,"graph_core":true,"arrow":true,"inference":true}}}',
        ),
        (
            {"type": "ipc_status"},
            '{"type":"ipc_status","data":{"is_owner":true,"hosting":false,"client_count":0}}',
        ),
        ({"type": "ipc_stop"}, '{"type":"ipc_stop","data":{"stopped":false}}'),
        ({"type": "remote_get"}, '{"type":"remote_origin_result","data":{"origin":null}}'),
    ],
)
def test_exact_envelopes_of_a_new_cache_database(db, command, envelope):
    assert run(db, command) == envelope
    # Asking twice changes nothing: none of these commands writes.
    assert run(db, command) == envelope


def test_info_reports_the_budget_derived_from_the_host(db):
    text = run(db, {"type": "info"})
    info = json.loads(text)["data"]
    assert list(info) == [
        "version",
        "target",
        "created",
        "durable",
        "default_branch",
        "branch_count",
        "space_count",
        "memory_budget",
        "open",
    ]
    budget = info.pop("memory_budget")
    assert info == {
        "version": "1.2.7",
        "target": "cache",
        "created": True,
        "durable": False,
        "default_branch": "default",
        "branch_count": 1,
        "space_count": 1,
        "open": True,
    }
    assert list(budget) == ["total_bytes", "source", "usable_host_bytes"]
    assert budget["source"] == "derived_from_host"
    # What the host has free changes from one moment to the next; the budget
    # is a quarter of what was read, at most 8 GiB.
    assert budget["total_bytes"] == min(budget["usable_host_bytes"] // 4, 8 << 30)
    assert 0 < budget["usable_host_bytes"] <= host_memory_total()


@pytest.mark.parametrize("host,total", [(6 << 30, 3 << 29), (64 << 30, 8 << 30), (4194308, 1048577),
                                        (4194307, 1 << 20)])
def test_the_budget_is_a_quarter_of_the_host_memory_up_to_8_gib(monkeypatch, host, total):
    monkeypatch.setenv("VELMOR_HOST_MEMORY_BYTES", str(host))
    db = _velmordb.Handle.open_cache()
    try:
        assert data(db, {"type": "info"})["memory_budget"] == {
            "total_bytes": total, "source": "derived_from_host", "usable_host_bytes": host}
    finally:
        db.close()


def host_memory_total():
    """MemTotal of /proc/meminfo, in bytes."""
    for line in open("/proc/meminfo"):
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no MemTotal in /proc/meminfo")


def test_views_follow_the_named_branch_but_report_the_database_default(db):
    run(db, {"type": "branch_create", "branch": "feature"})
    run(db, {"type": "space_create", "branch": "feature", "space": "s1"})
    info = data(db, {"type": "info", "branch": "feature"})
    assert (info["default_branch"], info["branch_count"], info["space_count"]) == ("default", 2, 2)
    assert data(db, {"type": "info"})["space_count"] == 1
    metrics = data(db, {"type": "metrics", "branch": "feature"})
    assert (metrics["branch_count"], metrics["space_count"]) == (2, 2)

    described = data(db, {"type": "describe", "branch": "feature", "space": "s1"})
    assert described["default_branch"] == "default"
    assert described["branch"] == "feature"
    assert described["branches"] == ["default", "feature"]
    assert described["spaces"] == ["default", "s1"]
    assert described["capabilities"] == ALL_CAPABILITIES

    # The session scope supplies the branch when the command names none.
    db.set_scope(branch="feature")
    assert data(db, {"type": "info"})["space_count"] == 2
    assert data(db, {"type": "health"})["space_catalog"] == "healthy"
    assert data(db, {"type": "describe"})["branch"] == "feature"


def test_unknown_branch(db):
    for kind in ("info", "metrics", "storage", "describe"):
        assert failure(db, {"type": kind, "branch": "nope"}) == NOT_FOUND_NOPE, kind
    assert data(db, {"type": "health", "branch": "nope"}) == {
        "status": "unhealthy",
        "identity": "healthy",
        "registry": "healthy",
        "branch_catalog": "healthy",
        "space_catalog": "missing",
        "default_branch": "default",
        "branch_count": 1,
    }


def test_deleted_branch_is_unknown_to_the_views(db):
    run(db, {"type": "branch_create", "branch": "gone"})
    run(db, {"type": "branch_delete", "branch": "gone"})
    assert failure(db, {"type": "info", "branch": "gone"}) == ("not_found.engine.branch", "branch `gone` does not exist")
    health = data(db, {"type": "health", "branch": "gone"})
    assert (health["status"], health["space_catalog"], health["branch_count"]) == ("unhealthy", "missing", 1)


@pytest.mark.parametrize(
    "branch, code, message",
    [
        ("", "invalid_argument.engine.branch_name", "branch name must not be empty"),
        ("   ", "invalid_argument.engine.branch_name", "branch name must not be whitespace-only"),
        ("_x", "invalid_argument.engine.branch_name_reserved", "branch name is reserved for engine control data"),
        ("a\nb", "invalid_argument.engine.branch_name", "branch name contains an unsupported control byte"),
    ],
)
@pytest.mark.parametrize("kind", ["info", "health", "metrics", "storage", "describe"])
def test_bad_branch_names(db, kind, branch, code, message):
    assert failure(db, {"type": kind, "branch": branch}) == (code, message)


@pytest.mark.parametrize(
    "space, code, message",
    [
        ("", "invalid_argument.engine.product_space", "product space must not be empty"),
        ("_system_", "invalid_argument.engine.product_space_reserved", "product space is reserved for engine control data"),
        ("_x", "invalid_argument.engine.product_space_reserved", "product space is reserved for engine control data"),
        ("a\x00b", "invalid_argument.engine.product_space", "product space contains an unsupported control byte"),
    ],
)
def test_describe_bad_space(db, space, code, message):
    assert failure(db, {"type": "describe", "space": space}) == (code, message)
    # The branch is checked first.
    assert failure(db, {"type": "describe", "branch": "", "space": space})[0] == "invalid_argument.engine.branch_name"


def test_describe_of_a_space_never_created_counts_nothing(db):
    described = data(db, {"type": "describe", "space": "never"})
    assert described["primitives"] == {
        "kv_count": 0,
        "json_count": 0,
        "event_count": 0,
        "vector_collections": [],
        "graphs": [],
    }
    assert described["spaces"] == ["default"]


def test_storage_on_a_cache_database(db):
    expected = (
        "unsupported.engine.persistence_capability",
        "the storage footprint needs a durable database; a cache database holds no durable objects",
    )
    assert failure(db, {"type": "storage"}) == expected
    assert failure(db, {"type": "storage", "audit": True}) == expected
    assert failure(db, ["storage", None, True]) == expected


@pytest.mark.parametrize(
    "key, value",
    [
        ("  Target ", "cache"),
        ("target", "cache"),
        ("DEFAULT_BRANCH", "default"),
        ("\u3000default_branch\t", "default"),
        ("created", "true"),
        ("Durable", "false"),
        ("no_such_key", None),
        ("targét", None),
    ],
)
def test_configure_get_key(db, key, value):
    assert json.loads(run(db, {"type": "configure_get_key", "key": key})) == {"type": "config_value", "data": value}


@pytest.mark.parametrize("key", ["", " ", "\t\n", "\u2003"])
def test_configure_get_key_refuses_an_empty_key(db, key):
    assert failure(db, {"type": "configure_get_key", "key": key}) == (
        "invalid_argument.engine.config_key",
        "config key must not be empty",
    )


def test_ipc_stop_twice_and_status_after(db):
    for _ in range(2):
        assert run(db, {"type": "ipc_stop"}) == '{"type":"ipc_stop","data":{"stopped":false}}'
    assert data(db, {"type": "ipc_status"}) == {"is_owner": True, "hosting": False, "client_count": 0}


def test_array_forms(db):
    assert run(db, ["info", "default"]) == run(db, {"type": "info"})
    assert run(db, ["describe", None, "default"]) == run(db, {"type": "describe"})
    assert run(db, ["configure_get_key", "target"]) == '{"type":"config_value","data":"cache"}'
