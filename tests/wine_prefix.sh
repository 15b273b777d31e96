#!/usr/bin/env bash
# A Wine prefix of the tests' own, made once for the run: its first start takes about 10 s.
# Usage: wine_prefix.sh start|stop DIR WINE64
set -euo pipefail
action=$1
export WINEPREFIX=$2
wine=$3
wineserver=$(dirname "$wine")/wineserver
export WINEDEBUG=-all

"$wineserver" -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
if [ "$action" = start ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$wineserver" -w
  # One server for the whole run: each start of a program then takes a fraction of a second.
  "$wineserver" -p </dev/null >/dev/null 2>&1
fi
