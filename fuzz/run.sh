#!/bin/sh
# Runs each fuzz target for the given number of seconds, starting from its
# seed corpus and whatever corpus earlier runs in the same build kept.
# Exits non-zero when any target reports a crash, leak, time-out or
# sanitizer finding; the input is left in <build>/findings/<target>/.
#
# Usage: fuzz/run.sh <fuzz-build-dir> <seconds> [target...]
set -u
build=$1
seconds=$2
shift 2
targets=${*:-$(cat "$build/targets.txt")}

status=0
total=0
passed=0
failed=0
for t in $targets; do
    corpus="$build/corpus/$t"
    findings="$build/findings/$t"
    log="$build/findings/$t.log"
    mkdir -p "$corpus" "$findings"
    # The library's own diagnostics on every malformed input would swamp
    # the output; -close_fd_mask keeps the sanitizers' and the fuzzer's.
    if ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 \
       UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
       "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
           -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$findings/" \
           "$corpus" "$build/seeds/$t" >"$log" 2>&1; then
        result=ok
        passed=$((passed + 1))
    else
        result=FAILED
        status=1
        failed=$((failed + 1))
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    total=$((total + ${runs:-0}))
    echo "fuzz: $t: $result, ${runs:-?} executions"
    if [ $result = FAILED ]; then
        grep -E "ERROR|runtime error|SUMMARY|Test unit written|fuzz check failed|#[0-9]+ 0x" "$log" | head -30
        echo "fuzz: full report in $log"
    fi
done
echo "fuzz: $total executions in total"
echo "fuzz: $passed passed, $failed failed"
exit $status
