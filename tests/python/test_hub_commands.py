"""The five hub query commands against a local hub: outputs, requests, input
checks, client errors and the resolution of the hub URL."""

import json
import os

import pytest

from conftest import envelope, failure, run
from hub_server import Reply, problem

TS = "2026-01-02T03:04:05Z"
HASH = "blake3:" + "ab" * 32

INFO = {
    "protocol_version": "1", "server_implementation": "local", "server_version": "0.1",
    "hash_algorithm": "blake3", "max_object_size_bytes": 10, "max_manifest_size_bytes": 20,
    "max_dataset_size_bytes": 30, "supported_object_content_types": ["application/octet-stream"],
    "telemetry_endpoint_enabled": False,
}

SUMMARY = {
    "name": "weather", "description": "d", "size_bytes": 5, "downloads": 7, "primitives": ["kv", "events"],
    "tasks": [], "tags": ["t"], "license": "MIT", "default_branch": "main",
    "last_updated": "2026-01-02T03:04:05.500+00:00",
}

CARD = dict(SUMMARY, **{
    "owner": "o", "summary_excerpt": "s", "created": "2026-01-02T03:04:05.000-05:00", "manifest_hash": HASH,
    "engine_version_required": "^1.2", "format_version": "1", "capability_registry_version": 4294967295,
    "clone_command": "velmor clone weather", "readme": "# r",
})


def cmd(hub, kind, **fields):
    return dict({"type": kind, "hub_url": hub.url}, **fields)


def test_info_output_and_request(db, hub):
    hub.json("/v1/info", INFO)
    text = run(db, cmd(hub, "hub_info"))
    assert text == '{"type":"hub_info","data":' + json.dumps(INFO, separators=(",", ":")) + "}"
    (request,) = hub.requests
    assert request.target == "/v1/info"
    assert request.headers["User-Agent"] == "velmorhub-client/0.1.0"
    assert "Range" not in request.headers


def test_dataset_page_output_and_query_encoding(db, hub):
    hub.json("/v1/datasets", {"total": 9, "offset": 0, "limit": 20,
                              "items": [dict(SUMMARY, badge="official"), SUMMARY]})
    out = envelope(db, cmd(hub, "hub_list_datasets"))
    assert out["type"] == "hub_datasets"
    page = out["data"]
    assert list(page) == ["total", "offset", "limit", "items"]
    first, second = page["items"]
    assert list(first) == list(SUMMARY) + ["badge"] and first["badge"] == "official"
    assert list(second) == list(SUMMARY)  # no badge: left out
    assert second["last_updated"] == "2026-01-02T03:04:05.5Z"
    envelope(db, cmd(hub, "hub_list_datasets", sort="name", limit=20, tasks=["a", "b"]))
    envelope(db, cmd(hub, "hub_list_datasets", license="a/b c&d", size_max_bytes=5, tags=["x"],
                     primitives=["kv"], size_min_bytes=1, offset=3))
    assert [r.target for r in hub.requests] == [
        "/v1/datasets",
        "/v1/datasets?task=a&task=b&sort=name&limit=20",
        "/v1/datasets?tag=x&primitive=kv&license=a%2Fb+c%26d&size_min_bytes=1&size_max_bytes=5&offset=3",
    ]


def test_card_output_minimal_and_full(db, hub):
    hub.json("/v1/datasets/weather", CARD)
    card = envelope(db, cmd(hub, "hub_get_dataset", name="weather"))["data"]
    assert list(card) == list(SUMMARY) + ["owner", "summary_excerpt", "created", "manifest_hash",
                                          "engine_version_required", "format_version",
                                          "capability_registry_version", "clone_command", "readme"]
    assert card["created"] == "2026-01-02T03:04:05-05:00"
    full = dict(CARD, quick_start_snippets={"b": "2", "B": "1"}, frontmatter_extras={"z": {"y": 1, "x": None}},
                sample_preview={"kv": [{"key": "k", "value_summary": "v"}],
                                "events": [{"stream": "s", "timestamp": TS, "event_summary": "e"}]},
                schema={"vectors": {"collections": [{"name": "c", "dimension": 3, "count": 1, "metric": "dot"}]}},
                velmor_features={"branches": [{"name": "main", "is_default": True}],
                                 "time_travel_highlights": [], "multi_primitive_demos": ["m"]},
                citation="cite", provenance={"source": "s", "curator": "c"})
    hub.json("/v1/datasets/weather", full)
    text = run(db, cmd(hub, "hub_get_dataset", name="weather"))
    tail = text[text.index('"readme"'):]
    assert tail == (
        '"readme":"# r","quick_start_snippets":{"B":"1","b":"2"},"frontmatter_extras":{"z":{"x":null,"y":1}},'
        '"sample_preview":{"events":[{"event_summary":"e","stream":"s","timestamp":"2026-01-02T03:04:05Z"}],'
        '"kv":[{"key":"k","value_summary":"v"}]},'
        '"schema":{"vectors":{"collections":[{"count":1,"dimension":3,"metric":"dot","name":"c"}]}},'
        '"velmor_features":{"branches":[{"name":"main","is_default":true}],"time_travel_highlights":[],'
        '"multi_primitive_demos":["m"]},"citation":"cite","provenance":{"source":"s","curator":"c"}}}')


