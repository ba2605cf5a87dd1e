"""Shared fixtures and helpers for the end-to-end tests through `_velmordb`."""

import base64
import json

import pytest

import _velmordb
from _velmordb import VelmorNativeError


@pytest.fixture
def db():
    handle = _velmordb.Handle.open_cache()
    yield handle
    handle.close()


def native_status(excinfo):
    """The error-status object a VelmorNativeError carries."""
    assert len(excinfo.value.args) == 1
    return json.loads(excinfo.value.args[0])


def run(db, command):
    """Executes a command given as a Python object; returns the envelope text."""
    return db.execute(json.dumps(command, separators=(",", ":")))


def envelope(db, command):
    return json.loads(run(db, command))


def failure_status(db, command):
    """Runs a command that must fail; returns its whole error-status object."""
    with pytest.raises(VelmorNativeError) as excinfo:
        run(db, command)
    return native_status(excinfo)


def failure(db, command):
    """Runs a command that must fail; returns its (code, message)."""
    status = failure_status(db, command)
    return status["code"], status["message"]


def b64(text):
    """Base64 text of a str (UTF-8) or of bytes."""
    return base64.b64encode(text.encode() if isinstance(text, str) else bytes(text)).decode()


def check_commit(commit, put_count, delete_count, durability="not_durable", committed_at_optional=False):
    """A write's commit record: its key order, figures and counts."""
    assert list(commit) == ["version", "timestamp", "committed_at", "durability", "put_count", "delete_count"]
    assert isinstance(commit["version"], int) and commit["version"] > 0
    assert isinstance(commit["timestamp"], int)
    if committed_at_optional:
        assert commit["committed_at"] is None or isinstance(commit["committed_at"], int)
    else:
        assert isinstance(commit["committed_at"], int)
    assert commit["durability"] == durability
    assert (commit["put_count"], commit["delete_count"]) == (put_count, delete_count)


PROVIDER_VARIABLES = (
    "OPENAI_API_KEY", "OPENAI_BASE_URL", "ANTHROPIC_API_KEY", "ANTHROPIC_BASE_URL",
    "GOOGLE_API_KEY", "GOOGLE_GEMINI_BASE_URL",
)


class InferenceEnv:
    """Temporary models directory, home and configuration directory.

    The executor takes the configuration path and the models directory when
    it is built, so variables are set before `open()`.
    """

    def __init__(self, monkeypatch, tmp_path):
        self.monkeypatch = monkeypatch
        self.models_dir = tmp_path / "models"
        self.home = tmp_path / "home"
        self.config_home = tmp_path / "xdg"
        for d in (self.models_dir, self.home, self.config_home):
            d.mkdir()
        self.config_file = self.config_home / "velmor" / "config.toml"
        monkeypatch.setenv("VELMOR_MODELS_DIR", str(self.models_dir))
        monkeypatch.setenv("HOME", str(self.home))
        monkeypatch.setenv("XDG_CONFIG_HOME", str(self.config_home))
        for name in PROVIDER_VARIABLES:
            monkeypatch.delenv(name, raising=False)
        self.handles = []

    def setenv(self, name, value):
        self.monkeypatch.setenv(name, value)

    def write_config(self, text):
        self.config_file.parent.mkdir(parents=True, exist_ok=True)
        self.config_file.write_text(text)

    def open(self):
        handle = _velmordb.Handle.open_cache()
        self.handles.append(handle)
        return handle

    def close(self):
        for handle in self.handles:
            handle.close()


@pytest.fixture
def inference_env(monkeypatch, tmp_path):
    env = InferenceEnv(monkeypatch, tmp_path)
    yield env
    env.close()


# Graph commands.

CREATED = {"applied": True, "kind": "created", "matched": False, "affected_count": 1}
UPDATED = {"applied": True, "kind": "updated", "matched": True, "affected_count": 1}
DELETED = {"applied": True, "kind": "deleted", "matched": True, "affected_count": 1}
NOT_FOUND = {"applied": False, "kind": "not_found", "matched": False, "affected_count": 0}


def data(db, command):
    return envelope(db, command)["data"]


def create(db, graph="g", **extra):
    return data(db, {"type": "graph_create", "graph": graph, **extra})


def add_node(db, node_id, graph="g", **extra):
    return data(db, {"type": "graph_add_node", "graph": graph, "node_id": node_id, **extra})


def add_edge(db, src, dst, edge_type="knows", graph="g", **extra):
    return data(db, {"type": "graph_add_edge", "graph": graph, "src": src, "edge_type": edge_type, "dst": dst, **extra})


def meta(db, graph="g", **extra):
    return data(db, {"type": "graph_get_meta", "graph": graph, **extra})


@pytest.fixture
def hub(monkeypatch, tmp_path):
    """A local hub and an environment in which nothing else names a hub.

    The working directory is a fresh directory holding ".git", so no project
    configuration file above it is read; the user configuration directory is
    empty."""
    from hub_server import LocalHub

    for name in ("VELMOR_HUB_URL", "VELMOR_HUB_TIMEOUT_SECONDS", "VELMOR_HOST_MEMORY_BYTES"):
        monkeypatch.delenv(name, raising=False)
    work = tmp_path / "work"
    (work / ".git").mkdir(parents=True)
    monkeypatch.chdir(work)
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    server = LocalHub()
    yield server
    server.close()
