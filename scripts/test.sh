#!/usr/bin/env bash
# Set up, build, and run every test: GoogleTest through ctest, then pytest.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" test
source "$root/.venv/bin/activate"
"$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure -j "${VELMOR_JOBS:-$(nproc)}"
cd "$root"
PYTHONPATH="$root/build:$root/python" python3 -m pytest -q tests/python tests/crash