def test_refs_and_yanked_outputs(db, hub):
    hub.json("/v1/datasets/weather/refs", {"dataset": "weather", "default_branch": "main", "refs": [
        {"branch": "release/v2", "manifest_hash": HASH, "last_updated": "2026-01-02T05:04:05+02:00"}]})
    assert run(db, cmd(hub, "hub_list_refs", dataset="weather")) == (
        '{"type":"hub_refs","data":{"dataset":"weather","default_branch":"main","refs":[{"branch":"release/v2",'
        '"manifest_hash":"' + HASH + '","last_updated":"2026-01-02T05:04:05+02:00"}]}}')
    hub.json("/v1/yanked", {"generated_at": "2026-01-02T03:04:05.120Z", "total": 1, "items": [
        {"dataset": "weather", "branch": "main", "manifest_hash": HASH, "yanked_at": TS, "reason": "owner_request"}]})
    assert envelope(db, cmd(hub, "hub_list_yanked", since="2024-05-01T09:30:00Z"))["data"] == {
        "generated_at": "2026-01-02T03:04:05.12Z", "total": 1, "items": [
            {"dataset": "weather", "branch": "main", "manifest_hash": HASH, "yanked_at": TS,
             "reason": "owner_request"}]}
    envelope(db, cmd(hub, "hub_list_yanked"))
    assert [r.target for r in hub.requests] == [
        "/v1/datasets/weather/refs", "/v1/yanked?since=2024-05-01T09%3A30%3A00Z", "/v1/yanked"]


@pytest.mark.parametrize("command,code,message", [
    ({"type": "hub_list_datasets", "limit": 0, "size_min_bytes": 5, "size_max_bytes": 1},
     "invalid_argument.executor.hub_filter", "hub dataset list limit must be in the range 1..=200"),
    ({"type": "hub_list_datasets", "limit": 201}, "invalid_argument.executor.hub_filter",
     "hub dataset list limit must be in the range 1..=200"),
    ({"type": "hub_list_datasets", "size_min_bytes": 5, "size_max_bytes": 1}, "invalid_argument.executor.hub_filter",
     "hub dataset size_min_bytes must be less than or equal to size_max_bytes"),
    ({"type": "hub_get_dataset", "name": ""}, "invalid_argument.executor.hub_dataset",
     "dataset name is invalid: dataset name is empty"),
    ({"type": "hub_list_refs", "dataset": "a--b"}, "invalid_argument.executor.hub_dataset",
     "dataset name is invalid: dataset name must not contain `--`"),
    ({"type": "hub_list_yanked", "since": " 2026-09-02T00:00:00Z"}, "invalid_argument.executor.hub_since",
     "since timestamp must be RFC 3339: "),
    ({"type": "hub_list_yanked", "since": "2026-09-02"}, "invalid_argument.executor.hub_since",
     "since timestamp must be RFC 3339: "),
])
def test_inputs_are_checked_before_the_hub_is_resolved(db, hub, command, code, message):
    # An unusable hub URL is not even looked at.
    got_code, got_message = failure(db, dict(command, hub_url=""))
    assert got_code == code
    assert got_message.startswith(message) and (message.endswith(": ") or got_message == message)
    assert hub.requests == []


