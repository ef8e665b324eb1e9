#!/usr/bin/env bash
# One case of the screen-reader client (client.py) on an X server and a session bus of its own.
# Not exec: the X server is stopped when this shell exits.
# usage: run.sh PROGRAM FIXTURES CASE
set -euo pipefail
source "$(dirname "$0")/../../scripts/xvfb.sh"
start_xvfb
# The system's Python 3, which python3-pyatspi is built for, whatever python3 PATH finds first.
# Without a session bus of its own the client would read another session's programs.
unset DBUS_SESSION_BUS_ADDRESS AT_SPI_BUS_ADDRESS
dbus-run-session -- /usr/bin/python3 "$(dirname "$0")/client.py" "$@" 2> >(grep -v -e "^dbus-daemon\[" -e "^SpiRegistry daemon" >&2)
