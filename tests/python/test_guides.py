"""The guides in docs/guide stay true: every page's Python examples run, the
environment-variable page names every variable the code reads, and the
README's apt line is the one the build prints."""

import hashlib
import math
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import child_pythonpath
from fake_provider import FakeProvider
from hub_server import BundleBuilder, LocalHub

ROOT = Path(__file__).resolve().parents[2]
GUIDE = ROOT / "docs" / "guide"
PAGES = sorted(p.name for p in GUIDE.glob("*.md"))
# Pages that only explain (the index and the variable reference).
WITHOUT_EXAMPLES = {"README.md", "environment.md"}


def python_blocks(page):
    return re.findall(r"^```python\n(.*?)^```", (GUIDE / page).read_text(), re.S | re.M)


def run_script(work, env, name, code):
    script = work / name
    script.write_text(code)
    return subprocess.run([sys.executable, str(script)], cwd=work, env=env, capture_output=True, text=True,
                          timeout=120)


def test_the_guide_index_links_every_page_and_each_teaches_with_examples():
    index = (GUIDE / "README.md").read_text()
    for page in PAGES:
        if page != "README.md":
            assert f"({page})" in index, page
        if page not in WITHOUT_EXAMPLES:
            assert python_blocks(page), page


# ---- the examples -----------------------------------------------------------

def words_vector(text, dimension=1536):
    """A deterministic embedding for the fake provider: words hashed into buckets."""
    vector = [0.0] * dimension
    for word in re.findall(r"[a-z]+", text.lower()):
        vector[int(hashlib.sha256(word.encode()).hexdigest(), 16) % dimension] += 1.0
    norm = math.sqrt(sum(v * v for v in vector)) or 1.0
    return [v / norm for v in vector]


def answer_like_openai(request):
    body = request.json()
    if request.path.endswith("/embeddings"):
        inputs = body["input"] if isinstance(body["input"], list) else [body["input"]]
        return 200, {"data": [{"index": i, "embedding": words_vector(t)} for i, t in enumerate(inputs)]}
    return 200, {"choices": [{"index": 0, "message": {"role": "assistant", "content": "Hei!"}}]}


def publish_weather(hub):
    """The dataset the hub guide browses and clones."""
    builder = BundleBuilder(hub)
    records = [BundleBuilder.kv_record(k, v, 1_700_000_000_000_000 + i)
               for i, (k, v) in enumerate([(b"oslo", b"-3.5"), (b"bergen", b"4.0")])]
    builder.control_document(builder.default_control([builder.chunk(BundleBuilder.kv_frames(records))],
                                                     record_count=2))
    builder.publish()
    summary = {"name": "weather", "description": "Daily temperatures", "size_bytes": 120, "downloads": 3,
               "primitives": ["kv"], "tasks": [], "tags": ["climate"], "license": "CC-BY-4.0",
               "default_branch": "main", "last_updated": "2026-01-02T03:04:05Z"}
    hub.json("/v1/datasets", {"total": 1, "offset": 0, "limit": 20, "items": [summary]})
    hub.json("/v1/datasets/weather", dict(summary, **{
        "owner": "met", "summary_excerpt": "s", "created": "2026-01-01T00:00:00Z",
        "manifest_hash": "blake3:" + "ab" * 32, "engine_version_required": "^1.2", "format_version": "1",
        "capability_registry_version": 1, "clone_command": "velmor clone weather", "readme": "# Weather"}))
    hub.json("/v1/datasets/weather/refs", {"dataset": "weather", "default_branch": "main", "refs": [
        {"branch": "main", "manifest_hash": "blake3:" + "ab" * 32, "last_updated": "2026-01-02T03:04:05Z"}]})


@pytest.fixture
def guide_env(tmp_path):
    """A working directory and an environment in which no setting of the
    machine (hub, provider keys, configuration files) reaches the examples."""
    work = tmp_path / "work"
    (work / ".git").mkdir(parents=True)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("VELMOR_") and not re.fullmatch(r"[A-Z]+_(API_KEY|BASE_URL|GEMINI_BASE_URL)", k)}
    for name in ("home", "xdg", "state", "models", "tmp"):
        (tmp_path / name).mkdir()
    env.update(PYTHONPATH=child_pythonpath(),
               HOME=str(tmp_path / "home"), XDG_CONFIG_HOME=str(tmp_path / "xdg"),
               XDG_STATE_HOME=str(tmp_path / "state"), VELMOR_MODELS_DIR=str(tmp_path / "models"),
               TMPDIR=str(tmp_path / "tmp"))
    return work, env