def test_accepted_bounds_pass(db, hub):
    hub.json("/v1/datasets", {"total": 0, "offset": 0, "limit": 1, "items": []})
    for fields in ({"limit": 1}, {"limit": 200}, {"size_min_bytes": 4, "size_max_bytes": 4}, {"size_min_bytes": 9}):
        assert envelope(db, cmd(hub, "hub_list_datasets", **fields))["data"]["items"] == []


PROBLEM_404 = problem(404, "VELMOR-API-RESOURCE-DATASET-NOT-FOUND", "Dataset Not Found", "no such dataset")


@pytest.mark.parametrize("kind,fields,reply,code,message", [
    ("hub_info", {}, Reply(400, problem(400, "VELMOR-API-INPUT-INVALID-PARAM", "Bad", "nope")),
     "invalid_argument.executor.hub_filter", "hub returned VELMOR-API-INPUT-INVALID-PARAM: nope"),
    ("hub_list_yanked", {}, Reply(400, problem(400, "X-CUSTOM", "Bad Title")),
     "invalid_argument.executor.hub_since", "hub returned X-CUSTOM: Bad Title"),
    ("hub_info", {}, Reply(404, PROBLEM_404), "not_found.executor.hub_resource",
     "hub returned VELMOR-API-RESOURCE-DATASET-NOT-FOUND: no such dataset"),
    ("hub_list_datasets", {}, Reply(404, PROBLEM_404), "not_found.executor.hub_resource",
     "hub returned VELMOR-API-RESOURCE-DATASET-NOT-FOUND: no such dataset"),
    ("hub_get_dataset", {"name": "weather"}, Reply(404, problem(404, "VELMOR-API-RESOURCE-NOT-FOUND", "Missing")),
     "not_found.executor.hub_dataset", "hub returned VELMOR-API-RESOURCE-NOT-FOUND: Missing"),
    ("hub_list_refs", {"dataset": "weather"}, Reply(404, PROBLEM_404), "not_found.executor.hub_dataset",
     "hub returned VELMOR-API-RESOURCE-DATASET-NOT-FOUND: no such dataset"),
    ("hub_info", {}, Reply(302, b"", {"Location": "/v1/elsewhere"}), "unavailable.executor.hub_transport",
     "protocol violation: V1 protocol doesn't use redirects; got 302 Found"),
    ("hub_info", {}, Reply(410, problem(410, "VELMOR-API-RESOURCE-REF-YANKED", "Gone",
                                        "yanked_at=2024-05-01T09:30:00Z; reason=dmca")),
     "unavailable.executor.hub_transport", "ref yanked at 2024-05-01 9:30:00.0 +00:00:00 (dmca)"),
    ("hub_info", {}, Reply(410, problem(410, "VELMOR-API-RESOURCE-REF-YANKED", "Gone",
                                        "yanked_at=2024-05-01T09:30:00Z; reason=DMCA")),
     "unavailable.executor.hub_transport",
     "protocol violation: 410 detail didn't match `yanked_at=<rfc3339>; reason=<wire-string>`: "
     "`yanked_at=2024-05-01T09:30:00Z; reason=DMCA`"),
    ("hub_info", {}, Reply(429, problem(429, "VELMOR-API-LIMITS-RATE-LIMITED", "Slow down")),
     "unavailable.executor.hub_transport", "429 Rate Limited; retry after 1s"),
    ("hub_info", {}, Reply(429, problem(429, "VELMOR-API-LIMITS-RATE-LIMITED", "Slow down"), {"Retry-After": "7"}),
     "unavailable.executor.hub_transport", "429 Rate Limited; retry after 7s"),
    ("hub_info", {}, Reply(503, problem(503, "VELMOR-API-SERVER-OVERLOADED", "Busy")),
     "unavailable.executor.hub_transport", "503 Service Unavailable service unavailable (retry-after: None)"),
    ("hub_info", {}, Reply(503, problem(503, "VELMOR-API-SERVER-OVERLOADED", "Busy"), {"Retry-After": "5"}),
     "unavailable.executor.hub_transport", "503 Service Unavailable service unavailable (retry-after: Some(5s))"),
    ("hub_info", {}, Reply(500, problem(500, "VELMOR-API-SERVER-INTERNAL", "Oops", "boom")),
     "unavailable.executor.hub_transport", "server error 500 Internal Server Error: boom"),
    ("hub_info", {}, Reply(403, problem(403, "X", "Forbidden", "no")),
     "unavailable.executor.hub_transport", "server error 403 Forbidden: no"),
])
def test_error_replies(db, hub, kind, fields, reply, code, message):
    hub.fault({"hub_info": "/v1/info", "hub_list_datasets": "/v1/datasets", "hub_list_yanked": "/v1/yanked",
               "hub_get_dataset": "/v1/datasets/weather", "hub_list_refs": "/v1/datasets/weather/refs"}[kind], reply)
    assert failure(db, cmd(hub, kind, **fields)) == (code, message)
    assert len(hub.requests) == 1  # sent once, never retried, redirect not followed


