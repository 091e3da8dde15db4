#!/bin/sh
# Runs a command on a private system bus and session bus of its own.
# usage: private_buses.sh [--no-system] -- command...
# Prints "BUSES <folder> <system address> <session address>", then waits until a line is written
# to <folder>/go (the test starts its services first), then runs the command with
# DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS set and answers its exit code.
set -u
system=1
if [ "${1:-}" = "--no-system" ]; then
  system=0
  shift
fi
[ "${1:-}" = "--" ] && shift
config="$(dirname "$0")/data/private_bus.conf"
dir=$(mktemp -d /tmp/merrowtalk-buses-XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null; done
  rm -rf "$dir"
}
trap cleanup EXIT
start_bus() {
  dbus-daemon --config-file="$config" --nofork --address="unix:path=$dir/$1" &
  pids="$pids $!"
  n=0
  while [ ! -S "$dir/$1" ] && [ $n -lt 100 ]; do sleep 0.05; n=$((n + 1)); done
}
start_bus session
export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/session"
if [ $system = 1 ]; then
  start_bus system
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/system"
else
  # A socket nobody listens on: the program finds no system bus.
  export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$dir/no-system-bus"
fi
mkfifo "$dir/go"
echo "BUSES $dir $DBUS_SYSTEM_BUS_ADDRESS $DBUS_SESSION_BUS_ADDRESS"
read -r _ < "$dir/go"
"$@"
code=$?
exit $code
