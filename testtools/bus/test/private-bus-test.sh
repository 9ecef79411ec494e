#!/usr/bin/env bash
# The private-bus script: `run` gives a command a working bus and returns its
# status; `start` prints an address that works until `stop`. `stop` ends only
# a bus of its own, refuses any other process id with one line (status 2),
# and does not wait for a bus that has ended while its parent has not
# collected it.
#
#   private-bus-test.sh PRIVATE_BUS_SCRIPT
set -euo pipefail
. "$(dirname "$0")/../../../scripts/usage" "$@"
[ $# -eq 1 ] || bad_argument "takes one argument, the private-bus script"
script=$1
[ -f "$script" ] && [ -x "$script" ] || bad_argument "\"$script\" is no program (the private-bus script)"
fail() { echo "$*" >&2; exit 1; }
# Whether process $1 runs (a zombie has ended).
running() { [ -e "/proc/$1/stat" ] && [[ $(cat "/proc/$1/stat" 2>/dev/null) != *") Z "* ]]; }

out=$("$script" run -- sh -c 'busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" status org.freedesktop.DBus >/dev/null && echo ok')
[ "$out" = ok ] || fail "run: no working bus: $out"

status=0
"$script" run -- sh -c 'exit 7' || status=$?
[ "$status" -eq 7 ] || fail "run: status $status, expected 7"

work=$(mktemp -d)
others=()
trap 'kill "${others[@]}" 2>/dev/null || true; rm -rf "$work"' EXIT
eval "$("$script" start --address-file "$work/address")"
[ "$(cat "$work/address")" = "$DBUS_SYSTEM_BUS_ADDRESS" ] || fail "start: address file differs"
busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" status org.freedesktop.DBus >/dev/null
dir=$(dirname "${DBUS_SYSTEM_BUS_ADDRESS#unix:path=}")
[ -d "$dir" ] || fail "start: no directory $dir"
"$script" stop "$PRIVATE_BUS_PID"
if running "$PRIVATE_BUS_PID"; then fail "stop: bus still running"; fi
[ ! -e "$dir" ] || fail "stop: left its directory $dir"

# Process ids that are no bus of the script: refused with one line, and a
# process that runs is left alone.
sleep 300 </dev/null &
others+=($!)
(exit 0) &
ended=$!
wait "$ended"
for pid in "${others[0]}" "$ended" "$PRIVATE_BUS_PID" "not-a-number"; do
  status=0
  "$script" stop "$pid" 2>"$work/said" || status=$?
  [ "$status" -eq 2 ] || fail "stop $pid: status $status, expected 2"
  [ "$(wc -l <"$work/said")" -eq 1 ] || fail "stop $pid: said more than one line: $(cat "$work/said")"
done
running "${others[0]}" || fail "stop: ended a process that is no bus"

# A bus whose parent never collects its status (sleep, exec'd by the shell
# that started it) stays a zombie when it ends: stop must not take it for a
# bus that still runs.
mkdir "$work/zombie"
"$script" config --dir "$work/zombie" >"$work/zombie/bus.conf"
mkfifo "$work/zombie/address"
sh -c 'dbus-daemon --config-file="$1/bus.conf" --print-address=3 --nofork --nopidfile --nosyslog \
         3>"$1/address" >"$1/log" 2>&1 </dev/null &
       echo $! >"$1/pid"
       exec sleep 300' zombie "$work/zombie" &
others+=($!)
read -r -t 10 address <"$work/zombie/address" || fail "the zombie's bus printed no address"
busctl --address="$address" status org.freedesktop.DBus >/dev/null
"$script" stop "$(cat "$work/zombie/pid")" || fail "stop: status $? for a bus that ended as a zombie"
[ -d "$work/zombie" ] || fail "stop: removed a directory that it did not make"
echo "private-bus script: ok"
