"""Open an in-memory Velmor database, ping it, and read a domain error."""

import json

import _velmordb

print("velmor", _velmordb.version())

db = _velmordb.Handle.open_cache()
print("ping ->", db.execute('{"type":"ping"}'))
print("default branch:", db.default_branch(), "/ default space:", db.default_space())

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
