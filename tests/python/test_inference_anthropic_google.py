"""Anthropic and Google through a fake provider on 127.0.0.1; key redaction
for all three providers; a provider that never answers."""

import json
import time

import pytest

from conftest import failure_status, run
from fake_provider import FakeProvider, SilentServer

ANTHROPIC_KEY = "sk-ant-api03-secretvalue"
GOOGLE_KEY = "AIzaSyTestSecret_0123"

CONVERSATION = [
    {"role": "system", "content": "A"},
    {"role": "user", "content": "U"},
    {"role": "assistant", "content": "thinking", "tool_calls": [
        {"type": "function", "id": "c1", "function": {"name": "f", "arguments": "{\"x\":1}"}},
        {"type": "function", "id": "c2", "function": {"name": "g", "arguments": "not json"}}]},
    {"role": "tool", "content": "r2", "tool_call_id": "c2"},
    {"role": "tool", "content": "{\"ok\":true}", "tool_call_id": "c1"},
    {"role": "system", "content": "B"},
    {"role": "user", "content": "U2"},
]
TOOLS = [{"type": "function", "function": {"name": "f", "description": "", "parameters": {"type": "object"}}},
         {"type": "function", "function": {"name": "g"}}]


@pytest.fixture
def provider():
    fake = FakeProvider()
    yield fake
    fake.close()


@pytest.fixture
def db(inference_env, provider):
    inference_env.setenv("ANTHROPIC_API_KEY", ANTHROPIC_KEY)
    inference_env.setenv("ANTHROPIC_BASE_URL", provider.url)
    inference_env.setenv("GOOGLE_API_KEY", GOOGLE_KEY)
    inference_env.setenv("GOOGLE_GEMINI_BASE_URL", provider.url + "/")
    return inference_env.open()


def generate(db, model, request):
    return run(db, {"type": "inference_generate", "model": model, "request": request})


def test_anthropic_request_and_answer(db, provider):
    provider.answer(200, {"content": [{"type": "text", "text": "Hel"}, {"type": "image"}, {"type": "text", "text": "lo"},
                                      {"type": "tool_use", "id": "tu1", "name": "f", "input": {"b": 1, "a": 2}},
                                      {"type": "tool_use", "name": "g"}],
                          "stop_reason": "tool_use", "usage": {"input_tokens": 4294967297, "output_tokens": 7}})
    request = {"messages": CONVERSATION, "temperature": 0.7, "top_k": 5, "stop": ["s"], "tools": TOOLS,
               "tool_choice": "required", "max_tokens": 0, "seed": 3, "logprobs": True}
    out = generate(db, "anthropic:claude", request)
    assert out == (
        '{"type":"inference_generation","data":{"model":"anthropic:claude","choices":[{"index":0,"message":'
        '{"role":"assistant","content":"Hello","tool_calls":[{"type":"function","id":"tu1","function":{"name":"f",'
        '"arguments":"{\\"a\\":2,\\"b\\":1}"}},{"type":"function","id":"","function":{"name":"g","arguments":"{}"}}]},'
        '"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1,"completion_tokens":7,"total_tokens":8}}}')
    [sent] = provider.requests
    assert sent.path == "/v1/messages"
    names = sent.header_names()
    assert names.index("content-type") < names.index("x-api-key") < names.index("anthropic-version")
    assert (sent.header("x-api-key"), sent.header("anthropic-version")) == (ANTHROPIC_KEY, "2023-06-01")
    assert sent.body.decode() == (
        '{"max_tokens":0,"messages":[{"content":"U","role":"user"},{"content":[{"text":"thinking","type":"text"},'
        '{"id":"c1","input":{"x":1},"name":"f","type":"tool_use"},{"id":"c2","input":{},"name":"g",'
        '"type":"tool_use"}],"role":"assistant"},{"content":[{"content":"r2","tool_use_id":"c2",'
        '"type":"tool_result"},{"content":"{\\"ok\\":true}","tool_use_id":"c1","type":"tool_result"}],'
        '"role":"user"},{"content":"U2","role":"user"}],"model":"claude","stop_sequences":["s"],"system":"A\\nB",'
        '"temperature":0.699999988079071,"tool_choice":{"type":"any"},"tools":[{"description":"","input_schema":'
        '{"type":"object"},"name":"f"},{"input_schema":{"properties":{},"type":"object"},"name":"g"}],"top_k":5}')


