#!/usr/bin/env bash
# Runs tsan-probe (ThreadSanitizer builds) with the sanitizer options of the
# tests, i.e. with testtools/bus/tsan.supp: a race in a GLib idle callback and
# one in a D-Bus method handler must be reported (and fail the program), a
# hand-off through framework/LoopHandOff.hpp must not.
#
#   tsan-probe-test.sh PROBE PRIVATE_BUS_SCRIPT
set -uo pipefail
probe=$1
privateBus=$2
failed=0

# expect_report NAME COMMAND...: fails unless the command fails with a data
# race report whose stacks show the probe's two writes.
expect_report() {
    local name=$1 out status
    shift
    out=$("$@" 2>&1)
    status=$?
    if [ "$status" -ne 0 ] && grep -q 'WARNING: ThreadSanitizer: data race' <<<"$out" &&
        grep -q 'writeInCallback.*tsan-probe.cpp' <<<"$out" && grep -q 'startRacingWriter' <<<"$out"; then
        echo "ok: $name: the race is reported (status $status)"
    else
        echo "FAILED: $name: expected a data race report on racedValue and a failure, got status $status:"
        echo "$out"
        failed=1
    fi
}

expect_report callback-race "$probe" callback-race
expect_report handler-race "$privateBus" run -- "$probe" handler-race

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
