"""The four space commands on a cache database: exact envelopes and errors."""

import json

import pytest

from _velmordb import VelmorNativeError
from conftest import b64, check_commit, envelope, failure, native_status, run


EMPTY_LIST = '{"type":"space_list","data":{"items":["default"],"has_more":false,"cursor":null}}'


def test_a_new_database_lists_the_default_space(db):
    assert run(db, {"type": "space_list"}) == EMPTY_LIST
    assert run(db, ["space_list"]) == EMPTY_LIST
    assert run(db, ["space_list", None]) == EMPTY_LIST
    assert run(db, {"type": "space_list", "branch": "default"}) == EMPTY_LIST


def test_create_then_create_again(db):
    created = envelope(db, {"type": "space_create", "space": "s1"})
    assert created["type"] == "space_create_result"
    assert list(created["data"]) == ["space", "effect", "commit"]
    assert created["data"]["space"] == "s1"
    assert created["data"]["effect"] == {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
    check_commit(created["data"]["commit"], put_count=1, delete_count=0)

    assert run(db, {"type": "space_create", "space": "s1"}) == (
        '{"type":"space_create_result","data":{"space":"s1","effect":{"applied":false,"kind":"unchanged",'
        '"matched":true,"affected_count":0}}}'
    )
    # Creating the default space, which every branch has, changes nothing either.
    assert envelope(db, {"type": "space_create", "space": "default"})["data"]["effect"]["kind"] == "unchanged"


def test_list_and_exists_follow_creation_in_name_order(db):
    for space in ("zeta", "Alpha", "mid", "é"):
        run(db, {"type": "space_create", "space": space})
    assert envelope(db, {"type": "space_list"})["data"] == {
        "items": ["Alpha", "default", "mid", "zeta", "é"],
        "has_more": False,
        "cursor": None,
    }
    assert run(db, {"type": "space_exists", "space": "mid"}) == '{"type":"bool","data":true}'
    assert run(db, {"type": "space_exists", "space": "MID"}) == '{"type":"bool","data":false}'
    assert run(db, ["space_exists", None, "default"]) == '{"type":"bool","data":true}'


def test_spaces_belong_to_their_branch(db):
    run(db, {"type": "branch_create", "branch": "feature"})
    run(db, {"type": "space_create", "branch": "feature", "space": "only_here"})
    assert envelope(db, {"type": "space_list", "branch": "feature"})["data"]["items"] == ["default", "only_here"]
    assert envelope(db, {"type": "space_list"})["data"]["items"] == ["default"]
    assert run(db, {"type": "space_exists", "space": "only_here"}) == '{"type":"bool","data":false}'
    # Without a branch, the session's default branch is used.
    db.set_scope(branch="feature")
    assert envelope(db, {"type": "space_list"})["data"]["items"] == ["default", "only_here"]
    assert run(db, {"type": "space_exists", "space": "only_here"}) == '{"type":"bool","data":true}'


def test_delete_an_empty_space(db):
    run(db, {"type": "space_create", "space": "s1"})
    deleted = envelope(db, {"type": "space_delete", "space": "s1"})
    assert deleted["type"] == "space_delete_result"
    assert list(deleted["data"]) == ["space", "force", "deleted_rows", "effect", "commit"]
    assert deleted["data"]["space"] == "s1"
    assert deleted["data"]["force"] is False
    assert deleted["data"]["deleted_rows"] == 0
    assert deleted["data"]["effect"] == {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
    commit = deleted["data"]["commit"]
    assert list(commit) == ["version", "timestamp", "committed_at", "durability", "put_count", "delete_count"]
    assert run(db, {"type": "space_exists", "space": "s1"}) == '{"type":"bool","data":false}'
    assert run(db, {"type": "space_list"}) == EMPTY_LIST
    # The name can be used again.
    assert envelope(db, {"type": "space_create", "space": "s1"})["data"]["effect"]["kind"] == "created"


@pytest.mark.parametrize("force", [False, True])
def test_delete_a_space_that_does_not_exist(db, force):
    assert run(db, {"type": "space_delete", "space": "ghost", "force": force}) == (
        '{"type":"space_delete_result","data":{"space":"ghost","force":%s,"deleted_rows":0,"effect":'
        '{"applied":false,"kind":"not_found","matched":false,"affected_count":0}}}' % json.dumps(force)
    )


@pytest.mark.parametrize(
    "command",
    [
        {"type": "space_delete", "space": "default"},
        {"type": "space_delete", "space": "default", "force": True},
        ["space_delete", None, "default", True],
    ],
)
def test_the_default_space_cannot_be_deleted(db, command):
    assert failure(db, command) == ("invalid_argument.engine.space_delete_default", "default product space cannot be deleted")
    assert run(db, {"type": "space_list"}) == EMPTY_LIST


@pytest.mark.parametrize(
    "command",
    [
        {"type": "space_list", "branch": "nope"},
        {"type": "space_create", "branch": "nope", "space": "s"},
        {"type": "space_exists", "branch": "nope", "space": "s"},
        {"type": "space_delete", "branch": "nope", "space": "s"},
    ],
)
def test_unknown_branch(db, command):
    assert failure(db, command) == ("not_found.engine.branch", "branch `nope` does not exist")


@pytest.mark.parametrize("kind", ["space_create", "space_exists", "space_delete"])
@pytest.mark.parametrize(
    "space, code, message",
    [
        ("", "invalid_argument.engine.product_space", "product space must not be empty"),
        ("_system_", "invalid_argument.engine.product_space_reserved", "product space is reserved for engine control data"),
        ("_anything", "invalid_argument.engine.product_space_reserved", "product space is reserved for engine control data"),
        ("line\nfeed", "invalid_argument.engine.product_space", "product space contains an unsupported control byte"),
    ],
)
def test_bad_space_names(db, kind, space, code, message):
    # Refused before the branch is looked up: the branch here does not exist.
    assert failure(db, {"type": kind, "branch": "nope", "space": space}) == (code, message)


def test_overlong_space_name_reports_its_size(db):
    with pytest.raises(VelmorNativeError) as excinfo:
        run(db, {"type": "space_create", "space": "s" * 65536})
    status = native_status(excinfo)
    assert status["code"] == "invalid_argument.engine.product_space"
    assert status["message"] == "product space is too long (65536 bytes; the limit is 65535)"
    assert status["details"] == [
        {"key": "actual_bytes", "value": "65536"},
        {"key": "limit_bytes", "value": "65535"},
    ]


@pytest.mark.parametrize("kind", ["space_list", "space_create", "space_exists", "space_delete"])
def test_branch_name_is_checked_before_the_space(db, kind):
    command = {"type": kind, "branch": "_x"}
    if kind != "space_list":
        command["space"] = "_y"
    assert failure(db, command)[0] == "invalid_argument.engine.branch_name_reserved"


def test_session_space_scope_does_not_matter_to_space_commands(db):
    # The session space is still validated when the next command applies it.
    db.set_scope(space="_hidden")
    assert failure(db, {"type": "space_list"})[0] == "invalid_argument.engine.product_space_reserved"
    db.set_scope(space="elsewhere")
    assert run(db, {"type": "space_list"}) == EMPTY_LIST


# ---- spaces holding data ----------------------------------------------------------


def test_delete_a_space_holding_data(db):
    for key in ("a", "b", "c"):
        run(db, {"type": "kv_put", "space": "full", "key": b64(key), "value": b64("v")})
    # Writing into a space lists it.
    assert envelope(db, {"type": "space_list"})["data"]["items"] == ["default", "full"]
    assert failure(db, {"type": "space_delete", "space": "full"}) == (
        "failed_precondition.engine.space_not_empty",
        "product space `full` contains visible data; retry with force=true to delete it",
    )
    deleted = envelope(db, {"type": "space_delete", "space": "full", "force": True})["data"]
    assert (deleted["space"], deleted["force"], deleted["deleted_rows"]) == ("full", True, 3)
    assert deleted["effect"] == {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
    assert "commit" in deleted
    assert run(db, {"type": "space_exists", "space": "full"}) == '{"type":"bool","data":false}'
    found = envelope(db, {"type": "kv_get", "space": "full", "key": b64("a")})["data"]
    assert found["found"] is False


def test_writing_after_a_space_deletion_lists_the_space_again(db):
    # Repeated writes into a listed space skip the catalog reads; a deletion
    # in between must still make the next write list the space again.
    for round_ in range(2):
        for key in ("a", "b"):
            run(db, {"type": "kv_put", "space": "again", "key": b64(key + str(round_)), "value": b64("v")})
        assert envelope(db, {"type": "space_list"})["data"]["items"] == ["again", "default"]
        deleted = envelope(db, {"type": "space_delete", "space": "again", "force": True})["data"]
        assert deleted["deleted_rows"] == 2
        assert envelope(db, {"type": "space_list"})["data"]["items"] == ["default"]
    run(db, {"type": "kv_put", "space": "again", "key": b64("c"), "value": b64("v")})
    assert envelope(db, {"type": "space_list"})["data"]["items"] == ["again", "default"]
    assert envelope(db, {"type": "kv_get", "space": "again", "key": b64("a0")})["data"]["found"] is False
    assert envelope(db, {"type": "kv_get", "space": "again", "key": b64("c")})["data"]["found"] is True
