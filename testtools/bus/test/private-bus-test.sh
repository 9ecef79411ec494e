#!/usr/bin/env bash
# The private-bus script: `run` gives a command a working bus and returns its
# status; `start` prints an address that works until `stop`.
set -euo pipefail
script=$1

out=$("$script" run -- sh -c 'busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" status org.freedesktop.DBus >/dev/null && echo ok')
[ "$out" = ok ] || { echo "run: no working bus: $out" >&2; exit 1; }

status=0
"$script" run -- sh -c 'exit 7' || status=$?
[ "$status" -eq 7 ] || { echo "run: status $status, expected 7" >&2; exit 1; }

addr_file=$(mktemp)
trap 'rm -f "$addr_file"' EXIT
eval "$("$script" start --address-file "$addr_file")"
[ "$(cat "$addr_file")" = "$DBUS_SYSTEM_BUS_ADDRESS" ] || { echo "start: address file differs" >&2; exit 1; }
busctl --address="$DBUS_SYSTEM_BUS_ADDRESS" status org.freedesktop.DBus >/dev/null
"$script" stop "$PRIVATE_BUS_PID"
if kill -0 "$PRIVATE_BUS_PID" 2>/dev/null; then echo "stop: bus still running" >&2; exit 1; fi
echo "private-bus script: ok"
