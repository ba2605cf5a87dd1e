"""Each example script written with velmordb runs and prints what it shows."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import child_pythonpath

ROOT = Path(__file__).resolve().parents[2]

EXPECTED = {
    "kv.py": "users: [('user:1', 'Ada'), ('user:2', 'Grace')]",
    "json_documents.py": "indexes: [('by_year', 'year', 'numeric')]",
    "events.py": "chain: {'valid': True",
    "vectors.py": "yellow only: ['banana', 'lemon']",
    "graphs.py": "distances from Oslo: {'Bergen': 463.0, 'Oslo': 0.0, 'Trondheim': 495.0}",
    "branches.py": "as of version 3 -> b'10'",
    "quickstart.py": "after reopen kv.get -> b'kept'",
}


@pytest.mark.parametrize("script", sorted(EXPECTED))
def test_example_runs(script):
    env = {**os.environ, "PYTHONPATH": child_pythonpath()}
    result = subprocess.run([sys.executable, str(ROOT / "examples" / script)], capture_output=True, text=True,
                            env=env, timeout=60)
    assert result.returncode == 0, result.stderr
    assert EXPECTED[script] in result.stdout
