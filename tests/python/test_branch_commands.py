"""The ten branch commands on a cache database: exact envelopes and errors."""

import json
import uuid

import pytest

from _velmordb import VelmorNativeError
from conftest import b64, envelope, failure, native_status, run

DEFAULT_ID = "00000000-0000-0000-0000-000000000000"
DEFAULT_BRANCH = {
    "name": "default",
    "branch_id": DEFAULT_ID,
    "generation": 1,
    "status": "active",
    "parent": None,
    "created_at": None,
    "deleted_at": None,
    "state_revision": 0,
}
BRANCH_KEYS = ["name", "branch_id", "generation", "status", "parent", "created_at", "deleted_at", "state_revision"]


def data(db, command, kind):
    result = envelope(db, command)
    assert result["type"] == kind
    return result["data"]


def name_id(name):
    return str(uuid.uuid5(uuid.NAMESPACE_DNS, name))


def check_branch(info, name, parent=None, generation=1, status="active"):
    keys = list(info)
    expected_keys = list(BRANCH_KEYS)
    if "merge_parent" in info:
        expected_keys.insert(5, "merge_parent")
    assert keys == expected_keys
    assert info["name"] == name
    assert info["branch_id"] == (DEFAULT_ID if name == "default" else name_id(name))
    assert info["generation"] == generation
    assert info["status"] == status
    if parent is None:
        assert info["parent"] is None
    else:
        assert list(info["parent"]) == ["name", "branch_id", "generation", "fork_version", "fork_timestamp"]
        assert info["parent"]["name"] == parent
        assert info["parent"]["branch_id"] == (DEFAULT_ID if parent == "default" else name_id(parent))
        assert isinstance(info["parent"]["fork_version"], int)
    for key in ("created_at", "deleted_at"):
        assert info[key] is None or isinstance(info[key], int)
    assert isinstance(info["state_revision"], int)


def test_a_new_database_has_only_the_default_branch(db):
    assert run(db, {"type": "branch_list"}) == (
        '{"type":"branches","data":{"items":[' + json.dumps(DEFAULT_BRANCH, separators=(",", ":")) + "],"
        '"has_more":false,"cursor":null}}'
    )
    assert run(db, ["branch_list"]) == run(db, {"type": "branch_list"})
    assert envelope(db, {"type": "branch_get", "branch": "default"}) == {"type": "branch", "data": DEFAULT_BRANCH}


def test_create_get_and_list_in_name_order(db):
    for name in ("zeta", "Beta", "alpha", "ü"):
        check_branch(data(db, {"type": "branch_create", "branch": name}, "branch"), name)
    check_branch(data(db, {"type": "branch_get", "branch": "alpha"}, "branch"), "alpha")
    listed = data(db, {"type": "branch_list"}, "branches")
    assert [item["name"] for item in listed["items"]] == ["Beta", "alpha", "default", "zeta", "ü"]
    assert (listed["has_more"], listed["cursor"]) == (False, None)


def test_a_uuid_name_is_its_own_identity(db):
    name = "6f1c2a0e-1234-4d5e-8f00-0123456789ab"
    info = data(db, {"type": "branch_create", "branch": name}, "branch")
    assert info["branch_id"] == name


@pytest.mark.parametrize(
    "first, second, message",
    [
        ("feature", "feature", "branch `feature` already exists"),
        (None, "default", "branch `default` already exists"),
        (
            "feature",
            name_id("feature"),
            "branch `%s` derives the same storage identity as existing branch `feature`" % name_id("feature"),
        ),
        (
            name_id("feature"),
            "feature",
            "branch `feature` derives the same storage identity as existing branch `%s`" % name_id("feature"),
        ),
    ],
)
def test_create_refuses_a_taken_name_or_identity(db, first, second, message):
    if first is not None:
        run(db, {"type": "branch_create", "branch": first})
    assert failure(db, {"type": "branch_create", "branch": second}) == ("already_exists.engine.branch", message)


