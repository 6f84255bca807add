#!/bin/bash
# Sourced, not run: starts a private X server (with openbox) and a private PulseAudio server with a
# virtual microphone, exports DISPLAY, XDG_RUNTIME_DIR, PULSE_SERVER and KELO_TEST_ENV_DIR, and stops
# what it started when the sourcing shell exits (also on failure). Used by test.sh,
# scripts/measure-shell.sh and scripts/bench-env.sh.

KELO_ENV_DIR=$(mktemp -d /tmp/kelo-test-env.XXXXXX)
chmod 700 "$KELO_ENV_DIR"
KELO_ENV_PIDS=()
kelo_env_cleanup() {
  local pid
  for pid in "${KELO_ENV_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${KELO_ENV_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$KELO_ENV_DIR"
}
trap kelo_env_cleanup EXIT
trap 'exit 130' INT TERM

kelo_wait_for() { # kelo_wait_for <seconds> <what> <test command...>
  local limit=$1 what=$2; shift 2
  for _ in $(seq 1 $((limit * 20))); do "$@" && return 0; sleep 0.05; done
  echo "$what did not come up" >&2; return 1
}

# X server on a free display number, with an EWMH window manager for focus and active-window queries.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$KELO_ENV_DIR/display" 2>"$KELO_ENV_DIR/xvfb.log" &
KELO_ENV_PIDS+=($!)
kelo_wait_for 10 "Xvfb" test -s "$KELO_ENV_DIR/display"
export DISPLAY=":$(head -n1 "$KELO_ENV_DIR/display")"
openbox --sm-disable >"$KELO_ENV_DIR/openbox.log" 2>&1 &
KELO_ENV_PIDS+=($!)
# A window mapped before the window manager runs is never given the focus.
kelo_wm_up() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
kelo_wait_for 20 "openbox" kelo_wm_up

# PulseAudio with a null sink and a remap source as the default microphone (paced in real time).
export XDG_RUNTIME_DIR="$KELO_ENV_DIR/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cat >"$KELO_ENV_DIR/headless.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$KELO_ENV_DIR/pulse.sock
load-module module-null-sink sink_name=virtspk sink_properties=device.description=Virtual_Speaker
load-module module-remap-source master=virtspk.monitor source_name=virtmic source_properties=device.description=Virtual_Microphone
set-default-sink virtspk
set-default-source virtmic
PA
HOME="$KELO_ENV_DIR" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n -F "$KELO_ENV_DIR/headless.pa" \
  --log-target=file:"$KELO_ENV_DIR/pulse.log" 2>/dev/null &
KELO_ENV_PIDS+=($!)
export PULSE_SERVER="unix:$KELO_ENV_DIR/pulse.sock"
kelo_wait_for 10 "PulseAudio" test -S "$KELO_ENV_DIR/pulse.sock"
# A real microphone delivers every few milliseconds. The null sink renders in 2 s blocks while no
# stream asks it for less, which would hold back the first buffers of a recording by up to 2 s; a
# low-latency reader of its monitor keeps it rendering in 10 ms blocks, like hardware. Its stream is
# waited for, so the first test or benchmark does not meet the 2 s blocks.
parec --latency-msec=10 -d virtspk.monitor >/dev/null 2>"$KELO_ENV_DIR/parec.log" &
KELO_ENV_PIDS+=($!)
kelo_wait_for 10 "the monitor reader" sh -c 'pactl list short source-outputs 2>/dev/null | grep -q protocol-native'
export KELO_TEST_ENV_DIR="$KELO_ENV_DIR"