def test_bodies_that_do_not_decode(db, hub):
    page = b"<html>" + b"x" * 250 + b"</html>"
    hub.fault("/v1/info", Reply(502, page))
    code, message = failure(db, cmd(hub, "hub_info"))
    assert code == "unavailable.executor.hub_transport"
    assert message.startswith("protocol violation: error body didn't parse as ProblemDetails: ")
    assert message.endswith("; status=502 Bad Gateway; body=" + page[:200].decode() + "\u2026")
    hub.fault("/v1/info", Reply(404, b"x" * 200))
    assert failure(db, cmd(hub, "hub_info"))[1].endswith("; body=" + "x" * 200)
    for body in (b"", b'{"protocol_version":"1"} x', b"[]"):
        hub.fault("/v1/info", Reply(200, body))
        code, message = failure(db, cmd(hub, "hub_info"))
        assert code == "unavailable.executor.hub_transport"
        assert message.startswith("response body didn't deserialize: ")
    hub.fault("/v1/info", Reply(200, json.dumps(INFO).encode() + b" \n\t"))
    assert envelope(db, cmd(hub, "hub_info"))["type"] == "hub_info"


def compact(doc):
    return json.dumps(doc, separators=(",", ":"))


def column_after(text, fragment):
    """1-based column of the last character of `fragment`'s first occurrence."""
    return text.index(fragment) + len(fragment)


def ref_without_hash():
    body = compact({"dataset": "weather", "default_branch": "main",
                    "refs": [{"branch": "main", "last_updated": TS}]})
    return body, "missing field `manifest_hash` at line 1 column %d" % column_after(body, TS + '"}')


def info_with_text_flag():
    body = compact(dict(INFO, telemetry_endpoint_enabled="yes"))
    return body, 'invalid type: string "yes", expected a boolean at line 1 column %d' % column_after(body, '"yes"')


def card_with_wide_registry():
    body = compact(dict(CARD, capability_registry_version=4294967296))
    return body, ("invalid value: integer `4294967296`, expected u32 at line 1 column %d"
                  % column_after(body, "4294967296"))


def page_with_null_items():
    body = compact({"total": 1, "offset": 0, "limit": 20, "items": None})
    return body, "invalid type: null, expected a sequence at line 1 column %d" % column_after(body, "null")


def yanked_as_string():
    body = compact("all")
    return body, 'invalid type: string "all", expected struct YankedList at line 1 column 5'


@pytest.mark.parametrize("kind,fields,path,make", [
    ("hub_list_refs", {"dataset": "weather"}, "/v1/datasets/weather/refs", ref_without_hash),
    ("hub_info", {}, "/v1/info", info_with_text_flag),
    ("hub_get_dataset", {"name": "weather"}, "/v1/datasets/weather", card_with_wide_registry),
    ("hub_list_datasets", {}, "/v1/datasets", page_with_null_items),
    ("hub_list_yanked", {}, "/v1/yanked", yanked_as_string),
])
def test_replies_that_do_not_fit_the_records_fail_closed(db, hub, kind, fields, path, make):
    # The reply's own decoding refuses a missing field, a wrong type or an
    # unknown shape with its position; nothing reaches the caller as a record.
    body, reason = make()
    hub.fault(path, Reply(200, body.encode()))
    assert failure(db, cmd(hub, kind, **fields)) == (
        "unavailable.executor.hub_transport", "response body didn't deserialize: " + reason)