def test_anthropic_json_schema_answer_and_defaults(db, provider):
    provider.answer(200, {"content": [{"type": "text", "text": "ignored"},
                                      {"type": "tool_use", "id": "t", "name": "answer", "input": {"b": [1], "a": 0}}],
                          "stop_reason": "max_tokens"})
    request = {"prompt": "p", "response_format": {"type": "json_schema", "json_schema": {
        "name": "answer", "description": "the answer", "schema": {"type": "object"}}}}
    out = json.loads(generate(db, "anthropic:c", request))
    choice = out["data"]["choices"][0]
    assert choice == {"index": 0, "message": {"role": "assistant", "content": '{"a":0,"b":[1]}'},
                      "finish_reason": "stop"}
    assert out["data"]["usage"] == {"prompt_tokens": 0, "completion_tokens": 0, "total_tokens": 0}
    assert provider.requests[0].body.decode() == (
        '{"max_tokens":1024,"messages":[{"content":"p","role":"user"}],"model":"c","tool_choice":{"name":"answer",'
        '"type":"tool"},"tools":[{"description":"the answer","input_schema":{"type":"object"},"name":"answer"}]}')


@pytest.mark.parametrize("request_body,code,message", [
    ({"prompt": "p", "temperature": 0, "top_p": 1}, "inference.invalid_request",
     "Anthropic: set `temperature` or `top_p`, not both"),
    ({"prompt": "p", "grammar": "root ::= x"}, "inference.invalid_request",
     "Anthropic: GBNF `grammar` is local-only; use `response_format` for cloud models"),
    ({"messages": [{"role": "tool", "content": "x"}]}, "inference.invalid_request",
     "Anthropic: `tool` message is missing `tool_call_id`"),
    ({"prompt": "p", "tools": [], "response_format": {"type": "json_schema", "json_schema": {"name": "s", "schema": {}}}},
     "inference.invalid_request",
     "Anthropic: response_format json_schema cannot be combined with `tools` or `tool_choice`"),
    ({"prompt": "p", "response_format": {"type": "json_object"}}, "inference.unsupported_parameter",
     "Anthropic: json_object is unsupported; use response_format json_schema or prompt for JSON"),
])
def test_anthropic_refuses_before_sending(db, provider, request_body, code, message):
    status = failure_status(db, {"type": "inference_generate", "model": "anthropic:c", "request": request_body})
    assert (status["code"], status["message"]) == (code, "provider error: " + message)
    assert provider.requests == []


@pytest.mark.parametrize("answer,message", [
    ({"type": "error"}, "Anthropic API error: unknown error"),
    ({"type": "error", "error": {"message": "overloaded"}}, "Anthropic API error: overloaded"),
    ({"content": "text"}, "Anthropic: missing or invalid 'content' array"),
])
def test_anthropic_error_answers(db, provider, answer, message):
    provider.answer(200, answer)
    status = failure_status(db, {"type": "inference_generate", "model": "anthropic:c", "request": {"prompt": "p"}})
    assert status["message"] == "provider error: " + message


