"""Reading of the inference commands and their argument records, in the
object and the array form. Refusals reach Python as ValueError
"invalid command: <message>"; accepted commands reach the runtime."""

import json

import pytest

from _velmordb import VelmorNativeError


def gen(request):
    return {"type": "inference_generate", "model": "no-such-model", "request": request}


def embed(request):
    return {"type": "inference_embed", "model": "no-such-model", "request": request}


def msg(message):
    return gen({"messages": [message]})


REFUSED = [
    # Commands without fields.
    ({"type": "inference_status", "model": "x"}, "unknown field `model`, there are no fields"),
    (["inference_models_list", 1, 2], "invalid length 2, expected 0 elements in sequence"),
    (["inference_models_local", None], "invalid length 1, expected 0 elements in sequence"),
    ({"type": "inference_cache_status", "branch": "main"}, "unknown field `branch`, there are no fields"),
    # Model-only commands.
    ({"type": "inference_models_pull"}, "missing field `model`"),
    ({"type": "inference_models_pull", "model": 7}, "invalid type: integer `7`, expected a string"),
    ({"type": "inference_models_pull", "Model": "x"}, "unknown field `Model`, expected `model`"),
    ({"type": "inference_model_capability", "model": 7, "foo": 1}, "invalid type: integer `7`, expected a string"),
    ({"type": "inference_model_capability", "foo": 1, "model": 7}, "unknown field `foo`, expected `model`"),
    (["inference_models_pull"], "invalid length 0, expected struct variant Command::InferenceModelsPull with 1 element"),
    (["inference_model_capability", "a", "b"], "invalid length 2, expected 1 element in sequence"),
    ('{"type":"inference_unload","model":null,"model":"x"}', "duplicate field `model`"),
    (["inference_unload", "a", "b"], "invalid length 2, expected 1 element in sequence"),
    # Commands with a request.
    ({"type": "inference_generate", "model": "m", "branch": "main"},
     "unknown field `branch`, expected `model` or `request`"),
    ({"type": "inference_generate", "foo": 1}, "unknown field `foo`, expected `model` or `request`"),
    ({"type": "inference_generate", "model": "m"}, "missing field `request`"),
    ({"type": "inference_generate"}, "missing field `model`"),
    ('{"type":"inference_generate","model":"a","model":"b","request":{}}', "duplicate field `model`"),
    (["inference_generate", "m"], "invalid length 1, expected struct variant Command::InferenceGenerate with 2 elements"),
    (["inference_generate", "m", {}, 1], "invalid length 3, expected 2 elements in sequence"),
    ({"type": "inference_rank", "model": "m", "request": {"query": "q"}}, "missing field `passages`"),
    ({"type": "inference_rank", "model": "m", "request": None}, "invalid type: null, expected struct RankRequest"),
    ({"type": "inference_rank", "model": "m", "request": {"query": "q", "passages": []}, "top_n": 1},
     "unknown field `top_n`, expected `model` or `request`"),
    ({"type": "inference_embed", "model": "m", "request": None}, "invalid type: null, expected struct EmbeddingsRequest"),
    ({"type": "inference_generate", "model": "m", "request": None}, "invalid type: null, expected struct ChatRequest"),
    # Tokenize and detokenize.
    ({"type": "inference_tokenize", "model": "m", "text": "hi", "add_special": None},
     "invalid type: null, expected a boolean"),
    ({"type": "inference_tokenize", "model": "m"}, "missing field `text`"),
    ({"type": "inference_tokenize"}, "missing field `model`"),
    ({"type": "inference_tokenize", "model": "m", "txt": "x"},
     "unknown field `txt`, expected one of `model`, `text`, `add_special`"),
    (["inference_tokenize", "m"], "invalid length 1, expected struct variant Command::InferenceTokenize with 3 elements"),
    (["inference_tokenize", "m", "hi", True, 1], "invalid length 4, expected 3 elements in sequence"),
    ({"type": "inference_detokenize", "model": "m", "ids": [-1]}, "invalid value: integer `-1`, expected u32"),
    ({"type": "inference_detokenize", "model": "m", "ids": [4294967296]},
     "invalid value: integer `4294967296`, expected u32"),
    ({"type": "inference_detokenize", "model": "m", "ids": [1.0]}, "invalid type: floating point `1.0`, expected u32"),
    ({"type": "inference_detokenize", "model": "m", "ids": "1,2"}, 'invalid type: string "1,2", expected a sequence'),
    ({"type": "inference_detokenize", "model": "m", "idz": []}, "unknown field `idz`, expected `model` or `ids`"),
    # Rank request.
    ({"type": "inference_rank", "model": "m", "request": {"passages": ["a"]}}, "missing field `query`"),
    ({"type": "inference_rank", "model": "m", "request": ["q"]},
     "invalid length 1, expected struct RankRequest with 2 elements"),
    ({"type": "inference_rank", "model": "m", "request": ["q", ["a"], 1]},
     "invalid length 3, expected 2 elements in sequence"),
    ({"type": "inference_rank", "model": "m", "request": {"query": None, "passages": []}},
     "invalid type: null, expected a string"),
    # Chat request members.
    (gen({"max_tokens": -1}), "invalid value: integer `-1`, expected u32"),
    (gen({"max_tokens": 4294967296}), "invalid value: integer `4294967296`, expected u32"),
    (gen({"seed": -1}), "invalid value: integer `-1`, expected u64"),
    (gen({"seed": 1.5}), "invalid type: floating point `1.5`, expected u64"),
    (gen({"temperature": "hot"}), 'invalid type: string "hot", expected f32'),
    (gen({"stop": "x"}), 'invalid type: string "x", expected a sequence'),
    (gen({"stop": ["a", 1]}), "invalid type: integer `1`, expected a string"),
    (gen({"logprobs": 1}), "invalid type: integer `1`, expected a boolean"),
    (gen({"logit_bias": []}), "invalid type: sequence, expected a map"),
    (gen({"logit_bias": {"x": 1}}), 'invalid type: string "x", expected u32'),
    (gen({"logit_bias": {"4294967296": 1}}), 'invalid type: string "4294967296", expected u32'),
    (gen({"logit_bias": {"1": "a"}}), 'invalid type: string "a", expected f32'),
    ('{"type":"inference_generate","model":"m","request":{"prompt":null,"prompt":"x"}}', "duplicate field `prompt`"),
    (gen([None] * 26), "invalid length 26, expected 25 elements in sequence"),
    (gen(5), "invalid type: integer `5`, expected struct ChatRequest"),
    (gen({"stop_token_ids": [-2]}), "invalid value: integer `-2`, expected u32"),
    (gen({"mirostat": {"mode": 256, "tau": 5, "eta": 0.1}}), "invalid value: integer `256`, expected u8"),
    (gen({"mirostat": {"mode": 2, "tau": 5}}), "missing field `eta`"),
    (gen({"mirostat": {"tau": 5}}), "missing field `mode`"),
    (gen({"mirostat": [2, 5.0]}), "invalid length 2, expected struct Mirostat with 3 elements"),
    (gen({"mirostat": [2, 5.0, 0.1, 0]}), "invalid length 4, expected 3 elements in sequence"),
    (gen({"mirostat": {"mode": 2, "tau": "5", "eta": 0.1}}), 'invalid type: string "5", expected f32'),
    (gen({"model_config": {"n_ctx": -1}}), "invalid value: integer `-1`, expected u32"),
    (gen({"model_config": {"n_ctx": 4096.0}}), "invalid type: floating point `4096.0`, expected u32"),
    (gen({"model_config": {"n_gpu_layers": 2147483648}}), "invalid value: integer `2147483648`, expected i32"),
    (gen({"model_config": {"n_gpu_layers": -2147483649}}), "invalid value: integer `-2147483649`, expected i32"),
    (gen({"model_config": {"pooling": "MEAN"}}), "unknown variant `MEAN`, expected one of `mean`, `cls`, `last`, `rank`"),
    ('{"type":"inference_generate","model":"m","request":{"model_config":{"n_ctx":1,"n_ctx":2}}}',
     "duplicate field `n_ctx`"),
    (gen({"model_config": [None] * 8}), "invalid length 8, expected 7 elements in sequence"),
    # Chat messages.
    (msg({"role": "user", "content": None}), "invalid type: null, expected a string"),
    (msg({"role": "user", "content": [{"type": "text", "text": "hi"}]}), "invalid type: sequence, expected a string"),
    (msg({"content": "hi"}), "missing field `role`"),
    ('{"type":"inference_generate","model":"m","request":{"messages":[{"role":"user","role":"user"}]}}',
     "duplicate field `role`"),
    ('{"type":"inference_generate","model":"m","request":{"messages":[{"role":"user","name":null,"name":"a"}]}}',
     "duplicate field `name`"),
    (msg({"role": "User"}), "unknown variant `User`, expected one of `system`, `user`, `assistant`, `tool`"),
    (msg({"role": "developer"}), "unknown variant `developer`, expected one of `system`, `user`, `assistant`, `tool`"),
    (msg({"role": 1}), "invalid type: integer `1`, expected string or map"),
    (msg({"role": {}}), "invalid value: map, expected map with a single key"),
    (msg({"role": {"user": 1}}), "invalid type: integer `1`, expected unit"),
    (msg({"role": "assistant", "tool_calls": {}}), "invalid type: map, expected a sequence"),
    (msg([]), "invalid length 0, expected struct ChatMessage with 5 elements"),
    (msg(["user", "hi", None, None, None, 1]), "invalid length 6, expected 5 elements in sequence"),
    (msg("hello"), 'invalid type: string "hello", expected struct ChatMessage'),
    # Tool calls inside messages.
    (msg({"role": "assistant", "tool_calls": [{"type": "function"}]}), "missing field `id`"),
    (msg({"role": "assistant", "tool_calls": [{"type": "function", "id": 7}]}),
     "invalid type: integer `7`, expected a string"),
    (msg({"role": "assistant", "tool_calls": [["function", "c"]]}),
     "invalid length 1, expected struct variant ToolCall::Function with 2 elements"),
    (msg({"role": "assistant", "tool_calls": [["function", "c", {"name": "f", "arguments": ""}, 0]]}),
     "invalid length 3, expected 2 elements in sequence"),
    (msg({"role": "assistant", "tool_calls": [{"type": "function", "id": "c",
                                               "function": {"name": "f", "arguments": {"a": 1}}}]}),
     "invalid type: map, expected a string"),
    (msg({"role": "assistant", "tool_calls": [["function", "c", ["f"]]]}),
     "invalid length 1, expected struct ToolCallFunction with 2 elements"),
    (msg({"role": "assistant", "tool_calls": [None]}), "invalid type: null, expected internally tagged enum ToolCall"),
    # Tools and function definitions.
    (gen({"tools": [{"type": "tool"}]}), "unknown variant `tool`, expected `function`"),
    (gen({"tools": [None]}), "invalid type: null, expected internally tagged enum Tool"),
    (gen({"tools": [["function"]]}), "invalid length 0, expected struct variant Tool::Function with 1 element"),
    (gen({"tools": [["function", {"name": "f"}, {"name": "g"}]]}), "invalid length 2, expected 1 element in sequence"),
    ('{"type":"inference_generate","model":"m","request":{"tools":[{"type":"function","function":{"name":"f"},'
     '"function":{"name":"g"}}]}}', "duplicate field `function`"),
    (gen({"tools": [{"type": "function", "function": {"description": "d"}}]}), "missing field `name`"),
    (gen({"tools": {}}), "invalid type: map, expected a sequence"),
    # Response formats.
    (gen({"response_format": {"type": "Text"}}),
     "unknown variant `Text`, expected one of `text`, `json_object`, `json_schema`"),
    (gen({"response_format": {"type": 3}}), "invalid value: integer `3`, expected variant index 0 <= i < 3"),
    (gen({"response_format": {"type": -1}}), "invalid type: integer `-1`, expected variant identifier"),
    (gen({"response_format": {"type": None}}), "invalid type: null, expected variant identifier"),
    (gen({"response_format": {}}), "missing field `type`"),
    (gen({"response_format": []}), "missing field `type`"),
    ('{"type":"inference_generate","model":"m","request":{"response_format":{"type":"text","type":"text"}}}',
     "duplicate field `type`"),
    ('{"type":"inference_generate","model":"m","request":{"response_format":{"type":"tool","type":"text"}}}',
     "unknown variant `tool`, expected one of `text`, `json_object`, `json_schema`"),
    (gen({"response_format": "json_object"}),
     'invalid type: string "json_object", expected internally tagged enum ResponseFormat'),
    (gen({"response_format": {"type": "json_schema"}}), "missing field `json_schema`"),
    (gen({"response_format": ["text", {}]}), "invalid length 1, expected 0 elements in sequence"),
    (gen({"response_format": {"type": "json_schema", "json_schema": {"name": "s"}}}), "missing field `schema`"),
    (gen({"response_format": {"type": "json_schema", "json_schema": {"schema": {}}}}), "missing field `name`"),
    (gen({"response_format": {"type": "json_schema", "json_schema": {"name": "s", "schema": {}, "strict": "true"}}}),
     'invalid type: string "true", expected a boolean'),
    (gen({"response_format": ["json_schema", ["s", "d"]]}),
     "invalid length 2, expected struct JsonSchemaSpec with 4 elements"),
    (gen({"response_format": ["json_schema"]}),
     "invalid length 0, expected struct variant ResponseFormat::JsonSchema with 1 element"),
    # Tool choices.
    *[(gen({"tool_choice": choice}), "data did not match any variant of untagged enum ToolChoice")
      for choice in ["Auto", {"auto": {}}, {"auto": None, "none": None}, {"type": "function"},
                     {"function": {"name": "f"}}, 3, True]],
    # Embeddings request.
    *[(embed({"input": value}), "data did not match any variant of untagged enum EmbedInput")
      for value in [["a", 1], None, {"text": "a"}, 5]],
    (embed({"dimensions": 256}), "missing field `input`"),
    (embed({"input": "q", "input_type": "passage"}), "unknown variant `passage`, expected `query` or `document`"),
    (embed([]), "invalid length 0, expected struct EmbeddingsRequest with 5 elements"),
    (embed(["a", None, None, None, None, 1]), "invalid length 6, expected 5 elements in sequence"),
]


