#!/usr/bin/env bash
# Runs every test: format check, the release build with unit, plug-in and host-level tests, then the
# unit tests again under AddressSanitizer/UBSan and ThreadSanitizer.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
jobs="$(nproc)"

bash "$root/scripts/setup.sh"

echo "== format"
cd "$root"
git ls-files -- '*.h' '*.cpp' | xargs clang-format --dry-run --Werror

echo "== release build and tests"
bash "$root/scripts/build.sh" "$root/build"
xvfb-run -a ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 900

for sanitizer in address thread; do
    echo "== unit tests under the $sanitizer sanitizer"
    dir="$root/build-$sanitizer"
    # -O1 without debug information keeps the instrumented build quick; reports still name functions.
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -DNDEBUG" \
        -DQUENLOW_SANITIZER="$sanitizer" -DQUENLOW_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$dir" --parallel "$jobs" --target quenlow_dsp_tests quenlow_plugin_tests
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ASAN_OPTIONS="detect_leaks=1" \
        UBSAN_OPTIONS="halt_on_error=1 print_stacktrace=1" \
        xvfb-run -a ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 1800 -R '^(dsp|plugin)\.'
done
echo "All tests passed."