def test_google_request_and_answer(db, provider):
    provider.answer(200, {"candidates": [{
        "content": {"parts": [{"text": "Hel"}, {"text": "lo"}, {"functionCall": {"name": "f", "args": {"b": 1, "a": 2}}},
                              {"functionCall": {"name": "g"}}, {"other": 1}]},
        "finishReason": "MAX_TOKENS",
        "logprobsResult": {"chosenCandidates": [{"token": "a", "logProbability": -0.5},
                                                {"token": "b", "logProbability": -1}],
                           "topCandidates": [{"candidates": [{"token": "a", "logProbability": -0.5},
                                                             {"token": "z", "logProbability": -2}]}]}}],
        "usageMetadata": {"promptTokenCount": 5, "candidatesTokenCount": 7}})
    request = {"messages": CONVERSATION, "temperature": 0.7, "top_p": 0.5, "top_k": 5, "stop": ["s"], "tools": TOOLS,
               "tool_choice": {"type": "function", "function": {"name": "f"}}, "max_tokens": 0, "logprobs": True,
               "top_logprobs": 2, "response_format": {"type": "json_schema",
                                                      "json_schema": {"name": "s", "schema": {"type": "object"}}}}
    out = generate(db, "google:models/gemini-x", request)
    assert out == (
        '{"type":"inference_generation","data":{"model":"google:models/gemini-x","choices":[{"index":0,"message":'
        '{"role":"assistant","content":"Hello","tool_calls":[{"type":"function","id":"call_0","function":{"name":"f",'
        '"arguments":"{\\"a\\":2,\\"b\\":1}"}},{"type":"function","id":"call_1","function":{"name":"g",'
        '"arguments":"{}"}}]},"finish_reason":"tool_calls","logprobs":{"content":[{"token":"a","logprob":-0.5,'
        '"top_logprobs":[{"token":"a","logprob":-0.5},{"token":"z","logprob":-2.0}]},{"token":"b","logprob":-1.0}]}}],'
        '"usage":{"prompt_tokens":5,"completion_tokens":7,"total_tokens":12}}}')
    [sent] = provider.requests
    assert sent.path == "/v1beta/models/gemini-x:generateContent"
    names = sent.header_names()
    assert names.index("content-type") < names.index("x-goog-api-key")
    assert sent.header("x-goog-api-key") == GOOGLE_KEY
    assert sent.body.decode() == (
        '{"contents":[{"parts":[{"text":"U"}],"role":"user"},{"parts":[{"text":"thinking"},{"functionCall":'
        '{"args":{"x":1},"name":"f"}},{"functionCall":{"args":{},"name":"g"}}],"role":"model"},{"parts":'
        '[{"functionResponse":{"name":"g","response":{"result":"r2"}}},{"functionResponse":{"name":"f","response":'
        '{"ok":true}}}],"role":"user"},{"parts":[{"text":"U2"}],"role":"user"}],"generationConfig":{"logprobs":2,'
        '"maxOutputTokens":0,"responseLogprobs":true,"responseMimeType":"application/json","responseSchema":'
        '{"type":"object"},"stopSequences":["s"],"temperature":0.699999988079071,"thinkingConfig":'
        '{"thinkingBudget":0},"topK":5,"topP":0.5},"system_instruction":{"parts":[{"text":"A\\nB"}]},'
        '"toolConfig":{"functionCallingConfig":{"allowedFunctionNames":["f"],"mode":"ANY"}},"tools":'
        '[{"functionDeclarations":[{"description":"","name":"f","parameters":{"type":"object"}},{"name":"g",'
        '"parameters":{"type":"object"}}]}]}')


def test_google_minimal_request_and_finish_reasons(db, provider):
    provider.answer(200, {"candidates": [{"content": {"parts": [{"text": "x"}]}, "finishReason": "SAFETY"}]})
    out = json.loads(generate(db, "google:g", {"prompt": "p"}))
    assert out["data"]["choices"][0]["finish_reason"] == "content_filter"
    assert provider.requests[0].body.decode() == (
        '{"contents":[{"parts":[{"text":"p"}],"role":"user"}],"generationConfig":{"thinkingConfig":'
        '{"thinkingBudget":0}}}')


