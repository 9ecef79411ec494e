#!/usr/bin/env bash
# Runs tsan-probe (ThreadSanitizer builds) with the sanitizer options of the
# tests, i.e. with testtools/bus/tsan.supp: a race in a GLib idle callback and
# one in a D-Bus method handler must be reported (and fail the program), a
# hand-off through framework/LoopHandOff.hpp must not, and the same hand-off
# without the marks must be (see tsan-probe.cpp).
#
#   tsan-probe-test.sh PROBE PRIVATE_BUS_SCRIPT
set -uo pipefail
probe=$1
privateBus=$2
failed=0

# expect_report NAME FIRST SECOND COMMAND...: fails unless the command fails
# with a data race report whose stacks show the function FIRST of
# tsan-probe.cpp and the function SECOND (the other access).
expect_report() {
    local name=$1 first=$2 second=$3 out status
    shift 3
    out=$("$@" 2>&1)
    status=$?
    if [ "$status" -ne 0 ] && grep -q 'WARNING: ThreadSanitizer: data race' <<<"$out" &&
        grep -q "$first.*tsan-probe.cpp" <<<"$out" && grep -q "$second" <<<"$out"; then
        echo "ok: $name: reported (status $status)"
    else
        echo "FAILED: $name: expected a data race report ($first, $second) and a failure, got status $status:"
        echo "$out"
        failed=1
    fi
}

expect_report callback-race writeInCallback startRacingWriter "$probe" callback-race
expect_report handler-race writeInCallback startRacingWriter "$privateBus" run -- "$probe" handler-race
expect_report unmarked-handoff takeOver unmarkedHandoff "$probe" unmarked-handoff

out=$("$probe" handoff 2>&1)
status=$?
if [ "$status" -eq 0 ] && ! grep -q 'ThreadSanitizer' <<<"$out"; then
    echo "ok: handoff: nothing reported"
else
    echo "FAILED: handoff: expected no report and status 0, got status $status:"
    echo "$out"
    failed=1
fi
exit "$failed"
