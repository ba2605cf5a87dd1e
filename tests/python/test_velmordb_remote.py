"""velmordb over the network services: a hub clone with progress, and
generation and embeddings through a local OpenAI-style provider."""

import json

import pytest

import velmordb
from fake_provider import FakeProvider
from hub_server import BundleBuilder


def publish_one_row(hub, key, value):
    """Publishes the dataset "weather" holding one kv row on branch "main"."""
    builder = BundleBuilder(hub)
    record = BundleBuilder.kv_record(key, value, 1_700_000_000_000_000)
    builder.control_document(builder.default_control([builder.chunk(BundleBuilder.kv_frames([record]))],
                                                     record_count=1))
    builder.publish()


def test_clone_relays_progress_and_opens_as_a_database(hub, tmp_path):
    publish_one_row(hub, b"city", b"Oslo")
    events = []
    result = velmordb.clone("weather", tmp_path / "db", branch="main", hub_url=hub.url, progress=events.append)
    assert result["dataset"] == "weather" and result["object_count"] >= 1
    stages = [e["data"]["stage"] for e in events]
    assert stages[0] == "resolved" and stages[-1] == "done" and "object_fetched" in stages
    with velmordb.open(tmp_path / "db") as db:
        assert db.branch("main").kv.get("city") == b"Oslo"
    with pytest.raises(velmordb.VelmorError) as excinfo:
        velmordb.clone("weather", tmp_path / "db", branch="main", hub_url=hub.url)
    assert excinfo.value.code


def test_progress_true_without_a_callable_still_clones(hub, tmp_path):
    publish_one_row(hub, b"k", b"v")
    assert velmordb.clone("weather", tmp_path / "db", branch="main", hub_url=hub.url, progress=True)["dataset"]


def test_generate_and_embed(inference_env):
    def respond(request):
        if request.path.endswith("/embeddings"):
            inputs = request.json()["input"]
            return 200, {"data": [{"index": i, "embedding": [3, 4]} for i in range(len(inputs))]}
        return 200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": "Hi there"}}]}

    provider = FakeProvider(responder=respond)
    try:
        inference_env.setenv("OPENAI_API_KEY", "sk-test-0123456789abcdef")
        inference_env.setenv("OPENAI_BASE_URL", provider.url + "/v1")
        with velmordb.memory() as db:
            assert db.inference.generate_text("openai:m", "hello") == "Hi there"
            answer = db.inference.generate("openai:m", messages=[{"role": "user", "content": "x"}], max_tokens=5)
            assert answer["choices"][0]["message"]["content"] == "Hi there"
            assert json.loads(provider.requests[1].body)["max_tokens"] == 5
            assert db.inference.embed("openai:e", ["a", "b"]) == [[pytest.approx(0.6), pytest.approx(0.8)]] * 2
            assert any(m["name"] for m in db.inference.models())
    finally:
        provider.close()
