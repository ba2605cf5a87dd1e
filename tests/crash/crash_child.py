"""Writes kv rows and events to a durable database until it is killed.

Prints one line per acknowledged commit, after `execute` returned:
"kv <i>" for the row k<i> = v<i>, "ev <sequence>" for an event. The parent
kills this process with SIGKILL at a moment of its choosing."""

import base64
import json
import sys

import _velmordb


def b64(text):
    return base64.b64encode(text.encode()).decode()


def main():
    path, durability = sys.argv[1], sys.argv[2]
    db = _velmordb.Handle.open_durable(path, durability=durability)
    print("open", flush=True)
    i = 0
    while True:
        db.execute(json.dumps({"type": "kv_put", "key": b64(f"k{i:06d}"), "value": b64(f"v{i}")}))
        print(f"kv {i}", flush=True)
        if i % 3 == 0:
            answer = json.loads(db.execute(json.dumps({"type": "event_append", "event_type": "tick",
                                                       "payload": {"i": i}})))
            print(f"ev {answer['data']['sequence']}", flush=True)
        i += 1


if __name__ == "__main__":
    main()
