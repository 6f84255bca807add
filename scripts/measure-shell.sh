#!/bin/bash
# Measures Kelo's start and idle footprint: time from launch to both pages loaded, then after 10 s
# idle the RSS and PSS (from /proc/PID/smaps_rollup) of Kelo and every process it started, per
# process and summed, and the CPU used over KELO_IDLE_SECONDS (10 by default). With
# KELO_OVERLAY_CYCLES=N (500 is the usual) it then shows and hides the overlay N times through the
# push-to-talk key (a tap with no speech: the overlay shows and hides again) and measures after the
# warm-up taps and after all of them.
# Arguments go to Kelo ("--minimized": both windows hidden, the usual idle state). Without an X
# display (DISPLAY unset) it starts the private X, window manager and sound servers that the tests
# use (scripts/desktop-env.sh); the cycles need xdotool and a sound server. Uses private XDG folders.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KELO=${KELO_BINARY:-$ROOT/build/src/kelo}
[ -n "${DISPLAY:-}" ] || source "$ROOT/scripts/desktop-env.sh"
TMP=$(mktemp -d /tmp/kelo-measure.XXXXXX)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
  if declare -F kelo_env_cleanup >/dev/null; then kelo_env_cleanup; fi
}
trap cleanup EXIT
mkdir -p "$TMP/config" "$TMP/data" "$TMP/run" && chmod 700 "$TMP/run"

start=$(date +%s%N)
XDG_CONFIG_HOME="$TMP/config" XDG_DATA_HOME="$TMP/data" XDG_RUNTIME_DIR="$TMP/run" \
  "$KELO" "$@" 2>"$TMP/stderr" &
PID=$!
for _ in $(seq 1 6000); do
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
ticks_of() { awk '{print $14 + $15}' /proc/"$1"/stat 2>/dev/null || echo 0; }
hz=$(getconf CLK_TCK)
IDLE=${KELO_IDLE_SECONDS:-10}

# Prints one line per process and the sums; CPU is what each used over the last $IDLE seconds.
measure() {
  local label=$1
  declare -A t0
  for p in $(descendants "$PID"); do t0[$p]=$(ticks_of "$p"); done
  sleep "$IDLE"
  local rss=0 pss=0 cpu=0 count=0
  echo "$label:"
  for p in $(descendants "$PID"); do
    local r s c
    r=$(awk '/^VmRSS/{print $2}' /proc/"$p"/status 2>/dev/null || echo 0)
    s=$(awk '/^Pss:/{print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    c=$(( $(ticks_of "$p") - ${t0[$p]:-0} ))
    printf '  %-16s pid %-7s RSS %4d MiB  PSS %4d MiB  CPU %4d ms\n' \
      "$(cat /proc/"$p"/comm 2>/dev/null || echo '?')" "$p" $(( ${r:-0} / 1024 )) \
      $(( ${s:-0} / 1024 )) $(( c * 1000 / hz ))
    rss=$(( rss + ${r:-0} )); pss=$(( pss + ${s:-0} )); cpu=$(( cpu + c )); count=$(( count + 1 ))
  done
  # RSS counts shared libraries once per process; PSS shares them out.
  echo "  summed: ${count} processes, RSS $(( rss / 1024 )) MiB, PSS $(( pss / 1024 )) MiB," \
    "CPU over $IDLE s $(( cpu * 1000 / hz )) ms ($(awk "BEGIN{printf \"%.2f\", $cpu/$hz/$IDLE*100}")%)"
}

sleep 10
measure "idle after 10 s"

taps() {
  local n=$1 shown_before shown
  shown_before=$(grep -c 'starting recording session' "$TMP/stderr" || true)
  for _ in $(seq 1 "$n"); do
    xdotool keydown alt+v; sleep 0.3; xdotool keyup v keyup alt; sleep 0.4
  done
  shown=$(( $(grep -c 'starting recording session' "$TMP/stderr" || true) - shown_before ))
  echo "overlay cycles: $n key taps, sessions started $shown"
  sleep 10
}

# The first sessions load what every later one reuses (the voice-activity model), so growth is
# judged from after the warm-up taps (KELO_WARMUP_CYCLES, 5 by default) to after all of them.
CYCLES=${KELO_OVERLAY_CYCLES:-0}
WARMUP=${KELO_WARMUP_CYCLES:-5}
if [ "$CYCLES" -gt "$WARMUP" ] && [ "$WARMUP" -gt 0 ]; then
  taps "$WARMUP"
  measure "idle 10 s after $WARMUP cycles"
  taps $(( CYCLES - WARMUP ))
  measure "idle 10 s after $CYCLES cycles"
elif [ "$CYCLES" -gt 0 ]; then
  taps "$CYCLES"
  measure "idle 10 s after the cycles"
fi
