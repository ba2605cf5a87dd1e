#!/usr/bin/env bash
# Installs what a command needs and nothing more; safe to run again (it only
# installs what is missing).
#   scripts/setup.sh run     Debian build prerequisites, and the build tools and
#                            runtime (requirements/run.txt) in .venv
#   scripts/setup.sh test    the above, plus GoogleTest and the Python test
#                            packages (requirements/test.txt)
#   scripts/setup.sh bench   the above, plus the benchmark peers
#                            (bench/requirements.txt) and Google Benchmark
# Python packages go into the project's virtual environment .venv (created
# here with the python3 on PATH, or $VELMOR_PYTHON), pinned by
# requirements/constraints.txt; the global interpreter is left alone.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
mode="${1:-run}"

# The build's own list (cmake/SystemPackages.cmake), the line README.md shows.
read -r -a apt_packages <<<"$(sed -n 's/.*apt-get install -y \([^"]*\)".*/\1/p' "$root/cmake/SystemPackages.cmake")"
apt_packages+=(ccache python3-venv)
case "$mode" in
  run) requirements="$root/requirements/run.txt" ;;
  test) requirements="$root/requirements/test.txt"
        apt_packages+=(libgtest-dev libgmock-dev b3sum clang-16 libclang-rt-16-dev) ;;
  bench) requirements="$root/bench/requirements.txt"
         apt_packages+=(libgtest-dev libgmock-dev b3sum libbenchmark-dev librocksdb-dev) ;;
  *) echo "usage: scripts/setup.sh [run|test|bench]" >&2; exit 2 ;;
esac

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

venv="$root/.venv"
if [ ! -x "$venv/bin/python" ]; then
  echo "setup: creating the virtual environment $venv"
  "${VELMOR_PYTHON:-python3}" -m venv "$venv"
fi
# pip runs only when the requirement files changed since the last install of
# this mode: a stamp keeps their digest.
stamp="$venv/.setup-$mode"
digest="$(cat "$requirements" "$root/requirements/"*.txt | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$digest" ]; then
  echo "setup: installing Python packages from ${requirements#"$root"/}"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check -r "$requirements"
  echo "$digest" >"$stamp"
fi
