#!/bin/bash
# Measures Kelo's start: time from launch to both pages loaded, then the idle footprint after 10 s
# (summed RSS of Kelo and its web processes, CPU used over KELO_IDLE_SECONDS, 10 by default, of
# idling). Arguments go to Kelo ("--minimized": both windows hidden, the usual idle state).
# Needs an X display (DISPLAY); uses private XDG folders.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KELO=${KELO_BINARY:-$ROOT/build/src/kelo}
TMP=$(mktemp -d /tmp/kelo-measure.XXXXXX)
trap 'kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; rm -rf "$TMP"' EXIT
mkdir -p "$TMP/config" "$TMP/data" "$TMP/run" && chmod 700 "$TMP/run"

start=$(date +%s%N)
XDG_CONFIG_HOME="$TMP/config" XDG_DATA_HOME="$TMP/data" XDG_RUNTIME_DIR="$TMP/run" \
  "$KELO" "$@" 2>"$TMP/stderr" &
PID=$!
for _ in $(seq 1 600); do
  [ "$(grep -c 'Page loaded in window' "$TMP/stderr" || true)" -ge 2 ] && break
  sleep 0.01
done
loaded=$(date +%s%N)
[ "$(grep -c 'Page loaded in window' "$TMP/stderr" || true)" -ge 2 ] || { echo "pages did not load" >&2; exit 1; }
echo "launch to both pages loaded: $(( (loaded - start) / 1000000 )) ms"

descendants() { # the process and all its descendants
  local p=$1; echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do descendants "$c"; done
}
cpu_ticks() { local sum=0; for p in $(descendants "$PID"); do
  [ -r /proc/"$p"/stat ] && sum=$(( sum + $(awk '{print $14 + $15}' /proc/"$p"/stat) )); done; echo $sum; }

IDLE=${KELO_IDLE_SECONDS:-10}
sleep 10
t0=$(cpu_ticks)
sleep "$IDLE"
t1=$(cpu_ticks)
rss=0; pss=0; count=0
for p in $(descendants "$PID"); do
  kb=$(awk '/^VmRSS/{print $2}' /proc/"$p"/status 2>/dev/null || echo 0); rss=$(( rss + ${kb:-0} ))
  kb=$(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0); pss=$(( pss + ${kb:-0} ))
  count=$((count+1))
done
hz=$(getconf CLK_TCK)
# RSS counts shared libraries once per process; PSS shares them out.
echo "idle footprint after $(( 10 + IDLE )) s: ${count} processes, RSS $(( rss / 1024 )) MiB, PSS $(( pss / 1024 )) MiB"
echo "CPU over $IDLE s idle: $(( (t1 - t0) * 1000 / hz )) ms ($(awk "BEGIN{printf \"%.2f\", ($t1-$t0)/$hz/$IDLE*100}")%)"