@pytest.mark.parametrize("page", [p for p in PAGES if p not in WITHOUT_EXAMPLES])
def test_guide_examples_run(page, guide_env):
    work, env = guide_env
    servers = []
    try:
        if page == "hub.md":
            hub = LocalHub()
            servers.append(hub)
            publish_weather(hub)
            env["VELMOR_HUB_URL"] = hub.url
        if page == "inference.md":
            provider = FakeProvider(responder=answer_like_openai, record=False)
            servers.append(provider)
            env.update(OPENAI_API_KEY="sk-guide-0123456789abcdef", OPENAI_BASE_URL=provider.url + "/v1")
        result = run_script(work, env, "guide_" + page.replace(".md", ".py"), "\n".join(python_blocks(page)))
    finally:
        for server in servers:
            server.close()
    assert result.returncode == 0, f"{page}:\n{result.stdout}\n{result.stderr}"


def test_the_readme_example_runs(guide_env):
    work, env = guide_env
    (code,) = re.findall(r"^```python\n(.*?)^```", (ROOT / "README.md").read_text(), re.S | re.M)
    result = run_script(work, env, "readme.py", code)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "b'hello'\n"


# ---- environment variables ---------------------------------------------------

# Files whose getenv takes a name from its caller, with the calls that pass
# the names (reading them here keeps the check honest when a new wrapper
# appears: its file is not listed and the test fails until it is).
INDIRECT_READERS = {
    "src/core/config/user_config.cpp": r'env_text\("([A-Z0-9_]+)"\)',
    "src/storage/lifecycle/pressure_admission.cpp": r'env_u64\("([A-Z0-9_]+)"\)',
    "src/storage/lifecycle/host_memory.cpp": None,  # kHostMemoryEnvVar, a "VELMOR_" literal
    "src/inference/inference_settings.cpp": None,  # the provider table's names
}
# The provider table (src/inference/provider_kind.cpp) names keys and endpoints.
PROVIDER_NAME = r'"([A-Z0-9_]+_(?:API_KEY|BASE_URL))"'


def variables_read():
    names = set()
    for path in sorted((ROOT / "src").rglob("*")):
        if path.suffix not in {".cpp", ".h"}:
            continue
        text = path.read_text()
        relative = path.relative_to(ROOT).as_posix()
        names.update(re.findall(r'getenv\("([A-Za-z0-9_]+)"\)', text))
        names.update(re.findall(r'"(VELMOR_[A-Z0-9_]+)"', text))
        names.update(re.findall(PROVIDER_NAME, text))
        indirect = re.findall(r"getenv\((?!\")", text)
        if indirect:
            assert relative in INDIRECT_READERS, f"{relative} reads a variable named elsewhere: list its names"
            if INDIRECT_READERS[relative]:
                names.update(re.findall(INDIRECT_READERS[relative], text))
    for path in sorted((ROOT / "python").rglob("*.py")):
        text = path.read_text()
        names.update(re.findall(r'(?:os\.environ\.get|os\.getenv|os\.environ\[)\(?\s*"([A-Za-z0-9_]+)"', text))
        assert not re.search(r"os\.(?:environ\.get|getenv)\((?!\")", text), f"{path}: a variable named elsewhere"
    return names


def test_the_environment_page_lists_every_variable_the_code_reads():
    names = variables_read()
    # The check must see the variables it is meant to guard.
    assert {"VELMOR_LOG", "VELMOR_HUB_URL", "VELMOR_HUB_TIMEOUT_SECONDS", "VELMOR_MODELS_DIR",
            "VELMOR_HOST_MEMORY_BYTES", "OPENAI_API_KEY", "GOOGLE_GEMINI_BASE_URL", "XDG_CONFIG_HOME",
            "HOME", "XDG_STATE_HOME"} <= names
    page = (GUIDE / "environment.md").read_text()
    listed = set(re.findall(r"`([A-Z][A-Z0-9_]+)`", page))
    assert sorted(names - listed) == []


# ---- the install line --------------------------------------------------------

def test_the_readme_shows_the_apt_line_the_build_prints():
    cmake = (ROOT / "cmake" / "SystemPackages.cmake").read_text()
    (line,) = re.findall(r'"(sudo apt-get install -y [^"]+)"', cmake)
    readme = (ROOT / "README.md").read_text()
    assert f"\n{line}\n" in readme