def test_fork_current_copies_the_source_head(db):
    run(db, {"type": "space_create", "space": "s1"})
    fork = data(db, {"type": "branch_fork_current", "source": "default", "branch": "f"}, "branch")
    check_branch(fork, "f", parent="default")
    assert fork["parent"]["generation"] == 1
    # The fork sees the source's spaces; later changes stay apart.
    assert data(db, {"type": "space_list", "branch": "f"}, "space_list")["items"] == ["default", "s1"]
    run(db, {"type": "space_create", "branch": "f", "space": "only_f"})
    assert data(db, {"type": "space_list"}, "space_list")["items"] == ["default", "s1"]
    # A fork of a fork names its own parent.
    grandchild = data(db, {"type": "branch_fork_current", "source": "f", "branch": "g"}, "branch")
    check_branch(grandchild, "g", parent="f")
    assert data(db, {"type": "space_list", "branch": "g"}, "space_list")["items"] == ["default", "only_f", "s1"]


def test_fork_at_version_and_timestamp(db):
    commit = data(db, {"type": "space_create", "space": "s1"}, "space_create_result")["commit"]
    run(db, {"type": "space_create", "space": "s2"})

    before = data(
        db,
        {"type": "branch_fork_at_version", "source": "default", "branch": "before", "version": commit["version"] - 1},
        "branch",
    )
    check_branch(before, "before", parent="default")
    assert before["parent"]["fork_version"] == commit["version"] - 1
    assert data(db, {"type": "space_list", "branch": "before"}, "space_list")["items"] == ["default"]

    at = data(
        db,
        {"type": "branch_fork_at_version", "source": "default", "branch": "at", "version": commit["version"]},
        "branch",
    )
    assert at["parent"]["fork_version"] == commit["version"]
    assert data(db, {"type": "space_list", "branch": "at"}, "space_list")["items"] == ["default", "s1"]

    dated = data(
        db,
        {"type": "branch_fork_at_timestamp", "source": "default", "branch": "dated", "timestamp": commit["timestamp"]},
        "branch",
    )
    check_branch(dated, "dated", parent="default")
    assert dated["parent"]["fork_timestamp"] == commit["timestamp"]
    assert data(db, {"type": "space_list", "branch": "dated"}, "space_list")["items"] == ["default", "s1"]


@pytest.mark.parametrize(
    "command",
    [
        {"type": "branch_fork_at_version", "source": "default", "branch": "x", "version": 999999},
        {"type": "branch_fork_at_timestamp", "source": "default", "branch": "x", "timestamp": 0},
    ],
)
def test_fork_outside_the_source_history_creates_nothing(db, command):
    code, _ = failure(db, command)
    assert code == "history_unavailable.engine.persistence_history"
    assert failure(db, {"type": "branch_get", "branch": "x"}) == ("not_found.engine.branch", "branch `x` does not exist")
    assert [item["name"] for item in data(db, {"type": "branch_list"}, "branches")["items"]] == ["default"]


@pytest.mark.parametrize(
    "command",
    [
        {"type": "branch_fork_current", "source": "nope", "branch": "x"},
        {"type": "branch_fork_at_version", "source": "nope", "branch": "x", "version": 1},
        {"type": "branch_fork_at_timestamp", "source": "nope", "branch": "x", "timestamp": 1},
    ],
)
def test_fork_from_a_missing_source(db, command):
    assert failure(db, command) == ("not_found.engine.branch", "source branch `nope` does not exist")


@pytest.mark.parametrize("kind", ["branch_fork_current", "branch_fork_at_version", "branch_fork_at_timestamp"])
def test_fork_onto_a_taken_name(db, kind):
    command = {"type": kind, "source": "default", "branch": "default", "version": 1, "timestamp": 1}
    if kind != "branch_fork_at_version":
        del command["version"]
    if kind != "branch_fork_at_timestamp":
        del command["timestamp"]
    assert failure(db, command) == ("already_exists.engine.branch", "branch `default` already exists")


