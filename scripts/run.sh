#!/usr/bin/env bash
# Set up, build, and run the quickstart example.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
PYTHONPATH="$root/build" python3 "$root/examples/quickstart.py"
