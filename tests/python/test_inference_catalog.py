"""Model catalog, listings, capability, status and availability refusals."""

import json

import pytest

from conftest import envelope, failure_status

LOCAL_REMEDY = (
    "this build runs cloud models only, and a bare model name means a local model. Either name a cloud model "
    "instead \u2014 `openai:<model>`, `google:<model>` or `anthropic:<model>` \u2014 or run `velmor inference "
    "install-local` to add local execution."
)

LISTING_KEYS = ["name", "task", "architecture", "default_quant", "embedding_dim", "is_local", "runnable",
                "local_path", "size_bytes", "hf_repo"]


def data(db, command):
    return envelope(db, command)["data"]


def details(status):
    return [(d["key"], d["value"]) for d in status.get("details", [])]


def test_listing_rows_and_gpt2_quant_choice(inference_env):
    (inference_env.models_dir / "gpt2.Q4_K_M.gguf").write_bytes(b"gguf")
    (inference_env.models_dir / "gpt2.Q8_0.gguf").write_bytes(b"")  # empty: not present
    (inference_env.models_dir / "all-MiniLM-L6-v2.F16.gguf").mkdir()  # a directory: not present
    db = inference_env.open()

    page = envelope(db, {"type": "inference_models_list"})
    assert page["type"] == "inference_models"
    assert list(page["data"]) == ["items", "has_more", "cursor"]
    assert page["data"]["has_more"] is False and page["data"]["cursor"] is None
    rows = page["data"]["items"]
    assert [r["name"] for r in rows] == ["miniLM", "nomic-embed", "bge-m3", "gemma-embed", "gpt2", "tinyllama",
                                         "qwen3:1.7b", "gemma3:1b", "phi3.5", "llama3.1:8b", "qwen3:8b"]
    assert all(list(r) == LISTING_KEYS for r in rows)
    assert rows[0] == {"name": "miniLM", "task": "embed", "architecture": "bert", "default_quant": "f16",
                       "embedding_dim": 384, "is_local": False, "runnable": False, "local_path": None,
                       "size_bytes": 45000000, "hf_repo": "velmorlab-org/all-MiniLM-L6-v2-GGUF"}
    gpt2 = rows[4]
    assert (gpt2["default_quant"], gpt2["is_local"], gpt2["size_bytes"], gpt2["local_path"]) == (
        "q8_0", False, 178000000, None)

    local = data(db, {"type": "inference_models_local"})["items"]
    assert local == [{"name": "gpt2", "task": "generate", "architecture": "gpt2", "default_quant": "q8_0",
                      "embedding_dim": 0, "is_local": True, "runnable": False,
                      "local_path": str(inference_env.models_dir / "gpt2.Q4_K_M.gguf"),
                      "size_bytes": 113000000, "hf_repo": "velmorlab-org/gpt2-GGUF"}]


def test_pull_of_a_present_file_and_refused_pulls(inference_env):
    (inference_env.models_dir / "Qwen3-8B-Q6_K.gguf").write_bytes(b"x")
    db = inference_env.open()
    assert envelope(db, {"type": "inference_models_pull", "model": " qwen3:8b:Q6_K "}) == {
        "type": "inference_model_pulled",
        "data": {"model": "qwen3:8b:Q6_K", "path": str(inference_env.models_dir / "Qwen3-8B-Q6_K.gguf")}}

    status = failure_status(db, {"type": "inference_models_pull", "model": "openai:gpt-4o"})
    assert status["code"] == "inference.unsupported_operation"
    assert status["message"] == ("not supported: `openai:gpt-4o` is a cloud model; there is nothing to pull. "
                                 "Only local catalog models are fetched to disk.")

    status = failure_status(db, {"type": "inference_models_pull", "model": "qwen3:8b"})
    assert status["code"] == "inference.download_disabled"
    assert status["message"] == (
        "registry error: model download is not built into this binary: " + LOCAL_REMEDY +
        " To use `qwen3:8b` anyway, place `Qwen3-8B-Q4_K_M.gguf` from https://huggingface.co/velmorlab-org/"
        "Qwen3-8B-GGUF in the models directory yourself \u2014 `velmor inference status` shows the directory.")
    assert details(status) == [("availability", "not_downloaded"), ("model", "qwen3:8b"), ("provider", "local"),
                               ("pull_spec", "qwen3:8b"), ("size_bytes", "4700000000")]


