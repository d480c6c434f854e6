#!/usr/bin/env bash
# Runs a command while every core is kept busy the way other jobs on a shared machine keep it busy:
# 2 x nproc processes (or $QUENLOW_SATURATE_JOBS) each map 64 MB, touch every page and unmap it again, in a
# loop, so that both the processors and the kernel's page handling are loaded. The load stops when the
# command ends; the command's exit status is returned.
#
#   bash scripts/saturate.sh xvfb-run -a ctest --test-dir build -j8 --output-on-failure --timeout 900
#   bash scripts/saturate.sh taskset -c 0,1 bash scripts/test.sh      # the tests on 2 busy cores
set -euo pipefail
if [ $# -eq 0 ]; then
    echo "usage: $0 <command> [arguments...]" >&2
    exit 2
fi

jobs="${QUENLOW_SATURATE_JOBS:-$(($(nproc) * 2))}"
work="$(mktemp -d)"
pids=()
stop() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    wait "${pids[@]}" 2>/dev/null || true
    rm -rf "$work"
}
trap stop EXIT
trap "exit 130" INT TERM

cat >"$work/churn.c" <<'EOF'
#include <stddef.h>
#include <sys/mman.h>
#include <unistd.h>

int main(void)
{
    const size_t size = (size_t)64 << 20;
    const long page = sysconf(_SC_PAGESIZE);
    for (;;)
    {
        volatile char* memory = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED)
            continue;
        for (size_t at = 0; at < size; at += (size_t)page)
            memory[at] = (char)at;
        munmap((void*)memory, size);
    }
}
EOF
cc -O2 -o "$work/churn" "$work/churn.c"

for ((i = 0; i < jobs; ++i)); do
    "$work/churn" &
    pids+=("$!")
done
echo "saturate: $jobs processes churning 64 MB each" >&2

status=0
"$@" || status=$?
exit "$status"
