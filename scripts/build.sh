#!/usr/bin/env bash
# Configures and builds the C++ tree (library layers, tests, the _velmordb
# module) into build/. The module is importable with PYTHONPATH=build.
#   scripts/build.sh [target...]    only these targets (e.g. _velmordb)
# VELMOR_BUILD_TESTS=OFF leaves the tests out of the build files (and their
# prerequisite, GoogleTest, out of the configure step). Warnings are errors
# (VELMOR_WERROR=OFF builds with them as warnings). VELMOR_BUILD_TYPE=Release
# builds without debug information: a third of the disk and faster links.
# Sources are compiled in batches of eight (a unity build, VELMOR_UNITY in
# CMakeLists.txt); VELMOR_UNITY=OFF compiles each file on its own.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# A fresh clone elsewhere still hits the compiler cache.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
jobs="${VELMOR_JOBS:-$(nproc)}"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${VELMOR_BUILD_TYPE:-RelWithDebInfo}" \
  -DVELMOR_WERROR="${VELMOR_WERROR:-ON}" -DVELMOR_BUILD_TESTS="${VELMOR_BUILD_TESTS:-ON}" -DVELMOR_BUILD_BENCH="${VELMOR_BUILD_BENCH:-OFF}" \
  -DVELMOR_UNITY="${VELMOR_UNITY:-ON}" \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build build -j "$jobs" "${targets[@]}"