def test_unload_and_cache_status_on_an_empty_cache(inference_env):
    db = inference_env.open()
    empty = {"generation_models": [], "embedding_models": [], "ranking_models": []}
    assert envelope(db, {"type": "inference_cache_status"}) == {"type": "inference_cache_status", "data": empty}
    for command in ({"type": "inference_unload"}, {"type": "inference_unload", "model": " x "}, ["inference_unload"]):
        assert envelope(db, command) == {"type": "inference_unload_result", "data": {"unloaded": False}}


CAPABILITY_KEYS = ["provider", "model", "availability", "can_generate", "can_tokenize", "can_embed", "can_rank",
                   "requires_network", "requires_api_key", "provider_feature_enabled", "network_enabled",
                   "embedding_dim", "supports_tools", "supports_json_object", "supports_json_schema",
                   "supports_logprobs"]


def test_capability_describes_every_availability(inference_env):
    (inference_env.models_dir / "all-MiniLM-L6-v2.F16.gguf").write_bytes(b"x")
    own_file = inference_env.home / "mine.gguf"
    own_file.write_bytes(b"x")
    db = inference_env.open()

    cases = [
        ("openai:m", "openai", "m", "ready"),
        ("anthropic:claude", "anthropic", "claude", "ready"),
        ("google:gemini", "google", "gemini", "ready"),
        ("miniLM", "local", "miniLM", "ready"),
        (str(own_file), "local", str(own_file), "ready"),
        ("no-such-model", "local", "no-such-model", "not_in_catalog"),
        ("gpt2:f16", "local", "gpt2:f16", "not_in_catalog"),
        ("./missing.gguf", "local", "./missing.gguf", "path_missing"),
        ("tinyllama", "local", "tinyllama", "not_downloaded"),
    ]
    for spec, provider, model, availability in cases:
        c = data(db, {"type": "inference_model_capability", "model": spec})
        assert (c["provider"], c["model"], c["availability"]) == (provider, model, availability), spec
        cloud = provider != "local"
        assert c["can_generate"] is cloud and c["requires_network"] is cloud and c["requires_api_key"] is cloud
        assert c["can_embed"] is (provider in ("openai", "google"))
        assert c["supports_logprobs"] is (provider in ("openai", "google"))
        assert c["supports_json_object"] is (provider != "anthropic")
        assert c["can_tokenize"] is False and c["can_rank"] is False and c["network_enabled"] is True
        if availability == "not_downloaded":
            assert list(c) == CAPABILITY_KEYS[:3] + ["pull_spec", "size_bytes"] + CAPABILITY_KEYS[3:]
            assert (c["pull_spec"], c["size_bytes"]) == ("tinyllama", 670000000)
        else:
            assert list(c) == CAPABILITY_KEYS
    assert data(db, {"type": "inference_model_capability", "model": "all-minilm"})["embedding_dim"] == 384

    status = failure_status(db, {"type": "inference_model_capability", "model": "  "})
    assert (status["code"], status["message"]) == ("inference.invalid_request", "invalid model spec: model spec is empty")


def test_status_rows_without_keys_or_config_file(inference_env):
    db = inference_env.open()
    s = data(db, {"type": "inference_status"})
    assert list(s) == ["local_execution", "model_download", "providers", "models_dir", "models_downloaded",
                       "models_catalogued", "local_remedy", "config_file"]
    assert (s["local_execution"], s["model_download"]) == (False, False)
    assert s["models_dir"] == str(inference_env.models_dir)
    assert (s["models_downloaded"], s["models_catalogued"]) == (0, 11)
    assert s["local_remedy"] == LOCAL_REMEDY and len(LOCAL_REMEDY.encode()) == 241
    assert s["config_file"] == {"path": str(inference_env.config_file), "state": "absent"}
    rows = s["providers"]
    assert [r["provider"] for r in rows] == ["openai", "anthropic", "google", "local"]
    assert rows[0] == {"provider": "openai", "feature_enabled": True, "requires_api_key": True, "key_present": False,
                       "key_env_var": "OPENAI_API_KEY", "key_source": None, "base_url": "https://api.openai.com/v1",
                       "base_url_env_var": "OPENAI_BASE_URL", "base_url_source": None, "ready": False,
                       "model_prefix": "openai:"}
    assert rows[3] == {"provider": "local", "feature_enabled": False, "requires_api_key": False,
                       "key_present": False, "key_env_var": None, "key_source": None, "base_url": None,
                       "base_url_env_var": None, "base_url_source": None, "ready": False, "model_prefix": "local:"}