@pytest.mark.parametrize("command,message", REFUSED)
def test_refusals(db, command, message):
    text = command if isinstance(command, str) else json.dumps(command)
    with pytest.raises(ValueError) as excinfo:
        db.execute(text)
    assert str(excinfo.value) == "invalid command: " + message


ACCEPTED = [
    ["inference_status"],
    ["inference_cache_status"],
    {"type": "inference_models_list"},
    {"type": "inference_unload", "model": None},
    {"type": "inference_models_pull", "model": ""},
    ["inference_tokenize", "m", "hi"],
    ["inference_tokenize", "m", "hi", True],
    {"type": "inference_detokenize", "model": "m", "ids": [0, 4294967295]},
    {"type": "inference_detokenize", "model": "m", "ids": []},
    ["inference_rank", "m", ["q", ["a", "b"]]],
    {"type": "inference_rank", "model": "m", "request": {"query": "q", "passages": [], "top_n": 3}},
    gen({"prompt": "", "x-unknown": [1, {"deep": None}]}),
    gen([None, "prompt", 5, 0.5, 0.9, ["s"], 18446744073709551615, 1, -1, {"50256": -100, "7": 2.5, "+8": 1}, True, 3]),
    gen({"prompt": "x", "top_k": 40, "min_p": 0.1, "typical_p": 1, "tfs_z": 1e40, "repeat_penalty": 1.1,
         "repeat_last_n": 64, "mirostat": {"mode": 2, "tau": 5, "eta": 0.1}, "grammar": "",
         "stop_token_ids": [1, 2], "model_config": {"n_ctx": 4096, "n_gpu_layers": -1, "flash_attn": True,
                                                    "pooling": {"cls": None}, "seed": 1}}),
    gen({"prompt": "x", "model_config": [2048], "mirostat": [2, 5.0, 0.1]}),
    gen({"messages": [{"role": "tool", "content": "21", "tool_call_id": "c", "weight": 3},
                      ["assistant"], ["user", "hi", None, None, "c"], {"role": {"assistant": None}},
                      {"role": "assistant", "tool_calls": []}, {"role": "assistant", "tool_calls": None},
                      {"role": "assistant", "tool_calls": [["function", "c", ["f", ""]],
                                                           {"function": {"name": "g", "arguments": "{}"},
                                                            "id": "", "type": 0}]}]}),
    gen({"prompt": "x", "tools": [{"type": "function", "function": {"name": "f", "parameters": None},
                                   "extra": 1}, ["function", ["g", None, {"b": 1}, False]]]}),
    *[gen({"prompt": "x", "response_format": rf}) for rf in [
        {"json_schema": {"name": "s", "schema": {}}, "type": "json_schema"}, {"type": "text", "json_schema": 5},
        ["json_object"], {"type": 2, "json_schema": ["s", None, {}]}, {"type": 1},
        {"type": "json_schema", "json_schema": {"name": "s", "schema": None}}]],
    *[gen({"prompt": "x", "tool_choice": tc}) for tc in [
        "auto", {"required": None}, "none", {"type": "function", "function": {"name": "f"}},
        ["function", {"name": "f", "extra": [1, 2]}]]],
    *[embed({"input": value}) for value in ["", [], ["a", "b"], "hello"]],
    embed({"input": "q", "input_type": "query", "normalize": True, "dimensions": 0, "instruction": "i",
           "inputs": 5}),
    embed(["hello", 64]),
]


@pytest.mark.parametrize("command", ACCEPTED)
def test_accepted_commands_reach_the_runtime(inference_env, command):
    db = inference_env.open()
    try:
        json.loads(db.execute(json.dumps(command)))
    except VelmorNativeError as error:
        # Refused by the runtime, not by the reader.
        assert json.loads(error.args[0])["code"].startswith("inference.")
