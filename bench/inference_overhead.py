"""inference_generate calls per second against a loopback fake provider,
beside Python's http.client doing the same work by hand, measured in the
same run. Both start from the same Python request object and end with the
answer's text as a Python str: Velmor's side writes the command's JSON,
runs it and reads the envelope; the peer writes the provider's request body
(the one Velmor sends, captured once) from a Python object, posts it on a
new connection (as Velmor opens one per call) and reads the JSON answer.

The ratio is velmor / http.client (above 1 is faster): it shows what the
command path, the request translation and the answer reading cost on top of
the HTTP exchange itself. Left out: the provider's time (an answer ready in
memory), the handle's open and the peer's own provider settings (key, URL),
which Velmor reads at every call."""

import http.client
import json
import os
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

from fake_provider import FakeProvider  # noqa: E402
from timing import rate  # noqa: E402

ANSWER = json.dumps({
    "id": "chatcmpl-bench", "model": "gpt-bench",
    "choices": [{"index": 0, "message": {"role": "assistant", "content": "Hello! How can I help you today?"},
                 "finish_reason": "stop"}],
    "usage": {"prompt_tokens": 12, "completion_tokens": 9, "total_tokens": 21},
}).encode()

COMMAND = {"type": "inference_generate", "model": "openai:gpt-bench", "request": {
    "messages": [{"role": "system", "content": "You are terse."},
                 {"role": "user", "content": "Say hello to the benchmark."}],
    "max_tokens": 64, "temperature": 0.7}}


def main():
    provider = FakeProvider(record=False)
    provider.responder = lambda request: (200, ANSWER)
    tmp = tempfile.mkdtemp()
    os.environ.update(OPENAI_API_KEY="sk-bench", OPENAI_BASE_URL=provider.url + "/v1",
                      VELMOR_MODELS_DIR=os.path.join(tmp, "models"), XDG_CONFIG_HOME=tmp)
    import _velmordb

    db = _velmordb.Handle.open_cache()
    # The body Velmor sends, captured once, is what the peer posts.
    provider.record = True
    db.execute(json.dumps(COMMAND))
    provider.record = False
    request = json.loads(provider.requests[-1].body)
    host, port = provider.server.server_address

    def peer():
        conn = http.client.HTTPConnection(host, port, timeout=30)
        conn.request("POST", "/v1/chat/completions", body=json.dumps(request),
                     headers={"content-type": "application/json", "Authorization": "Bearer sk-bench"})
        answer = json.loads(conn.getresponse().read())
        conn.close()
        return answer["choices"][0]["message"]["content"]

    def ours():
        return json.loads(db.execute(json.dumps(COMMAND)))["data"]["choices"][0]["message"]["content"]

    assert ours() == peer() == "Hello! How can I help you today?"
    seconds = float(os.environ.get("BENCH_SECONDS", "2"))
    peer_rate = rate(peer, seconds=seconds, batch=50)
    our_rate = rate(ours, seconds=seconds, batch=50)
    print(f"python http.client POST + json.loads  {peer_rate:10,.0f} calls/s")
    print(f"velmor inference_generate             {our_rate:10,.0f} calls/s")
    print(f"ratio velmor/http.client              {our_rate / peer_rate:10.2f}")
    db.close()
    provider.close()


if __name__ == "__main__":
    main()