def test_status_rows_from_variables_and_the_config_file(inference_env):
    inference_env.write_config('[providers.openai]\napi_key = "sk-file-key"\n'
                               '[providers.google]\napi_key = "AIzaFileKey"\nbase_url = "http://g.example//"\n')
    inference_env.setenv("OPENAI_API_KEY", "")  # empty: the file's key is used
    inference_env.setenv("ANTHROPIC_API_KEY", "sk-ant-env")
    inference_env.setenv("ANTHROPIC_BASE_URL", "http://a.example//")
    db = inference_env.open()
    rows = {r["provider"]: r for r in data(db, {"type": "inference_status"})["providers"]}
    path = str(inference_env.config_file)
    assert (rows["openai"]["key_present"], rows["openai"]["key_source"], rows["openai"]["ready"]) == (True, path, True)
    assert (rows["anthropic"]["key_source"], rows["anthropic"]["base_url"], rows["anthropic"]["base_url_source"]) == (
        "ANTHROPIC_API_KEY", "http://a.example", "ANTHROPIC_BASE_URL")
    assert (rows["google"]["base_url"], rows["google"]["base_url_source"]) == ("http://g.example", path)
    assert data(db, {"type": "inference_status"})["config_file"]["state"] == "readable"
    # The file is read again on every lookup.
    inference_env.write_config("[providers.openai\n")
    s = data(db, {"type": "inference_status"})
    assert s["config_file"]["state"] == "malformed"
    assert s["providers"][0]["key_present"] is False
    inference_env.config_file.unlink()
    inference_env.config_file.mkdir()
    assert data(db, {"type": "inference_status"})["config_file"]["state"] == "unreadable"
    # No key text in any status row.
    assert "sk-" not in json.dumps(data(db, {"type": "inference_status"}))


def test_config_path_falls_back_to_home(inference_env):
    inference_env.monkeypatch.delenv("XDG_CONFIG_HOME")
    db = inference_env.open()
    assert data(db, {"type": "inference_status"})["config_file"]["path"] == str(
        inference_env.home / ".config" / "velmor" / "config.toml")


