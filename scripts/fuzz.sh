#!/usr/bin/env bash
# Builds the libFuzzer targets under tests/fuzz with clang (Debian's clang-16)
# and runs each for a fixed number of inputs, starting from its checked-in
# corpus (tests/fuzz/corpus/<target>/) with a fixed seed, so a run is
# repeatable. A crash, a sanitizer report, a leak or a slow input fails it; the
# input that did is kept under build-fuzz/findings/ and its path printed.
#
#   VELMOR_FUZZ_RUNS  inputs per target (default 1000000)
#   VELMOR_FUZZ_SEED  libFuzzer's random seed (default 1)
#   --seed-corpus     write the seed inputs again from the encoders, then stop
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
jobs="${VELMOR_JOBS:-$(nproc)}"
runs="${VELMOR_FUZZ_RUNS:-1000000}"
seed="${VELMOR_FUZZ_SEED:-1}"
build="$root/build-fuzz"

# clang 16 with libstdc++ 12 hides <expected> behind its concepts test. The
# decoders get the coverage and sanitizer instrumentation the targets need to
# see into them; -O1 with assertions on (no NDEBUG) and line tables for the
# reports. Only the decoder library is built (tests/fuzz/CMakeLists.txt).
flags="-U__cpp_concepts -D__cpp_concepts=202002L -Wno-builtin-macro-redefined -Wno-missing-field-initializers"
flags+=" -O1 -gline-tables-only"
flags+=" -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_CXX_FLAGS="$flags" \
  -DVELMOR_BUILD_FUZZ=ON -DVELMOR_BUILD_TESTS=OFF -DVELMOR_BUILD_PYTHON=OFF -DVELMOR_BUILD_BENCH=OFF \
  -DPython_EXECUTABLE="$(command -v python3)" >/dev/null

if [[ "${1:-}" == "--seed-corpus" ]]; then
  cmake --build "$build" -j "$jobs" --target make_fuzz_corpus
  "$build/tests/fuzz/make_fuzz_corpus" "$root/tests/fuzz/corpus"
  exit 0
fi

targets=()
for src in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
findings="$build/findings"
rm -rf "$findings"
mkdir -p "$findings"
failed=()
for target in "${targets[@]}"; do
  corpus="tests/fuzz/corpus/$target"
  [[ -d "$corpus" ]] || { echo "fuzz: $target has no corpus at $corpus"; exit 1; }
  # New inputs go to a scratch directory first in the list, never into the
  # checked-in corpus.
  scratch="$(mktemp -d)"
  log="$findings/$target.log"
  started=$SECONDS
  if "$build/tests/fuzz/$target" -runs="$runs" -seed="$seed" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$findings/$target-" "$scratch" "$corpus" >"$log" 2>&1; then
    echo "fuzz: $target: $runs inputs, no finding ($((SECONDS - started)) s)"
  else
    echo "fuzz: $target: FINDING (log $log)"
    tail -n 60 "$log"
    failed+=("$target")
  fi
  rm -rf "$scratch"
done
if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]}; inputs under $findings"
  exit 1
fi