def test_replies_with_further_keys_convert_unchanged(db, hub):
    # Keys a newer hub adds are skipped at every level; the records are those of the plain reply.
    hub.json("/v1/datasets/weather/refs", {"dataset": "weather", "default_branch": "main", "refs": [
        {"branch": "main", "manifest_hash": HASH, "last_updated": TS}]})
    plain = run(db, cmd(hub, "hub_list_refs", dataset="weather"))
    hub.json("/v1/datasets/weather/refs", {"dataset": "weather", "default_branch": "main", "mirror": {"a": [1]},
                                           "refs": [{"branch": "main", "manifest_hash": HASH, "last_updated": TS,
                                                     "size": 3}]})
    assert run(db, cmd(hub, "hub_list_refs", dataset="weather")) == plain
    hub.json("/v1/datasets/weather", dict(CARD, rating=5, velmor_features={
        "branches": [{"name": "main", "is_default": True, "color": "red"}], "time_travel_highlights": [],
        "multi_primitive_demos": [], "extra": None}))
    card = envelope(db, cmd(hub, "hub_get_dataset", name="weather"))["data"]
    assert "rating" not in card
    assert card["velmor_features"] == {"branches": [{"name": "main", "is_default": True}],
                                       "time_travel_highlights": [], "multi_primitive_demos": []}


def test_refused_connection_and_timeouts(db, hub, monkeypatch):
    import socket
    # A port held bound but never listening refuses every connection, and no other program can take it meanwhile.
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        code, message = failure(db, {"type": "hub_info", "hub_url": "http://127.0.0.1:%d" % port})
    assert code == "unavailable.executor.hub_transport"
    assert message.startswith("network error (retryable=true): ")
    hub.json("/v1/info", INFO)
    monkeypatch.setenv("VELMOR_HUB_TIMEOUT_SECONDS", "0")
    assert failure(db, cmd(hub, "hub_info")) == ("unavailable.executor.hub_transport", "request timed out after 0ns")
    assert hub.requests == []
    monkeypatch.setenv("VELMOR_HUB_TIMEOUT_SECONDS", "+1")
    hub.fault("/v1/info", Reply(200, INFO, delay=2.5))
    assert failure(db, cmd(hub, "hub_info")) == ("unavailable.executor.hub_transport", "request timed out after 1s")
    for ignored in ("1s", "-1", " 1", "", "18446744073709551616"):
        monkeypatch.setenv("VELMOR_HUB_TIMEOUT_SECONDS", ignored)  # falls back to 30 s silently
        assert envelope(db, cmd(hub, "hub_info"))["type"] == "hub_info"


# ---- hub URL resolution -------------------------------------------------------

def info_via(db, hub, **fields):
    hub.json("/v1/info", INFO)
    before = len(hub.requests)
    out = envelope(db, dict({"type": "hub_info"}, **fields))
    assert len(hub.requests) == before + 1
    return out


def write(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text)


def test_resolution_order(db, hub, monkeypatch, tmp_path):
    unused = "http://127.0.0.1:9/"
    user = tmp_path / "xdg" / "velmor" / "config.toml"
    write(user, '[hub]\nurl = "%s"\n' % hub.url)
    info_via(db, hub)  # user file
    project = tmp_path / "work" / ".velmor" / "config.toml"
    write(project, 'hub = { url = "%s" }\n' % hub.url)
    write(user, '[hub]\nurl = "%s"\n' % unused)
    info_via(db, hub)  # project file before the user file
    monkeypatch.setenv("VELMOR_HUB_URL", "  %s  " % hub.url)
    write(project, '[hub]\nurl = "%s"\n' % unused)
    info_via(db, hub)  # environment before the files, spaces around ignored
    monkeypatch.setenv("VELMOR_HUB_URL", unused)
    info_via(db, hub, hub_url=hub.url)  # explicit before everything
    monkeypatch.setenv("VELMOR_HUB_URL", "")
    write(project, '[hub]\nurl = "%s"\n' % hub.url)
    info_via(db, hub)  # an empty variable counts as unset


def test_project_search_walks_up_and_stops_at_git(db, hub, monkeypatch, tmp_path):
    root = tmp_path / "repo"
    write(root / ".velmor" / "config.toml", '[hub]\nurl = "%s"\n' % hub.url)
    deep = root / "a" / "b"
    deep.mkdir(parents=True)
    monkeypatch.chdir(deep)
    (tmp_path / "repo" / ".git").mkdir()
    info_via(db, hub)  # two levels up, at the repository root
    (deep / ".velmor" / "config.toml").mkdir(parents=True)  # a directory is passed over
    info_via(db, hub)
    (deep / ".git").mkdir()  # the search ends in the working directory
    write(tmp_path / "xdg" / "velmor" / "config.toml", "[hub]\nurl = 5\n")
    user = str(tmp_path / "xdg" / "velmor" / "config.toml")
    assert failure(db, {"type": "hub_info"}) == ("invalid_argument.executor.hub_url",
                                                user + ": [hub].url is not a string")


