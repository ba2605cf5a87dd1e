#!/usr/bin/env bash
# Installs what a fresh machine lacks: Debian packages with apt, Python
# packages with pip. Safe to run again; it only installs what is missing.
set -euo pipefail

APT_PACKAGES=(
  build-essential ccache pkg-config
  zlib1g-dev libzstd-dev libssl-dev
  libcurl4-openssl-dev libtomlplusplus-dev
  libgtest-dev libgmock-dev libbenchmark-dev librocksdb-dev
  librust-blake3-dev b3sum libidn2-dev
  clang-16 libclang-rt-16-dev
)
PIP_PACKAGES=(cmake ninja scikit-build-core pytest pytest-timeout hypothesis numpy networkx igraph faiss-cpu hnswlib blake3 lmdb rocksdict duckdb)
# Arrow C++ (headers and libraries) comes from this wheel; the build links it.
PYARROW_REQUIREMENT="pyarrow==26.*"

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

pip_missing=()
for p in "${PIP_PACKAGES[@]}"; do
  python3 -m pip show -q "$p" >/dev/null 2>&1 || pip_missing+=("$p")
done
if ((${#pip_missing[@]})); then
  echo "setup: installing Python packages: ${pip_missing[*]}"
  python3 -m pip install -q "${pip_missing[@]}"
fi

if ! python3 -c 'import sys, pyarrow; sys.exit(0 if pyarrow.__version__.split(".")[0] == "26" else 1)' >/dev/null 2>&1; then
  echo "setup: installing Python package: $PYARROW_REQUIREMENT"
  python3 -m pip install -q "$PYARROW_REQUIREMENT"
fi
