"""Open an in-memory Velmor database, ping it, read a domain error, then keep
a value across a close in a durable directory database."""

import base64
import json
import tempfile
from pathlib import Path

import _velmordb

print("velmor", _velmordb.version())

db = _velmordb.Handle.open_cache()
print("ping ->", db.execute('{"type":"ping"}'))
print("default branch:", db.default_branch(), "/ default space:", db.default_space())

# Keys and values travel as base64 text (or arrays of byte numbers).
key = base64.b64encode(b"greeting").decode()
put = json.loads(db.execute(json.dumps({"type": "kv_put", "key": key, "value": base64.b64encode(b"hello").decode()})))
print("kv_put -> version", put["data"]["commit"]["version"])
got = json.loads(db.execute(json.dumps({"type": "kv_get", "key": key})))
print("kv_get ->", base64.b64decode(got["data"]["value"]["value"]))

# A domain failure arrives as VelmorNativeError carrying the error-status JSON.
db.set_scope(branch="_reserved")
try:
    db.execute('{"type":"ping"}')
except _velmordb.VelmorNativeError as err:
    status = json.loads(err.args[0])
    print("error:", status["code"], "-", status["message"])
    print("retryable:", status["retryable"], "/ fix:", status["suggested_fix"])
db.set_scope(branch="default")

# An unreadable command is a ValueError with the reader's message.
try:
    db.execute('{"type":"pong"}')
except ValueError as err:
    print("rejected:", str(err)[:60], "...")

db.close()
print("closed")

# A durable database lives in a directory: its commits survive close and reopen.
with tempfile.TemporaryDirectory() as tmp:
    path = str(Path(tmp) / "db")
    durable = _velmordb.Handle.open_durable(path, durability="always")
    durable.execute(json.dumps({"type": "kv_put", "key": key, "value": base64.b64encode(b"kept").decode()}))
    durable.close()
    durable = _velmordb.Handle.open_durable(path)
    got = json.loads(durable.execute(json.dumps({"type": "kv_get", "key": key})))
    print("after reopen kv_get ->", base64.b64decode(got["data"]["value"]["value"]))
    durable.close()
