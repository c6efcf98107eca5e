#!/usr/bin/env bash
# Runs every test: the C++ core tests (ctest), the Autobahn WebSocket suite, the core tests again
# under ASan/UBSan, the threaded ones under TSan, each fuzzer for a fixed number of runs, the
# release wheel (built once) with the Python tests (pytest) run against it as installed, and mypy
# on the stubs. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/setup.sh
py="$root/.venv/bin/python"
export PATH="$root/.venv/bin:$PATH"  # cmake and ninja from the venv
step() { printf '\n=== %s\n' "$*"; }

fuzz_runs=${QUORVEX_FUZZ_RUNS:-200000}

step "C++ core tests"
cmake -S . -B build/tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_BUILD_TESTS=ON \
  -DQUORVEX_WERROR=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/tests
ctest --test-dir build/tests --output-on-failure

step "Autobahn WebSocket conformance suite (cases 1-10)"
bash scripts/autobahn.sh build/tests/tests/cpp/autobahn_echo_client

step "C++ core tests under ASan and UBSan"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUORVEX_SANITIZE=ON -DQUORVEX_BUILD_TESTS=ON \
  -DQUORVEX_BUILD_PYTHON=OFF -DQUORVEX_WERROR=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/asan
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure

step "runtime, HTTP client and WebSocket tests under ThreadSanitizer"
# Only the binaries whose code runs on several threads: the runtime, the HTTP client under load and
# cancellation, and the WebSocket connections and streams (strands, sender tasks, the outgoing
# queue's producers). The parser tests gain nothing here and are slow under TSan.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_TSAN=ON -DQUORVEX_BUILD_TESTS=ON \
  -DQUORVEX_BUILD_PYTHON=OFF -DQUORVEX_WERROR=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/tsan --target runtime_tests http_tests websocket_tests exchanges_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
build/tsan/tests/cpp/runtime_tests
build/tsan/tests/cpp/http_tests --gtest_filter='Client*'
build/tsan/tests/cpp/websocket_tests
build/tsan/tests/cpp/exchanges_tests
unset TSAN_OPTIONS

step "fuzzers ($fuzz_runs runs each)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQUORVEX_BUILD_FUZZERS=ON -DQUORVEX_BUILD_PYTHON=OFF -DQUORVEX_WERROR=ON -DPython_EXECUTABLE="$py" >/dev/null
cmake --build build/fuzz
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  work=$(mktemp -d)
  cp -r "$corpus"/. "$work"/
  echo "--- ${name}_fuzz"
  # New inputs go to a scratch copy: the committed seed corpus stays as it is.
  build/fuzz/fuzz/"${name}_fuzz" -runs="$fuzz_runs" -max_len=4096 -seed=1 \
    -artifact_prefix="$work/" "$work" 2>&1 | tail -n 3
  [ "${PIPESTATUS[0]}" -eq 0 ] || { echo "fuzzer ${name}_fuzz failed; crash input in $work" >&2; exit 1; }
  rm -rf "$work"
done

step "type stubs (mypy)"
"$py" -m mypy --strict --no-incremental tests/typing

step "release build: sdist, the wheel built from it, auditwheel repair"
wheel=$(bash scripts/wheel.sh)

step "Python tests against the release wheel, installed into a fresh virtual environment"
bash scripts/test_wheel.sh "$wheel"