def test_nearest_project_file_without_url_defers_to_user_file(db, hub, monkeypatch, tmp_path):
    write(tmp_path / "p" / ".velmor" / "config.toml", '[hub]\nurl = "http://127.0.0.1:9/"\n')
    write(tmp_path / "p" / "q" / ".velmor" / "config.toml", 'hub = "not a table"\n')
    (tmp_path / "p" / ".git").mkdir()
    monkeypatch.chdir(tmp_path / "p" / "q")
    write(tmp_path / "xdg" / "velmor" / "config.toml", '\ufeff[hub]\nurl = "%s"\n' % hub.url)
    info_via(db, hub)


@pytest.mark.parametrize("setup,label,message", [
    (("explicit", ""), "--hub", "not a valid URL: relative URL without a base"),
    (("explicit", "   "), "--hub", "not a valid URL: relative URL without a base"),
    (("explicit", "http://"), "--hub", "not a valid URL: empty host"),
    (("explicit", "http://h:99999/"), "--hub", "not a valid URL: invalid port number"),
    (("explicit", "http://[::1/"), "--hub", "not a valid URL: invalid IPv6 address"),
    (("explicit", "http://1.2.3.999/"), "--hub", "not a valid URL: invalid IPv4 address"),
    (("explicit", "http://a<b/"), "--hub", "not a valid URL: invalid domain character"),
    (("env", " \t\u00a0"), "VELMOR_HUB_URL", "value is whitespace-only"),
    (("env", "hub.example.com"), "VELMOR_HUB_URL", "not a valid URL: relative URL without a base"),
    (("project", '[hub]\nurl = 5\n'), "PROJECT", "[hub].url is not a string"),
    (("project", '[hub]\nurl = "nope"\n'), "PROJECT", "[hub].url is not a valid URL: relative URL without a base"),
    (("user", b"[hub]\nurl = \"\xff\"\n"), "USER", "unreadable: stream did not contain valid UTF-8"),
])
def test_resolution_errors(db, hub, monkeypatch, tmp_path, setup, label, message):
    where, value = setup
    project = tmp_path / "work" / ".velmor" / "config.toml"
    user = tmp_path / "xdg" / "velmor" / "config.toml"
    write(user, '[hub]\nurl = "%s"\n' % hub.url)  # never reached past a faulty source
    fields = {}
    if where == "explicit":
        fields["hub_url"] = value
        monkeypatch.setenv("VELMOR_HUB_URL", hub.url)
    elif where == "env":
        monkeypatch.setenv("VELMOR_HUB_URL", value)
    elif where == "project":
        write(project, value)
    else:
        write(user, value)
    label = {"PROJECT": str(project), "USER": str(user)}.get(label, label)
    assert failure(db, dict({"type": "hub_info"}, **fields)) == ("invalid_argument.executor.hub_url",
                                                                 label + ": " + message)
    assert hub.requests == []


def test_malformed_toml_names_line_and_column(db, hub, tmp_path):
    user = tmp_path / "xdg" / "velmor" / "config.toml"
    write(user, "[hub]\nurl = \n")
    code, message = failure(db, {"type": "hub_info"})
    assert code == "invalid_argument.executor.hub_url"
    assert message.startswith(str(user) + ": malformed TOML at line 2, column ")


def test_scheme_is_checked_when_the_transport_starts(db, hub):
    assert failure(db, {"type": "hub_info", "hub_url": "FTP://hub.example/"}) == (
        "unavailable.executor.hub_transport",
        "hub transport failed: invalid URL: base URL scheme must be http or https; got `ftp`")


def test_base_path_is_replaced_and_trailing_parts_dropped(db, hub):
    hub.json("/v1/info", INFO)
    envelope(db, {"type": "hub_info", "hub_url": hub.url + "/api/prefix/?x=1#f"})
    assert hub.requests[0].target == "/v1/info"


def test_credentials_in_the_hub_url_are_never_sent(db, hub):
    hub.json("/v1/info", INFO)
    envelope(db, {"type": "hub_info", "hub_url": hub.url.replace("http://", "http://user:secret@")})
    assert "Authorization" not in hub.requests[0].headers
