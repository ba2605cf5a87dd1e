#!/usr/bin/env bash
# Set up, check the include structure (scripts/check_layers.py), build with
# warnings as errors, and run every test: GoogleTest through ctest, the
# storage and engine tests again under ASan+UBSan (scripts/sanitize.sh units,
# in build-asan/), then pytest, then each fuzz target for a fixed number of
# inputs (scripts/fuzz.sh).
#
# pytest lists every skip (-rs) and fails the run on one the machine has not
# declared in VELMOR_EXPECTED_SKIPS (tests/python/conftest.py).
#
# A hung test fails the run with its name instead of hanging it: each gtest
# binary stops a test that runs past VELMOR_TEST_TIME_LIMIT_SECONDS (default
# 300, tests/cpp/test_time_limit.cpp), ctest stops a whole binary past its
# own limit, and pytest-timeout ends the run at a test past its limit
# (pyproject.toml), with every thread's stack, the test's frame among them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" test
source "$root/.venv/bin/activate"
python3 "$root/scripts/check_layers.py"
VELMOR_WERROR=ON "$root/scripts/build.sh"
cd "$root/build"
ctest --output-on-failure --timeout 900 -j "${VELMOR_JOBS:-$(nproc)}"
cd "$root"
"$root/scripts/sanitize.sh" units
PYTHONPATH="$root/build:$root/python" python3 -m pytest -q tests/python tests/crash
"$root/scripts/fuzz.sh"
