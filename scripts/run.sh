#!/usr/bin/env bash
# Set up what the quickstart needs, build the module (not the tests), run it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" run
source "$root/.venv/bin/activate"
VELMOR_BUILD_TESTS=OFF "$root/scripts/build.sh" _velmordb
PYTHONPATH="$root/build:$root/python" python "$root/examples/quickstart.py"