@pytest.mark.parametrize("messages,message", [
    ([{"role": "tool", "content": "x"}], "Google: `tool` message is missing `tool_call_id`"),
    ([{"role": "tool", "content": "x", "tool_call_id": "c9"}],
     "Google: `tool` message references unknown tool_call_id `c9`; no preceding assistant tool_call declared it"),
])
def test_google_refuses_undeclared_tool_results(db, provider, messages, message):
    status = failure_status(db, {"type": "inference_generate", "model": "google:g",
                                 "request": {"messages": messages}})
    assert (status["code"], status["message"]) == ("inference.invalid_request", "provider error: " + message)
    assert provider.requests == []


@pytest.mark.parametrize("answer,message", [
    ({"error": {"code": 429, "message": "busy"}, "candidates": []}, "Google API error (code 429): busy"),
    ({"error": "x"}, "Google API error: unknown error"),
    ({"candidates": None}, "Google: missing or invalid 'candidates' array"),
    ({"candidates": []}, "Google: empty candidates array in response"),
])
def test_google_error_answers(db, provider, answer, message):
    provider.answer(200, answer)
    status = failure_status(db, {"type": "inference_generate", "model": "google:g", "request": {"prompt": "p"}})
    assert status["message"] == "provider error: " + message


def test_google_embeddings(db, provider):
    def responder(request):
        if request.path.endswith(":embedContent"):
            return 200, {"embedding": {"values": [3, 4, "x"]}}
        return 200, {"embeddings": [{"values": [1.0, 0.0]} for _ in request.json()["requests"]]}

    provider.responder = responder
    out = json.loads(run(db, {"type": "inference_embed", "model": "google:models/text-embedding-004",
                              "request": {"input": "hello"}}))
    assert out["data"]["data"] == [{"index": 0, "embedding": [pytest.approx(0.6), pytest.approx(0.8), 0.0]}]
    assert out["data"]["dimension"] == 3
    texts = ["t%d" % i for i in range(65)]
    out = json.loads(run(db, {"type": "inference_embed", "model": "google:text-embedding-004",
                              "request": {"input": texts}}))
    assert len(out["data"]["data"]) == 65
    paths = [r.path for r in provider.requests]
    assert paths == ["/v1beta/models/text-embedding-004:embedContent",
                     "/v1beta/models/text-embedding-004:batchEmbedContents",
                     "/v1beta/models/text-embedding-004:batchEmbedContents"]
    assert provider.requests[0].body.decode() == '{"content":{"parts":[{"text":"hello"}]}}'
    assert [len(r.json()["requests"]) for r in provider.requests[1:]] == [64, 1]
    assert provider.requests[2].body.decode() == (
        '{"requests":[{"content":{"parts":[{"text":"t64"}]},"model":"models/text-embedding-004"}]}')
    assert all(r.header("x-goog-api-key") == GOOGLE_KEY for r in provider.requests)


def test_google_model_names_stay_one_path_segment(db, provider):
    provider.answer(200, {"embedding": {"values": [1]}})
    run(db, {"type": "inference_embed", "model": "google:a/../b?c#d", "request": {"input": "x"}})
    assert provider.requests[0].path == "/v1beta/models/a%2F..%2Fb%3Fc%23d:embedContent"


@pytest.mark.parametrize("answer,message", [
    ({"error": {"code": 400, "message": "bad"}}, "Google embedding API error (code 400): bad"),
    ({"embeddings": None}, "Google: missing or invalid 'embeddings' array in batch response"),
    ({"embeddings": []}, "Google: empty embeddings array in batch response"),
    ({"embeddings": [{"values": [1]}, {"values": None}]}, "Google: batch embedding item missing 'values'"),
])
def test_google_batch_embedding_errors(db, provider, answer, message):
    provider.answer(200, answer)
    status = failure_status(db, {"type": "inference_embed", "model": "google:e", "request": {"input": ["a", "b"]}})
    assert status["message"] == "provider error: " + message


