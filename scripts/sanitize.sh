#!/usr/bin/env bash
# Runs the C++ tests and pytest under AddressSanitizer + UndefinedBehaviorSanitizer,
# then the storage and engine tests under ThreadSanitizer with deadlock detection.
# Not part of CI (it takes a while); run it before finishing any change to
# storage or the engine. Build trees: build-asan/ and build-tsan/ (two links at
# most run at once, as in every build: CMakeLists.txt sets the link pool).
#   scripts/sanitize.sh          both passes
#   scripts/sanitize.sh asan     only ASan+UBSan
#   scripts/sanitize.sh tsan     only TSan
#   scripts/sanitize.sh units    only the storage and engine C++ tests under
#                                ASan+UBSan, each split into VELMOR_JOBS shards
#                                run at once (the step scripts/test.sh runs)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
jobs="${VELMOR_JOBS:-$(nproc)}"
which="${1:-all}"
"$root/scripts/setup.sh" test
source "$root/.venv/bin/activate"

configure() {  # build-dir, extra cmake flags... (targets: $targets, default all)
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMOR_BUILD_TESTS=ON \
    -DVELMOR_BUILD_BENCH=OFF -DPython_EXECUTABLE="$(command -v python3)" "$@" >/dev/null || return
  local only=()
  for t in ${targets:-}; do only+=(--target "$t"); done
  cmake --build "$dir" -j "$jobs" "${only[@]}"
}

# Runs a gtest binary as `shards` processes at once (gtest's own sharding:
# each runs every shards-th test); prints the output of each failed shard.
run_sharded() {  # binary, shards
  local binary="$1" shards="$2" failed=0 pids=() i
  local logs="$(dirname "$binary")/shards"
  mkdir -p "$logs"
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" "$binary" --gtest_brief=1 \
      >"$logs/$(basename "$binary").$i" 2>&1 &
    pids+=("$!")
  done
  for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
      failed=1
      echo "== $(basename "$binary") shard $i of $shards failed:"
      cat "$logs/$(basename "$binary").$i"
    fi
  done
  return "$failed"
}

if [[ "$which" == units ]]; then
  targets="storage_tests engine_tests" configure build-asan -DVELMOR_SANITIZE=ON
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  status=0
  for t in storage_tests engine_tests; do
    run_sharded "build-asan/$t" "$jobs" || status=1
  done
  [[ "$status" == 0 ]] || exit 1
  echo "sanitize units: clean"
  exit 0
fi

# A failed pass does not stop the next one: every pass runs, and the run
# fails at the end naming each pass that failed.
failed=()
# A tree that does not build (a compiler killed for want of memory, say) fails
# its own pass only.
if [[ "$which" == all || "$which" == asan ]] && ! configure build-asan -DVELMOR_SANITIZE=ON; then
  failed+=("ASan+UBSan build")
elif [[ "$which" == all || "$which" == asan ]]; then
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # The two long binaries run in shards, as in the units pass; ctest runs
  # the others.
  (cd build-asan && ctest --output-on-failure -j "$jobs" -E '^(storage|engine)_tests$') || failed+=("ASan+UBSan C++ tests")
  for t in storage_tests engine_tests; do
    run_sharded "build-asan/$t" "$jobs" || failed+=("ASan+UBSan $t")
  done
  # The per-test time limit (pyproject.toml) is set for normal builds; the
  # instrumented module runs many times slower, so the limit is tripled.
  # The interpreter itself is not instrumented: preload the runtime and leave
  # leak checking to the C++ tests (CPython keeps objects alive at exit).
  # Sanitizer reports go to files: pytest captures fd 2, so a report written
  # just before the process halts would otherwise be lost with the test's
  # output. A failed run prints them.
  asan_lib="$(g++ -print-file-name=libasan.so)"
  ubsan_lib="$(g++ -print-file-name=libubsan.so)"
  report="$root/build-asan/sanitizer-report"
  rm -f "$report".*
  # The test files are dealt out to one pytest process per job (each file
  # whole, so a file's fixtures and order stay as in the plain run); the
  # instrumented suite takes hours in one process.
  mapfile -t test_files < <(cd "$root" && ls tests/python/test_*.py)
  logs="$root/build-asan/pytest-shards"
  mkdir -p "$logs"
  pids=()
  for ((i = 0; i < jobs; i++)); do
    share=()
    for ((f = i; f < ${#test_files[@]}; f += jobs)); do share+=("${test_files[$f]}"); done
    ((${#share[@]})) || continue
    LD_PRELOAD="$asan_lib $ubsan_lib" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$report" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$report" PYTHONPATH="$root/build-asan:$root/python" \
      python3 -m pytest -q -rs -p no:cacheprovider -o timeout=900 "${share[@]}" >"$logs/$i" 2>&1 &
    pids+=("$i:$!")
  done
  pytest_failed=0
  for entry in "${pids[@]}"; do
    if ! wait "${entry#*:}"; then
      pytest_failed=1
      echo "== ASan pytest shard ${entry%%:*} failed:"
      cat "$logs/${entry%%:*}"
    fi
  done
  if ((pytest_failed)); then
    cat "$report".* 2>/dev/null || true
    failed+=("ASan pytest")
  fi
fi

if [[ "$which" == all || "$which" == tsan ]] && ! configure build-tsan -DVELMOR_TSAN=ON -DVELMOR_BUILD_PYTHON=OFF; then
  failed+=("ThreadSanitizer build")
elif [[ "$which" == all || "$which" == tsan ]]; then
  export TSAN_OPTIONS="detect_deadlocks=1:second_deadlock_stack=1:halt_on_error=1:suppressions=$root/scripts/tsan.supp"
  # TSan runs the heaviest tests (HNSW recall on clustered data) several
  # times slower than the per-test limit of normal builds allows for.
  export VELMOR_TEST_TIME_LIMIT_SECONDS="${VELMOR_TEST_TIME_LIMIT_SECONDS:-1800}"
  # Sharded like the units pass: one process per job, each running every
  # jobs-th test, so the slow instrumented run is spread over the cores.
  for t in storage_tests engine_tests; do
    run_sharded "build-tsan/$t" "$jobs" || failed+=("ThreadSanitizer $t")
  done
fi
if ((${#failed[@]})); then
  printf 'sanitize: failed: %s\n' "${failed[@]}"
  exit 1
fi
echo "sanitize: clean"
