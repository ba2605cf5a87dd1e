"""Generation and embeddings through an OpenAI-style fake provider on
127.0.0.1, reached through the environment and through the config file."""

import json
import math

import pytest

from conftest import failure_status, run
from fake_provider import FakeProvider

KEY = "sk-test-0123456789abcdef"


@pytest.fixture
def provider():
    fake = FakeProvider()
    yield fake
    fake.close()


def via_env(inference_env, provider, key=KEY):
    inference_env.setenv("OPENAI_API_KEY", key)
    inference_env.setenv("OPENAI_BASE_URL", provider.url + "/v1//")
    return inference_env.open()


CHAT_ANSWER = {
    "id": "chatcmpl-1", "model": "gpt-real",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello"}, "finish_reason": "length"},
                {"index": 1, "message": {"role": "assistant", "content": "ignored"}}],
    "usage": {"prompt_tokens": 5, "completion_tokens": 7, "total_tokens": 99},
}


def test_generate_sends_the_exact_request(inference_env, provider):
    provider.answer(200, CHAT_ANSWER)
    db = via_env(inference_env, provider)
    request = {
        "prompt": "hi", "messages": None, "temperature": 0.7, "top_p": 1, "max_tokens": 0,
        "seed": 18446744073709551615, "logit_bias": {"50256": -100, "7": 2.5}, "logprobs": True, "top_logprobs": 5,
        "stop": ["a"], "frequency_penalty": 0.5, "presence_penalty": -1e40,
        "tools": [{"type": "function", "function": {"name": "f", "description": "d",
                                                    "parameters": {"type": "object", "b": 1, "a": [1, 2.5]},
                                                    "strict": True}}],
        "tool_choice": {"type": "function", "function": {"name": "f"}},
        "response_format": {"type": "json_schema", "json_schema": {"name": "s", "schema": {"type": "object"},
                                                                   "strict": False}},
        "top_k": 3, "mirostat": {"mode": 1, "tau": 1, "eta": 1}, "model_config": {"n_ctx": 1},
    }
    out = run(db, {"type": "inference_generate", "model": "  openai:gpt-x  ", "request": request})
    assert out == ('{"type":"inference_generation","data":{"model":"  openai:gpt-x  ","choices":[{"index":0,'
                   '"message":{"role":"assistant","content":"Hello"},"finish_reason":"length"}],'
                   '"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}}}')
    [sent] = provider.requests
    assert sent.path == "/v1/chat/completions"
    names = sent.header_names()
    assert names.index("content-type") < names.index("authorization")
    assert "expect" not in names
    assert sent.header("content-type") == "application/json"
    assert sent.header("authorization") == "Bearer " + KEY
    assert sent.body.decode() == (
        '{"frequency_penalty":0.5,"logit_bias":{"50256":-100.0,"7":2.5},"logprobs":true,"max_tokens":0,'
        '"messages":[{"content":"hi","role":"user"}],"model":"gpt-x","presence_penalty":null,'
        '"response_format":{"json_schema":{"name":"s","schema":{"type":"object"},"strict":false},'
        '"type":"json_schema"},"seed":18446744073709551615,"stop":["a"],"temperature":0.699999988079071,'
        '"tool_choice":{"function":{"name":"f"},"type":"function"},"tools":[{"function":{"description":"d",'
        '"name":"f","parameters":{"a":[1,2.5],"b":1,"type":"object"},"strict":true},"type":"function"}],'
        '"top_logprobs":5,"top_p":1.0}')


def test_generate_sends_messages_and_leaves_out_empty_members(inference_env, provider):
    provider.answer(200, CHAT_ANSWER)
    db = via_env(inference_env, provider)
    request = {"messages": [{"role": "system", "content": "S"}, {"role": "user", "content": "u", "name": "n"},
                            {"role": "assistant", "tool_calls": [{"type": "function", "id": "c1",
                                                                  "function": {"name": "f", "arguments": "{}"}}]},
                            {"role": "tool", "content": "21", "tool_call_id": "c1"}],
               "response_format": {"type": "text"}, "tool_choice": "required", "tools": [], "stop": [],
               "logprobs": False, "top_logprobs": 3, "logit_bias": {}}
    run(db, {"type": "inference_generate", "model": "openai:m", "request": request})
    assert provider.requests[0].body.decode() == (
        '{"logit_bias":{},"messages":[{"content":"S","role":"system"},{"content":"u","name":"n","role":"user"},'
        '{"content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1",'
        '"type":"function"}]},{"content":"21","role":"tool","tool_call_id":"c1"}],"model":"m",'
        '"tool_choice":"required"}')


