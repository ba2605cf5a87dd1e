"""A local dataset hub for the hub tests: a real HTTP server on 127.0.0.1.

Routes map a request path to a reply; scripted faults (error replies, bodies
cut short, ignored ranges) are queued per path and served before the normal
reply. Every request is recorded with its query text and headers.

`BundleBuilder` lays a bundle out as the hub serves it: chunk objects, the
control document "control/bundle.json" and the manifest, each stored under
its BLAKE3 content hash.
"""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import blake3


def content_hash(data: bytes) -> str:
    return "blake3:" + blake3.blake3(data).hexdigest()


def problem(status, code, title, detail=None):
    doc = {"type": "about:blank", "title": title, "status": status, "error_code": code}
    if detail is not None:
        doc["detail"] = detail
    return json.dumps(doc).encode()


class Reply:
    def __init__(self, status=200, body=b"", headers=None, cut_after=None, declared_length=None, delay=0,
                 endless=False):
        self.status = status
        self.body = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.headers = dict(headers or {})
        # Sends only the first `cut_after` bytes of a body announced whole,
        # then drops the connection.
        self.cut_after = cut_after
        self.declared_length = declared_length
        self.delay = delay
        # Announces a huge body and repeats `body` until the client hangs up.
        self.endless = endless


class Recorded:
    def __init__(self, path, query, headers):
        self.path = path
        self.query = query
        self.headers = headers

    @property
    def target(self):
        return self.path + ("?" + self.query if self.query is not None else "")


class LocalHub:
    def __init__(self):
        self.routes = {}
        self.objects = {}
        self.faults = {}
        self.requests = []
        self.lock = threading.Lock()
        self.honour_ranges = True
        hub = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_GET(self):
                hub._serve(self)

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    # ---- content ---------------------------------------------------------
    def json(self, path, doc, status=200):
        self.routes[path] = Reply(status, doc)

    def add_object(self, data: bytes) -> str:
        h = content_hash(data)
        self.objects[h] = data
        return h

    def fault(self, path, *replies):
        self.faults.setdefault(path, []).extend(replies)

    def paths(self):
        with self.lock:
            return [r.path for r in self.requests]

    def count(self, path):
        return self.paths().count(path)

    # ---- serving ---------------------------------------------------------
    def _serve(self, handler):
        path, _, query = handler.path.partition("?")
        with self.lock:
            self.requests.append(Recorded(path, query if "?" in handler.path else None, dict(handler.headers)))
            queued = self.faults.get(path)
            reply = queued.pop(0) if queued else None
        if reply is None:
            reply = self._normal_reply(path, handler.headers.get("Range"))
        self._send(handler, reply)

    def _normal_reply(self, path, range_header):
        if path in self.routes:
            return self.routes[path]
        if path.startswith("/v1/objects/") and path[len("/v1/objects/"):] in self.objects:
            data = self.objects[path[len("/v1/objects/"):]]
            if range_header and self.honour_ranges:
                start = int(range_header[len("bytes="):].rstrip("-"))
                if start >= len(data):
                    return Reply(416, problem(416, "VELMOR-API-INPUT-RANGE-NOT-SATISFIABLE", "Range Not Satisfiable"),
                                 {"Content-Range": "bytes */%d" % len(data)})
                return Reply(206, data[start:], {"Content-Range": "bytes %d-%d/%d" % (start, len(data) - 1, len(data))})
            return Reply(200, data)
        return Reply(404, problem(404, "VELMOR-API-RESOURCE-NOT-FOUND", "Not Found", "no route " + path))

    def _send(self, handler, reply):
        if reply.delay:
            time.sleep(reply.delay)
        handler.send_response(reply.status)
        content_type = "application/problem+json" if reply.status >= 400 else "application/json"
        handler.send_header("Content-Type", content_type)
        for k, v in reply.headers.items():
            handler.send_header(k, v)
        length = reply.declared_length if reply.declared_length is not None else len(reply.body)
        if reply.endless:
            length = 1 << 40
        handler.send_header("Content-Length", str(length))
        if reply.cut_after is not None:
            handler.send_header("Connection", "close")
        handler.end_headers()
        body = reply.body if reply.cut_after is None else reply.body[: reply.cut_after]
        try:
            handler.wfile.write(body)
            while reply.endless:
                handler.wfile.write(body)
            handler.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            handler.close_connection = True
        if reply.cut_after is not None:
            handler.close_connection = True