AVAILABILITY_REFUSALS = [
    ({"type": "inference_tokenize", "model": "openai:m", "text": "x"}, "inference.unsupported_operation",
     "not supported: `openai:m` is served by openai, which cannot tokenize.",
     [("availability", "task_not_supported"), ("model", "m"), ("provider", "openai")]),
    ({"type": "inference_detokenize", "model": "google:g", "ids": [1]}, "inference.unsupported_operation",
     "not supported: `google:g` is served by google, which cannot tokenize.",
     [("availability", "task_not_supported"), ("model", "g"), ("provider", "google")]),
    ({"type": "inference_rank", "model": "anthropic:c", "request": {"query": "q", "passages": ["a"]}},
     "inference.unsupported_operation", "not supported: `anthropic:c` is served by anthropic, which cannot rank.",
     [("availability", "task_not_supported"), ("model", "c"), ("provider", "anthropic")]),
    ({"type": "inference_embed", "model": "anthropic:c", "request": {"input": "x"}},
     "inference.unsupported_operation", "not supported: `anthropic:c` is served by anthropic, which cannot embed.",
     [("availability", "task_not_supported"), ("model", "c"), ("provider", "anthropic")]),
    ({"type": "inference_embed", "model": "gpt2", "request": {"input": "x"}}, "inference.unsupported_operation",
     "not supported: `gpt2`'s task is `generate`; it cannot embed. Run `velmor inference models list` to see "
     "each model's task.", [("availability", "task_not_supported"), ("model", "gpt2"), ("provider", "local")]),
    ({"type": "inference_generate", "model": "tinyllama", "request": {"prompt": "x"}},
     "inference.unsupported_operation",
     "not supported: `tinyllama` is a local model, and this build has no local model execution: " + LOCAL_REMEDY +
     " `velmor inference status` shows which of those are ready.",
     [("availability", "local_execution_not_built"), ("model", "tinyllama"), ("provider", "local")]),
    ({"type": "inference_generate", "model": "nope", "request": {"prompt": "x"}}, "inference.unknown_model",
     "registry error: Unknown model `nope`. Run `velmor inference models list` to see the catalog, or pass the "
     "path of a GGUF file.", [("availability", "not_in_catalog"), ("model", "nope"), ("provider", "local")]),
    ({"type": "inference_generate", "model": "gpt2:f16", "request": {"prompt": "x"}}, "inference.unknown_model",
     "registry error: Unknown quant in `gpt2:f16`: `gpt2` is available as q4_k_m, q8_0. Run `velmor inference "
     "models list` to see every model and quant.",
     [("availability", "not_in_catalog"), ("model", "gpt2:f16"), ("provider", "local")]),
    ({"type": "inference_tokenize", "model": "./m.gguf", "text": "x"}, "inference.unknown_model",
     "registry error: No model file at `./m.gguf`. Pass the path of a GGUF file, or a catalog name from "
     "`velmor inference models list`.", [("availability", "path_missing"), ("model", "./m.gguf"),
                                         ("provider", "local")]),
    ({"type": "inference_generate", "model": "openai:gpt", "request": {"prompt": "x"}}, "inference.missing_api_key",
     "provider error: OPENAI_API_KEY is not set: the openai API key is missing. Get a key at "
     "https://platform.openai.com/api-keys, then set it with `velmor config set openai.api_key <KEY>` or by "
     "exporting OPENAI_API_KEY.",
     [("availability", "key_missing"), ("config_key", "openai.api_key"), ("key_env_var", "OPENAI_API_KEY"),
      ("model", "gpt"), ("provider", "openai")]),
    ({"type": "inference_embed", "model": "google:e", "request": {"input": ["a"]}}, "inference.missing_api_key",
     "provider error: GOOGLE_API_KEY is not set: the google API key is missing. Get a key at "
     "https://aistudio.google.com/apikey, then set it with `velmor config set google.api_key <KEY>` or by "
     "exporting GOOGLE_API_KEY.",
     [("availability", "key_missing"), ("config_key", "google.api_key"), ("key_env_var", "GOOGLE_API_KEY"),
      ("model", "e"), ("provider", "google")]),
]


@pytest.mark.parametrize("command,code,message,expected_details", AVAILABILITY_REFUSALS)
def test_availability_refusals(inference_env, command, code, message, expected_details):
    db = inference_env.open()
    status = failure_status(db, command)
    assert (status["code"], status["message"]) == (code, message)
    assert details(status) == expected_details


def test_pull_of_an_alias_reports_the_canonical_pull_spec(inference_env):
    db = inference_env.open()
    status = failure_status(db, {"type": "inference_models_pull", "model": "local:nomic:Q8_0"})
    # A catalog model that is not on disk cannot be pulled either: downloads are not built.
    assert status["code"] == "inference.download_disabled"
    assert details(status)[-2:] == [("pull_spec", "nomic-embed"), ("size_bytes", "260000000")]


def test_request_checks_come_before_resolution(inference_env):
    db = inference_env.open()
    cases = [
        ({"prompt": "p", "messages": [{"role": "user"}]}, "set exactly one of `messages` or `prompt`, not both"),
        ({"messages": []}, "`messages` must not be empty"),
        ({}, "request must set either `messages` or `prompt`"),
    ]
    for request, message in cases:
        status = failure_status(db, {"type": "inference_generate", "model": "no-such", "request": request})
        assert (status["code"], status["message"]) == ("inference.invalid_request", "invalid model spec: " + message)
        assert "details" not in status
