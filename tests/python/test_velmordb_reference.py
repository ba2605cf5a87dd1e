"""The command reference: docs/commands.md is the guide as generated now,
and every command's example is readable and answers its output kind."""

import re
from pathlib import Path

import pytest

import _velmordb
import velmordb
from velmordb._reference import EXAMPLES, OUTPUT_KINDS, OWN_FORMS, example, example_database, guide_text

ROOT = Path(__file__).resolve().parents[2]
TAGS = [command["type"] for command in velmordb.command_reference()]

# Examples that need a hub, a provider, a local model runtime or an input
# file to succeed.
NEEDS_OUTSIDE = {"hub_clone", "hub_info", "hub_list_datasets", "hub_get_dataset", "hub_list_refs",
                 "hub_list_yanked", "arrow_import", "inference_models_pull", "inference_generate",
                 "inference_tokenize", "inference_detokenize", "inference_embed", "inference_rank"}


def test_docs_commands_md_is_current():
    written = (ROOT / "docs" / "commands.md").read_text()
    assert written == guide_text(), "docs/commands.md is stale: run `velmor agents guide > docs/commands.md`"


def test_every_command_has_an_example_and_an_output_kind():
    assert len(TAGS) == 139
    assert sorted(EXAMPLES) == sorted(TAGS) and sorted(OUTPUT_KINDS) == sorted(TAGS)


def test_the_reference_carries_the_readers_fields():
    by_type = {c["type"]: c for c in velmordb.command_reference()}
    kv_put = {f["name"]: f for f in by_type["kv_put"]["fields"]}
    assert list(kv_put) == ["branch", "space", "key", "value"]
    assert (kv_put["key"]["type"], kv_put["key"]["presence"]) == ("bytes", "required")
    merge = {f["name"]: f for f in by_type["branch_merge"]["fields"]}["strategy"]
    assert (merge["presence"], merge["default"], merge["type"]) == ("defaulted", '"strict"',
                                                                      '"strict" | "source_wins"')
    event_list = {f["name"]: f for f in by_type["event_list"]["fields"]}
    assert event_list["after_sequence"]["alias"] == "cursor"


def test_every_record_a_field_names_is_described():
    records = {r["record"] for r in velmordb.record_reference()}
    families = {name.split("::")[0] for name in records}
    assert {"BatchKvEntry", "VectorMetadataFilter", "ChatRequest", "GraphBatchOperation::UpsertNode"} <= records
    named = set()
    for record in velmordb.command_reference() + velmordb.record_reference():
        for field in record["fields"]:
            kind = field["type"].replace("array of ", "").replace("object of ", "")
            named |= {n for n in kind.split(" or ") if re.fullmatch(r"[A-Z][A-Za-z]+", n)}
    assert named - records - families == set(OWN_FORMS)


def test_every_example_is_readable():
    handle = _velmordb.Handle.open_cache()
    handle.close()
    for tag in TAGS:
        # A closed handle still reads the command first: only a readable one
        # gets as far as the closed check.
        with pytest.raises(RuntimeError, match="database handle is closed"):
            handle.execute(velmordb._session.json.dumps(example(tag)))


def test_examples_answer_their_output_kind(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # the examples' files land here
    monkeypatch.setenv("VELMOR_HUB_URL", "http://127.0.0.1:9")
    for name in ("OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GOOGLE_API_KEY"):
        monkeypatch.delenv(name, raising=False)
    answered = set()
    for tag in TAGS:
        # Only the storage footprint needs a durable database.
        with (velmordb.open(tmp_path / "durable") if tag == "storage" else velmordb.memory()) as db:
            example_database(db)
            try:
                envelope = db.execute(example(tag))
            except velmordb.VelmorError:
                assert tag in NEEDS_OUTSIDE, f"the example of {tag} failed"
                continue
            assert envelope["type"] == OUTPUT_KINDS[tag], tag
            answered.add(tag)
    assert answered >= set(TAGS) - NEEDS_OUTSIDE