def test_generate_reads_tool_calls_logprobs_and_wrapping_usage(inference_env, provider):
    provider.answer(200, {
        "model": "gpt-real",
        "choices": [{"message": {"content": None, "tool_calls": [
            {"id": "call_1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}},
            {"id": "call_2", "function": {"name": "g"}},
            {"function": {"name": "no-id"}}, {"id": "c", "function": {}}]},
            "finish_reason": None,
            "logprobs": {"content": [
                {"token": "hi", "logprob": -0.5, "bytes": [104, 361, "x"],
                 "top_logprobs": [{"token": "ho", "logprob": -1.25, "bytes": None}]},
                {"token": "x", "logprob": "bad", "top_logprobs": []}]}}],
        "usage": {"prompt_tokens": 4294967295, "completion_tokens": 1}})
    db = via_env(inference_env, provider)
    out = run(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
    assert out == (
        '{"type":"inference_generation","data":{"model":"openai:m","choices":[{"index":0,"message":{"role":'
        '"assistant","content":"","tool_calls":[{"type":"function","id":"call_1","function":{"name":"f",'
        '"arguments":"{\\"a\\":1}"}},{"type":"function","id":"call_2","function":{"name":"g","arguments":""}}]},'
        '"finish_reason":"tool_calls","logprobs":{"content":[{"token":"hi","logprob":-0.5,"bytes":[104,105],'
        '"top_logprobs":[{"token":"ho","logprob":-1.25}]},{"token":"x","logprob":0.0}]}}],'
        '"usage":{"prompt_tokens":4294967295,"completion_tokens":1,"total_tokens":0}}}')


@pytest.mark.parametrize("answer,code,message", [
    ({"error": None}, "inference.provider_unavailable", "provider error: OpenAI API error: unknown error"),
    ({"error": {"message": "quota"}, "choices": []}, "inference.provider_unavailable",
     "provider error: OpenAI API error: quota"),
    ({"choices": {}}, "inference.provider_malformed_response",
     "provider error: OpenAI: missing or invalid 'choices' array"),
    ({"choices": []}, "inference.provider_malformed_response", "provider error: OpenAI: empty choices array in response"),
    ({"choices": [{}]}, "inference.provider_malformed_response", "provider error: OpenAI: choice missing 'message'"),
    ({"choices": [{"message": {"tool_calls": [{"function": {"name": "f"}}]}}]},
     "inference.provider_malformed_response", "provider error: OpenAI: response missing message content"),
])
def test_malformed_answers(inference_env, provider, answer, code, message):
    provider.answer(200, answer)
    db = via_env(inference_env, provider)
    status = failure_status(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
    assert (status["code"], status["message"]) == (code, message)


def test_an_answer_that_is_not_json(inference_env, provider):
    provider.answer(200, "<html>")
    db = via_env(inference_env, provider)
    status = failure_status(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
    assert status["code"] == "inference.provider_malformed_response"
    assert status["message"].startswith("provider error: OpenAI: invalid JSON response: ")


CLASSIFIED = [
    (401, {"error": {"message": "Incorrect key", "type": "x", "code": "invalid_api_key"}},
     "inference.provider_auth_failed", "OpenAI: Incorrect key (HTTP 401)"),
    (429, {"error": {"type": "insufficient_quota"}}, "inference.provider_quota_exhausted",
     "OpenAI: rate limited (too many requests) (HTTP 429)"),
    (429, {"error": {"type": "rate_limit_error", "message": "slow down"}}, "inference.provider_rate_limited",
     "OpenAI: slow down (HTTP 429)"),
    (400, {"error": {"message": "Credit Balance too low"}}, "inference.provider_quota_exhausted",
     "OpenAI: Credit Balance too low (HTTP 400)"),
    (400, {"error": {"message": "bad field"}}, "inference.invalid_request", "OpenAI: bad field (HTTP 400)"),
    (404, {"error": {"code": 404}}, "inference.provider_model_not_found", "OpenAI: not found (HTTP 404)"),
    (404, {"error": {"code": "model_not_found", "type": "rate_limit_error"}}, "inference.provider_model_not_found",
     "OpenAI: not found (HTTP 404)"),
    (504, "gateway", "inference.provider_timeout", "OpenAI: HTTP error (HTTP 504)"),
    (503, "", "inference.provider_unavailable", "OpenAI: service unavailable (HTTP 503)"),
    (500, {"error": {"message": "   "}}, "inference.provider_unavailable", "OpenAI: server error (HTTP 500)"),
    (418, "", "inference.provider_unavailable", "OpenAI: HTTP error (HTTP 418)"),
    (400, {"error": {"status": "DEADLINE_EXCEEDED"}}, "inference.provider_timeout", "OpenAI: bad request (HTTP 400)"),
    (403, {"error": {"details": [{"reason": "API_KEY_INVALID"}]}}, "inference.provider_auth_failed",
     "OpenAI: forbidden (check API key permissions) (HTTP 403)"),
]


@pytest.mark.parametrize("status_code,body,code,message", CLASSIFIED)
def test_error_classification(inference_env, provider, status_code, body, code, message):
    provider.answer(status_code, body)
    db = via_env(inference_env, provider)
    status = failure_status(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
    assert (status["code"], status["message"]) == (code, "provider error: " + message)
    assert "details" not in status


def test_settings_from_the_config_file(inference_env, provider):
    provider.answer(200, CHAT_ANSWER)
    inference_env.write_config('[providers.openai]\napi_key = "%s"\nbase_url = "%s/v1/"\n' % (KEY, provider.url))
    db = inference_env.open()
    run(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
    assert provider.requests[0].path == "/v1/chat/completions"
    assert provider.requests[0].header("authorization") == "Bearer " + KEY
    # Variables win over the file.
    other = FakeProvider()
    try:
        other.answer(200, CHAT_ANSWER)
        inference_env.setenv("OPENAI_BASE_URL", other.url)
        inference_env.setenv("OPENAI_API_KEY", "sk-env")
        run(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
        assert other.requests[0].path == "/chat/completions"
        assert other.requests[0].header("authorization") == "Bearer sk-env"
    finally:
        other.close()


def embedding_responder(request):
    body = request.json()
    texts = body["input"]
    # Answer in reverse index order: the reader sorts by index.
    data = [{"index": i, "embedding": [3.0, 4.0] if t == "x" else [float(len(t)), 0.0, "bad"]}
            for i, t in reversed(list(enumerate(texts)))]
    # The provider's own usage counts are not carried into the answer.
    return 200, {"data": data, "model": body["model"], "usage": {"prompt_tokens": 7, "total_tokens": 7}}


def test_embeddings_batches_of_64_and_normalisation(inference_env, provider):
    provider.responder = embedding_responder
    db = via_env(inference_env, provider)
    texts = ["x"] + ["t%d" % i for i in range(64)]
    out = json.loads(run(db, {"type": "inference_embed", "model": "openai:emb", "request": {"input": texts}}))
    assert out["type"] == "inference_embeddings"
    data = out["data"]
    assert list(data) == ["model", "data", "dimension", "usage"]
    assert data["model"] == "openai:emb" and data["dimension"] == 2
    assert data["usage"] == {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}
    assert [item["index"] for item in data["data"]] == list(range(65))
    assert data["data"][0]["embedding"] == [pytest.approx(0.6), pytest.approx(0.8)]
    assert data["data"][1]["embedding"] == [1.0, 0.0, 0.0]
    assert [r.path for r in provider.requests] == ["/v1/embeddings", "/v1/embeddings"]
    assert [len(r.json()["input"]) for r in provider.requests] == [64, 1]
    assert provider.requests[1].body.decode() == '{"input":["t63"],"model":"emb"}'


def test_embeddings_single_text_and_empty_list(inference_env, provider):
    provider.responder = embedding_responder
    db = via_env(inference_env, provider)
    out = json.loads(run(db, {"type": "inference_embed", "model": "openai:emb", "request": {"input": "x"}}))
    assert out["data"]["data"] == [{"index": 0, "embedding": [pytest.approx(0.6), pytest.approx(0.8)]}]
    assert provider.requests[0].body.decode() == '{"input":["x"],"model":"emb"}'
    out = json.loads(run(db, {"type": "inference_embed", "model": "openai:emb", "request": {"input": []}}))
    assert out["data"] == {"model": "openai:emb", "data": [], "dimension": 0,
                           "usage": {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}}
    assert len(provider.requests) == 1


def test_embedding_vectors_are_unit_length(inference_env, provider):
    provider.answer(200, {"data": [{"index": 0, "embedding": [1, 2, 2]}, {"index": 1, "embedding": [0, 0]}]})
    db = via_env(inference_env, provider)
    out = json.loads(run(db, {"type": "inference_embed", "model": "openai:e", "request": {"input": ["a", "b"]}}))
    first, second = (item["embedding"] for item in out["data"]["data"])
    assert math.isclose(sum(x * x for x in first), 1.0, rel_tol=1e-6)
    assert second == [0.0, 0.0]


@pytest.mark.parametrize("answer,message", [
    ({"error": {"message": "nope"}}, "OpenAI embedding API error: nope"),
    ({"data": None}, "OpenAI: missing or invalid 'data' array in embedding response"),
    ({"data": []}, "OpenAI: empty data array in embedding response"),
    ({"data": [{"index": 0}]}, "OpenAI: data item missing 'embedding' array"),
])
def test_malformed_embedding_answers(inference_env, provider, answer, message):
    provider.answer(200, answer)
    db = via_env(inference_env, provider)
    status = failure_status(db, {"type": "inference_embed", "model": "openai:e", "request": {"input": ["a", "b"]}})
    assert status["message"] == "provider error: " + message


def test_a_failing_chunk_ends_the_embedding(inference_env, provider):
    calls = []

    def responder(request):
        calls.append(request)
        if len(calls) == 2:
            return 503, ""
        return embedding_responder(request)

    provider.responder = responder
    db = via_env(inference_env, provider)
    status = failure_status(db, {"type": "inference_embed", "model": "openai:e",
                                 "request": {"input": ["t"] * 129}})
    assert (status["code"], status["message"]) == (
        "inference.provider_unavailable", "provider error: OpenAI: service unavailable (HTTP 503)")
    assert len(calls) == 2


def test_a_redirect_is_not_followed(inference_env, provider):
    target = FakeProvider()
    try:
        target.answer(200, CHAT_ANSWER)
        provider.answer(307, "", {"Location": target.url + "/steal"})
        db = via_env(inference_env, provider)
        status = failure_status(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
        assert (status["code"], status["message"]) == (
            "inference.provider_unavailable", "provider error: OpenAI: HTTP error (HTTP 307)")
        assert target.requests == []
    finally:
        target.close()


@pytest.mark.parametrize("key", ["sk-abc\n", "sk-abc\r\nX-Injected: 1", "\rsk"])
def test_a_key_with_a_line_break_sends_nothing(inference_env, provider, key):
    inference_env.write_config('[providers.openai]\napi_key = "%s"\nbase_url = "%s"\n' % (
        key.replace("\r", "\\r").replace("\n", "\\n"), provider.url))
    db = inference_env.open()
    status = failure_status(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
    assert status["code"] == "inference.provider_unavailable"
    assert "sk-abc" not in json.dumps(status) and "Injected" not in json.dumps(status)
    assert provider.requests == []


def test_refused_before_sending(inference_env, provider):
    db = via_env(inference_env, provider)
    status = failure_status(db, {"type": "inference_generate", "model": "openai:m",
                                 "request": {"prompt": "p", "grammar": ""}})
    assert (status["code"], status["message"], status["retryable"]) == (
        "inference.invalid_request",
        "provider error: OpenAI: GBNF `grammar` is local-only; use `response_format` for cloud models", False)
    assert provider.requests == []