def test_delete_then_recreate(db):
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "gone"})
    result = data(db, {"type": "branch_delete", "branch": "gone"}, "branch_delete_result")
    assert list(result) == ["deleted", "effect", "branch", "generation_before", "generation_after", "cleanup"]
    assert result["deleted"] is True
    assert result["effect"] == {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
    check_branch(result["branch"], "gone", parent="default", status="deleted")
    assert result["generation_before"] == 1
    assert list(result["cleanup"]) == ["removed_refs", "releasable_tables", "protected_tables"]

    assert failure(db, {"type": "branch_get", "branch": "gone"}) == ("not_found.engine.branch", "branch `gone` does not exist")
    assert [item["name"] for item in data(db, {"type": "branch_list"}, "branches")["items"]] == ["default"]

    # The name can be created again, as a new generation with no parent.
    again = data(db, {"type": "branch_create", "branch": "gone"}, "branch")
    check_branch(again, "gone", generation=2)
    assert data(db, {"type": "space_list", "branch": "gone"}, "space_list")["items"] == ["default"]


def test_delete_refusals(db):
    default_refused = ("invalid_argument.engine.branch_delete", "default branch cannot be deleted")
    last_refused = ("invalid_argument.engine.branch_delete", "delete would remove the last active branch")
    assert failure(db, {"type": "branch_delete", "branch": "default"}) == default_refused
    # With one active branch left, even an unknown name is refused as the last one.
    assert failure(db, {"type": "branch_delete", "branch": "nope"}) == last_refused
    run(db, {"type": "branch_create", "branch": "other"})
    assert failure(db, {"type": "branch_delete", "branch": "nope"}) == ("not_found.engine.branch", "branch `nope` does not exist")
    assert failure(db, {"type": "branch_delete", "branch": "default"}) == default_refused
    run(db, {"type": "branch_delete", "branch": "other"})
    assert failure(db, {"type": "branch_delete", "branch": "other"}) == last_refused
    assert data(db, {"type": "branch_get", "branch": "default"}, "branch") == DEFAULT_BRANCH


def test_diff_of_branches_without_user_data(db):
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    run(db, {"type": "space_create", "branch": "f", "space": "s1"})
    assert run(db, {"type": "branch_diff", "branch_a": "default", "branch_b": "f"}) == (
        '{"type":"branch_comparison","data":{"branch_a":"default","branch_b":"f","spaces":[]}}'
    )
    assert run(db, ["branch_diff", "f", "default", None]) == (
        '{"type":"branch_comparison","data":{"branch_a":"f","branch_b":"default","spaces":[]}}'
    )


@pytest.mark.parametrize(
    "a, b, message",
    [
        ("nope", "default", "branch `nope` does not exist"),
        ("default", "nope", "branch `nope` does not exist"),
        ("nope", "also_nope", "branch `nope` does not exist"),
    ],
)
def test_diff_of_a_missing_branch(db, a, b, message):
    assert failure(db, {"type": "branch_diff", "branch_a": a, "branch_b": b}) == ("not_found.engine.branch", message)


def test_preview_and_merge_of_a_fork_without_user_data(db):
    fork = data(db, {"type": "branch_fork_current", "source": "default", "branch": "f"}, "branch")
    fork_version = fork["parent"]["fork_version"]
    for kind, strategy in (("branch_preview", "strict"), ("branch_preview", "source_wins")):
        plan = data(db, {"type": kind, "source": "f", "target": "default", "strategy": strategy}, kind)
        assert list(plan) == [
            "source",
            "target",
            "branch_point",
            "strategy",
            "conflicts",
            "spaces_covered",
            "capabilities_covered",
            "capabilities_unsupported",
            "derived_state",
        ]
        assert (plan["source"], plan["target"], plan["strategy"], plan["conflicts"]) == ("f", "default", strategy, [])
        assert plan["branch_point"] == fork_version
        capabilities = plan["capabilities_covered"] + plan["capabilities_unsupported"]
        assert sorted(capabilities) == sorted(
            [
                "kv",
                "json",
                "vector",
                "vector_collection",
                "event",
                "graph_metadata",
                "graph_node",
                "graph_edge",
                "graph_ontology",
            ]
        )

    merged = data(db, {"type": "branch_merge", "source": "f", "target": "default"}, "branch_merge")
    assert (merged["source"], merged["target"], merged["strategy"]) == ("f", "default", "strict")
    assert (merged["applied"], merged["deleted"], merged["conflicts"]) == ([], [], [])
    keys = list(merged)
    assert keys[:4] == ["source", "target", "branch_point", "strategy"]
    assert keys[-7:] == [
        "applied",
        "deleted",
        "conflicts",
        "spaces_covered",
        "capabilities_covered",
        "capabilities_unsupported",
        "derived_state",
    ]
    assert set(keys[4:-7]) <= {"target_version", "target_timestamp"}


def test_merge_of_unrelated_branches_has_no_branch_point(db):
    run(db, {"type": "branch_create", "branch": "x"})
    expected = ("invalid_argument.engine.branch_point", "no branch point: the two branches are not in a direct fork lineage")
    assert failure(db, {"type": "branch_preview", "source": "x", "target": "default"}) == expected
    assert failure(db, {"type": "branch_merge", "source": "x", "target": "default"}) == expected


@pytest.mark.parametrize("kind", ["branch_merge", "branch_preview"])
@pytest.mark.parametrize("source, target", [("nope", "default"), ("default", "nope")])
def test_merge_of_a_missing_branch(db, kind, source, target):
    assert failure(db, {"type": kind, "source": source, "target": target}) == (
        "not_found.engine.branch",
        "branch `nope` does not exist",
    )


BAD_NAME = ("invalid_argument.engine.branch_name", "branch name must not be empty")


@pytest.mark.parametrize(
    "command",
    [
        {"type": "branch_get", "branch": ""},
        {"type": "branch_create", "branch": ""},
        {"type": "branch_delete", "branch": ""},
        {"type": "branch_fork_current", "source": "", "branch": "_reserved"},
        {"type": "branch_fork_current", "source": "nope", "branch": ""},
        {"type": "branch_fork_at_version", "source": "nope", "branch": "", "version": 1},
        {"type": "branch_fork_at_timestamp", "source": "", "branch": "x", "timestamp": 1},
        {"type": "branch_diff", "branch_a": "", "branch_b": "_x"},
        {"type": "branch_diff", "branch_a": "nope", "branch_b": ""},
        {"type": "branch_merge", "source": "", "target": "_x"},
        {"type": "branch_merge", "source": "nope", "target": ""},
        {"type": "branch_preview", "source": "nope", "target": ""},
    ],
)
def test_names_are_checked_in_order_before_the_catalog(db, command):
    assert failure(db, command) == BAD_NAME


@pytest.mark.parametrize(
    "name, code, message",
    [
        ("_x", "invalid_argument.engine.branch_name_reserved", "branch name is reserved for engine control data"),
        (" \t", "invalid_argument.engine.branch_name", "branch name must not be whitespace-only"),
        ("a\x7fb", "invalid_argument.engine.branch_name", "branch name contains an unsupported control byte"),
        (DEFAULT_ID, "invalid_argument.engine.branch_name", "branch name aliases a reserved branch identity"),
        ("01" * 16, "invalid_argument.engine.branch_name", "branch name aliases a reserved branch identity"),
        ("f0" * 16, "invalid_argument.engine.branch_name", "branch name aliases a reserved branch identity"),
    ],
)
def test_branch_name_rules(db, name, code, message):
    assert failure(db, {"type": "branch_create", "branch": name}) == (code, message)


def test_overlong_branch_name(db):
    with pytest.raises(VelmorNativeError) as excinfo:
        run(db, {"type": "branch_create", "branch": "b" * 256})
    status = native_status(excinfo)
    assert (status["code"], status["message"]) == (
        "invalid_argument.engine.branch_name",
        "branch name is too long (256 bytes; the limit is 255)",
    )
    check_branch(data(db, {"type": "branch_create", "branch": "b" * 255}, "branch"), "b" * 255)


def test_the_session_branch_does_not_change_branch_commands(db):
    run(db, {"type": "branch_create", "branch": "feature"})
    db.set_scope(branch="feature")
    assert data(db, {"type": "branch_get", "branch": "default"}, "branch") == DEFAULT_BRANCH
    # Deleting the session's branch is allowed; later commands that rely on
    # the session branch then fail until the scope changes.
    run(db, {"type": "branch_delete", "branch": "feature"})
    assert failure(db, {"type": "space_list"}) == ("not_found.engine.branch", "branch `feature` does not exist")
    db.set_scope(branch="default")
    assert data(db, {"type": "space_list"}, "space_list")["items"] == ["default"]


# ---- over real data -----------------------------------------------------------------


@pytest.fixture
def diverged(db):
    """default: a=1, b=2; fork f; f sets a=10, deletes b, adds c=3; default sets b=20."""

    def put(branch, key, value):
        return data(db, {"type": "kv_put", "branch": branch, "key": b64(key), "value": b64(value)}, "write_result")

    put("default", "a", "1")
    before_fork = put("default", "b", "2")["commit"]["timestamp"]
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    put("f", "a", "10")
    run(db, {"type": "kv_delete", "branch": "f", "key": b64("b")})
    put("f", "c", "3")
    put("default", "b", "20")
    return db, before_fork


def kv_value(db, branch, key):
    found = data(db, {"type": "kv_get", "branch": branch, "key": b64(key)}, "kv_versioned_value")
    return found["value"]["value"] if found["found"] else None


def test_diff_over_kv_rows(diverged):
    db, before_fork = diverged
    diff = data(db, {"type": "branch_diff", "branch_a": "default", "branch_b": "f"}, "branch_comparison")
    assert len(diff["spaces"]) == 1
    entry = diff["spaces"][0]
    assert list(entry) == ["space", "capability", "added", "removed", "modified"]
    assert (entry["space"], entry["capability"]) == ("default", "kv")
    assert [row["identity"] for row in entry["added"]] == [b64("c")]
    assert [row["identity"] for row in entry["removed"]] == [b64("b")]
    assert [row["identity"] for row in entry["modified"]] == [b64("a")]
    # Each row carries the newest version of its key on the branch that holds it: the fork for what it added or
    # changed, the default branch for what the fork removed.
    def newest(branch, key):
        return data(db, {"type": "kv_history", "branch": branch, "key": b64(key)}, "version_history")["items"][0]["version"]

    for row in entry["added"] + entry["removed"] + entry["modified"]:
        assert list(row) == ["identity", "version"]
    assert [row["version"] for row in entry["added"] + entry["removed"] + entry["modified"]] == [
        newest("f", "c"), newest("default", "b"), newest("f", "a")]

    # As of a time before either side changed, the branches agree.
    assert run(db, {"type": "branch_diff", "branch_a": "default", "branch_b": "f", "at_timestamp": before_fork}) == (
        '{"type":"branch_comparison","data":{"branch_a":"default","branch_b":"f","spaces":[]}}'
    )


def test_strict_merge_with_a_conflict_is_refused_and_preview_shows_it(diverged):
    db, _ = diverged
    plan = data(db, {"type": "branch_preview", "source": "f", "target": "default"}, "branch_preview")
    assert plan["conflicts"] == [
        {
            "capability": "kv",
            "space": "default",
            "identity": b64("b"),
            "target_value": b64("20"),
            "kind": "modify_delete_divergence",
            "strategy_result": "refused",
        }
    ]
    assert failure(db, {"type": "branch_merge", "source": "f", "target": "default"}) == (
        "conflict.engine.promotion",
        "promotion of `f` into `default` refused: 1 conflict(s)",
    )
    # Nothing was written.
    assert (kv_value(db, "default", "a"), kv_value(db, "default", "b"), kv_value(db, "default", "c")) == (
        b64("1"),
        b64("20"),
        None,
    )


def test_source_wins_merge_takes_the_source_rows(diverged):
    db, _ = diverged
    merged = data(
        db, {"type": "branch_merge", "source": "f", "target": "default", "strategy": "source_wins"}, "branch_merge"
    )
    assert list(merged)[:6] == ["source", "target", "branch_point", "strategy", "target_version", "target_timestamp"]
    assert merged["strategy"] == "source_wins"
    assert {(row["identity"], row.get("value")) for row in merged["applied"]} == {(b64("a"), b64("10")), (b64("c"), b64("3"))}
    assert merged["deleted"] == [{"capability": "kv", "space": "default", "identity": b64("b")}]
    assert [(c["identity"], c["strategy_result"]) for c in merged["conflicts"]] == [(b64("b"), "source_wins")]

    assert (kv_value(db, "default", "a"), kv_value(db, "default", "b"), kv_value(db, "default", "c")) == (
        b64("10"),
        None,
        b64("3"),
    )
    target = data(db, {"type": "branch_get", "branch": "default"}, "branch")
    assert list(target["merge_parent"]) == [
        "source_name",
        "source_branch_id",
        "source_generation",
        "merged_at",
        "merged_timestamp",
    ]
    assert target["merge_parent"]["source_name"] == "f"
    assert target["merge_parent"]["merged_at"] == merged["target_version"]


def test_equal_json_documents_written_on_both_sides_merge_without_conflict(db):
    run(db, {"type": "json_set", "key": "seed", "path": "$", "value": 0})
    run(db, {"type": "branch_fork_current", "source": "default", "branch": "f"})
    # Equal values, written at different instants and in different member order.
    run(db, {"type": "json_set", "key": "same", "path": "$", "value": {"a": 1, "b": [1, 2.5, "x"]}})
    run(db, {"type": "json_set", "key": "same", "path": "$", "value": {"b": [1, 2.5, "x"], "a": 1}, "branch": "f"})
    run(db, {"type": "json_set", "key": "other", "path": "$", "value": {"a": 1}})
    run(db, {"type": "json_set", "key": "other", "path": "$", "value": {"a": 2}, "branch": "f"})

    diff = data(db, {"type": "branch_diff", "branch_a": "default", "branch_b": "f"}, "branch_comparison")
    [json_diff] = [s for s in diff["spaces"] if s["capability"] == "json"]
    assert [entry["identity"] for entry in json_diff["modified"]] == [b64("other")]

    preview = data(db, {"type": "branch_preview", "source": "f", "target": "default"}, "branch_preview")
    assert [(c["identity"], c["kind"]) for c in preview["conflicts"]] == [(b64("other"), "value_divergence")]

    # With the differing document settled, the equal one alone is no conflict.
    run(db, {"type": "json_set", "key": "other", "path": "$", "value": {"a": 2}})
    assert data(db, {"type": "branch_preview", "source": "f", "target": "default"}, "branch_preview")["conflicts"] == []
    merged = data(db, {"type": "branch_merge", "source": "f", "target": "default"}, "branch_merge")
    assert (merged["applied"], merged["conflicts"]) == ([], [])
    assert envelope(db, {"type": "json_get", "key": "same", "path": "$"})["data"]["value"]["value"] == {"a": 1, "b": [1, 2.5, "x"]}


def test_a_full_durable_branch_catalog_refuses_plainly_and_loses_nothing(tmp_path):
    # The durable branch catalog keeps an entry for every branch the database
    # ever had, deleted ones included, up to its format's 4096. The branch
    # past that is refused before anything changes, as an invalid request:
    # never as damage, and the database goes on working and reopens whole.
    import os
    import shutil
    import tempfile

    from _velmordb import Handle

    # Four thousand catalog publications, each synced: seconds on a memory
    # file system, far longer on a disk.
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else str(tmp_path)
    path = tempfile.mkdtemp(dir=base, prefix="velmor-catalog-")
    try:
        db = Handle.open_durable(path)
        run(db, {"type": "kv_put", "key": b64("kept"), "value": b64("v")})
        created = 0
        status = None
        while created < 5000:
            name = "b%05d" % created
            try:
                run(db, {"type": "branch_create", "branch": name})
            except VelmorNativeError as error:
                status = json.loads(error.args[0])
                break
            if created % 2:
                run(db, {"type": "branch_delete", "branch": name})
            created += 1
        assert status is not None, "5000 branches were accepted"
        assert 4000 < created < 4096
        assert status["code"] == "invalid_argument.engine.persistence"
        assert status["retryable"] is False
        details = {d["key"]: d["value"] for d in status["details"]}
        assert "4096" in details["reason"]
        refused = "b%05d" % created
        names = [b["name"] for b in data(db, {"type": "branch_list"}, "branches")["items"]]
        assert refused not in names and "b%05d" % (created - 2) in names
        # Writes go on, and a name the catalog already holds can come back.
        run(db, {"type": "kv_put", "key": b64("after"), "value": b64("w")})
        run(db, {"type": "branch_create", "branch": "b00001"})
        db.close()
        db = Handle.open_durable(path)
        for key in ("kept", "after"):
            assert data(db, {"type": "kv_get", "key": b64(key)}, "kv_versioned_value")["found"]
        names = [b["name"] for b in data(db, {"type": "branch_list"}, "branches")["items"]]
        assert refused not in names and "b00001" in names
        db.close()
    finally:
        shutil.rmtree(path, ignore_errors=True)
