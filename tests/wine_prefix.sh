#!/bin/sh
# Makes the Wine prefix of the Windows tests (WINEPREFIX) and starts the one
# wineserver that serves them all, until windows.stop ends it (or, where the
# run is cut short, ten minutes after its last program). The
# server Wine starts with a program ends as soon as the last program is gone
# (Debian's starts it with -p0), and a program started as it goes connects to
# a server that closes on it ("wine client error:0: recvmsg: Connection reset
# by peer", exit 1), as often happens on a loaded machine.
# Usage: wine_prefix.sh WINESERVER WINE64 LOG
set -u
server=$1
wine=$2
log=$3
# The server works in the prefix's folder: a fresh build has none yet.
mkdir -p "$WINEPREFIX"
# A server left from before is stopped first.
"$server" -k 2>/dev/null
"$server" -w 2>/dev/null
# The server and the prefix's own programs stay for the tests, their output
# in LOG: on the test's output they would hold it open, and the test with it.
if ! "$server" -p600 >"$log" 2>&1 || ! "$wine" wineboot --init >>"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