class BundleBuilder:
    """A bundle as the hub serves it, written from the byte layout."""

    def __init__(self, hub, dataset="weather", branch="main", requirement="^1.2"):
        self.hub = hub
        self.dataset = dataset
        self.branch = branch
        self.requirement = requirement
        self.objects = []  # (path, bytes)
        self.control = None
        self.manifest_overrides = {}

    def chunk(self, data: bytes, path=None):
        path = path or "chunks/%03d.bin" % len(self.objects)
        self.objects.append((path, data))
        return content_hash(data)

    @staticmethod
    def kv_record(key: bytes, value: bytes, timestamp: int) -> bytes:
        """One kv record body: the key and the value each as a u32 length and
        its bytes, then the commit timestamp (u64 microseconds), little-endian."""
        return (len(key).to_bytes(4, "little") + key + len(value).to_bytes(4, "little") + value +
                timestamp.to_bytes(8, "little"))

    @staticmethod
    def field(data) -> bytes:
        data = data.encode() if isinstance(data, str) else data
        return len(data).to_bytes(4, "little") + data

    @staticmethod
    def json_record(document_id: str, document, timestamp: int) -> bytes:
        """One JSON document record: the id, the document's JSON text, the commit timestamp."""
        return (BundleBuilder.field(document_id) + BundleBuilder.field(json.dumps(document)) +
                timestamp.to_bytes(8, "little"))

    @staticmethod
    def event_record(sequence: int, event_type: str, payload, timestamp: int) -> bytes:
        """One event record: the sequence, the type, the payload's JSON text, the event timestamp."""
        return (sequence.to_bytes(8, "little") + BundleBuilder.field(event_type) +
                BundleBuilder.field(json.dumps(payload)) + timestamp.to_bytes(8, "little"))

    @staticmethod
    def kv_frames(records):
        out = bytearray()
        for body in records:
            out += len(body).to_bytes(4, "little") + body
        return bytes(out)

    def control_document(self, doc):
        self.control = doc if isinstance(doc, bytes) else json.dumps(doc).encode()

    def default_control(self, chunk_hashes, record_count=1):
        return {
            "bundle_control_version": 1,
            "branches": [{
                "name": "main", "spaces": ["default"],
                "sections": [{"space": "default", "model": "kv", "record_count": record_count,
                              "chunks": chunk_hashes}],
            }],
        }

    def manifest(self):
        objects = list(self.objects)
        if self.control is not None:
            objects.append(("control/bundle.json", self.control))
        entries = [{"hash": content_hash(d), "path": p, "size_bytes": len(d)} for p, d in objects]
        doc = {
            "manifest_format_version": 1,
            "bundle_hash_algorithm": "blake3",
            "created": "2026-01-02T03:04:05Z",
            "engine_compatibility": {"required_engine_version": self.requirement,
                                     "capability_registry_version": 1, "required_capabilities": []},
            "default_branch": "main",
            "branches": [{"name": "main", "head_commit": "c1"}],
            "total_size_bytes": sum(len(d) for _, d in objects),
            "object_count": len(objects),
            "objects": entries,
        }
        doc.update(self.manifest_overrides)
        return doc

    def publish(self, serve_objects=True):
        """Serves the manifest, the ref and (unless told not to) the objects.

        Returns the manifest hash."""
        body = json.dumps(self.manifest()).encode()
        mh = content_hash(body)
        self.hub.routes["/v1/manifests/" + mh] = Reply(200, body)
        self.hub.json("/v1/refs/%s/%s" % (self.dataset, self.branch), {
            "dataset": self.dataset, "branch": self.branch, "manifest_hash": mh,
            "last_updated": "2026-01-02T03:04:05Z"})
        if serve_objects:
            for _, data in self.objects:
                self.hub.add_object(data)
            if self.control is not None:
                self.hub.add_object(self.control)
        return mh