@pytest.mark.parametrize("model,key,leaked", [
    ("openai:m", "sk-proj-LeakedOpenAIKey", "sk-proj-LeakedOpenAIKey"),
    ("anthropic:m", ANTHROPIC_KEY, ANTHROPIC_KEY),
    ("google:m", GOOGLE_KEY, GOOGLE_KEY),
])
def test_keys_are_redacted_from_every_message(inference_env, provider, model, key, leaked):
    inference_env.setenv("OPENAI_API_KEY", "sk-proj-LeakedOpenAIKey")
    inference_env.setenv("OPENAI_BASE_URL", provider.url)
    for name, value in (("ANTHROPIC_API_KEY", ANTHROPIC_KEY), ("ANTHROPIC_BASE_URL", provider.url),
                        ("GOOGLE_API_KEY", GOOGLE_KEY), ("GOOGLE_GEMINI_BASE_URL", provider.url)):
        inference_env.setenv(name, value)
    db_handle = inference_env.open()
    echo = "Incorrect API key provided: %s. See sK_AnT_other and aiza%s" % (leaked, "Z" * 30)
    # As a classified failure, as a 2xx error answer and as a malformed body.
    answers = [(401, {"error": {"message": echo}}, True),
               (200, {"error": {"message": echo}, "type": "error"}, True),
               (200, "not json " + echo, False)]
    for status_code, body, echoed in answers:
        provider.answer(status_code, body)
        status = failure_status(db_handle, {"type": "inference_generate", "model": model, "request": {"prompt": "p"}})
        text = json.dumps(status)
        assert key not in text and "sK_AnT_other" not in text and "aizaZZZ" not in text
        assert ("[REDACTED]" in status["message"]) is echoed
    # The status report carries no key either.
    assert key not in run(db_handle, {"type": "inference_status"})


def test_a_silent_provider_times_out(inference_env):
    # The request timeout is 30 s unless configured; this test waits for a 1 s one.
    server = SilentServer()
    try:
        inference_env.setenv("OPENAI_API_KEY", "sk-x")
        inference_env.setenv("OPENAI_BASE_URL", server.url)
        inference_env.setenv("VELMOR_PROVIDER_TIMEOUT_SECONDS", "1")
        db = inference_env.open()
        started = time.monotonic()
        status = failure_status(db, {"type": "inference_generate", "model": "openai:m", "request": {"prompt": "p"}})
        assert 0.9 <= time.monotonic() - started < 20, "the configured timeout, not the default one, ended the request"
        assert status["code"] == "inference.provider_timeout"
        assert status["message"].startswith("provider error: OpenAI: ")
        assert status["retryable"] is True
    finally:
        server.close()


@pytest.mark.parametrize("key", [
    "plain0123456789abcdefXYZ",        # no known prefix
    "k.e/y+with=signs~and:more",      # characters outside the token set
    "sk-proj-Prefixed0123456789",      # a prefix the pattern knows too
    "tiny!",                           # shorter than any run: its whole value
])
def test_configured_keys_are_redacted_by_value(inference_env, provider, key):
    inference_env.setenv("OPENAI_API_KEY", key)
    inference_env.setenv("OPENAI_BASE_URL", provider.url)
    db_handle = inference_env.open()
    # Whole, cut to its first or last part, with its tail altered, glued into other text.
    echoes = [key, key[:len(key) // 2 + 4], key[-(len(key) // 2 + 4):], key[:-3] + "QQQ", "token=" + key + ";x"]
    if len(key) < 8:
        echoes = [key, "token=" + key + ";x"]
    for echo in echoes:
        provider.answer(401, {"error": {"message": "bad key <%s> given" % echo}})
        status = failure_status(db_handle, {"type": "inference_generate", "model": "openai:m",
                                            "request": {"prompt": "p"}})
        message = status["message"]
        assert "[REDACTED]" in message and "given" in message, message
        for run_start in range(0, max(1, len(key) - 7)):
            part = key[run_start:run_start + 8]
            assert part not in message, (echo, message)
