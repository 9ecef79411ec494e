#!/usr/bin/env bash
# Runs tsan-probe (ThreadSanitizer builds) with the sanitizer options of the
# tests, i.e. with testtools/bus/tsan.supp (see tsan-probe.cpp):
#
# - a race in a GLib idle callback, a glibmm idle slot, a C handler of a
#   GObject signal, a D-Bus method handler of GIO and of giomm, and a sigc
#   slot of a giomm proxy's signal must be reported (and fail the program);
#   so must a hand-off to the loop without the marks of
#   framework/LoopHandOff.hpp; the marked hand-off must not be;
# - a broad "race:" line for any library that calls our code in those races
#   (GLib, GIO, GObject, glibmm, giomm, libstdc++), added to the
#   suppressions, silences at least one of them: the races above guard
#   against its return;
# - the race planted in the destructor of an exception type of our own is
#   hidden by the suppression of std::exception_ptr's release, and reported
#   without that line: what scripts/README.md says the line hides.
#
#   tsan-probe-test.sh PROBE PRIVATE_BUS_SCRIPT SUPPRESSIONS
set -uo pipefail
. "$(dirname "$0")/../../../scripts/usage" "$@"
[ $# -eq 3 ] || bad_argument "takes three arguments"
probe=$1
privateBus=$2
suppressions=$3
failed=0
work=$(mktemp -d)
busPid=""
cleanup() {
    [ -z "$busPid" ] || "$privateBus" stop "$busPid"
    rm -rf "$work"
}
trap cleanup EXIT
# One private bus for the modes that call themselves over D-Bus.
eval "$("$privateBus" start --dir "$work/bus")" || exit 1
busPid=$PRIVATE_BUS_PID

# The modes that race, each with the function of its other access.
races=(callback-race handler-race glibmm-idle-race gobject-notify-race giomm-handler-race sigc-signal-race
    unmarked-handoff)
declare -A first=([unmarked-handoff]=takeOver)
declare -A other=([unmarked-handoff]=unmarkedHandoff)
for mode in "${races[@]}"; do
    first[$mode]=${first[$mode]:-writeInCallback}
    other[$mode]=${other[$mode]:-startRacingWriter}
done

# run_probe SUPPRESSIONS MODE: runs the probe (the later suppressions option
# wins); its output in $out, its status in $status.
run_probe() {
    TSAN_OPTIONS="${TSAN_OPTIONS:-}:suppressions=$1" timeout 30 "$probe" "$2" >"$work/out" 2>&1
    status=$?
    out=$(cat "$work/out")
}

# quiet: whether the last run ended with 0 and reported nothing.
quiet() {
    [ "$status" -eq 0 ] && ! grep -q 'ThreadSanitizer' <<<"$out"
}

# reported FIRST SECOND: whether $out is a data race report whose stacks
# show the function FIRST of tsan-probe.cpp and SECOND.
reported() {
    grep -q 'WARNING: ThreadSanitizer: data race' <<<"$out" && grep -q "$1.*tsan-probe.cpp" <<<"$out" &&
        grep -q "$2" <<<"$out"
}

for mode in "${races[@]}"; do
    run_probe "$suppressions" "$mode"
    if [ "$status" -ne 0 ] && reported "${first[$mode]}" "${other[$mode]}"; then
        echo "ok: $mode: reported (status $status)"
    else
        echo "FAILED: $mode: expected a data race report (${first[$mode]}, ${other[$mode]}) and a failure," \
            "got status $status:"
        echo "$out"
        failed=1
    fi
done

run_probe "$suppressions" handoff
if quiet; then
    echo "ok: handoff: nothing reported"
else
    echo "FAILED: handoff: expected no report and status 0, got status $status:"
    echo "$out"
    failed=1
fi

# A broad line for each library the races run through must silence one of them.
for library in libglib-2.0.so libgio-2.0.so libgobject-2.0.so libglibmm-2.4.so libgiomm-2.4.so libstdc++.so; do
    { cat "$suppressions"; echo "race:$library"; } >"$work/broad.supp"
    silenced=""
    for mode in "${races[@]}"; do
        run_probe "$work/broad.supp" "$mode"
        if quiet; then
            silenced=$mode
            break
        fi
    done
    if [ -n "$silenced" ]; then
        echo "ok: race:$library would silence $silenced"
    else
        echo "FAILED: race:$library silences none of the races: nothing here would notice such a line"
        failed=1
    fi
done

# What the exception_ptr line hides.
mode=exception-destructor-race
run_probe "$suppressions" "$mode"
if quiet; then
    echo "ok: $mode: hidden by the suppressions, as scripts/README.md says"
else
    echo "FAILED: $mode: expected the suppressions to hide it (status 0, no report), got status $status:"
    echo "$out"
    failed=1
fi
grep -v '^race:std::__exception_ptr::exception_ptr::_M_release$' "$suppressions" >"$work/without-release.supp"
run_probe "$work/without-release.supp" "$mode"
if [ "$status" -ne 0 ] && reported ProbeError exceptionDestructorRace; then
    echo "ok: $mode: reported without the exception_ptr line (status $status)"
else
    echo "FAILED: $mode: expected a report without the exception_ptr line, got status $status:"
    echo "$out"
    failed=1
fi
exit "$failed"
