# Sourced by test.sh and scripts/bench-env.sh: starts a private X server (with openbox) and a
# private PulseAudio server with a virtual microphone, exports DISPLAY, PULSE_SERVER,
# XDG_RUNTIME_DIR and KELO_TEST_ENV_DIR, and stops what it started when the sourcing shell exits,
# also on failure. Expects `set -euo pipefail` in the sourcing script.

ENV_DIR=$(mktemp -d /tmp/kelo-test-env.XXXXXX)
chmod 700 "$ENV_DIR"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$ENV_DIR"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() { # wait_for <seconds> <what> <test command...>
  local limit=$1 what=$2; shift 2
  for _ in $(seq 1 $((limit * 20))); do "$@" && return 0; sleep 0.05; done
  echo "test-env: $what did not come up" >&2; return 1
}

# X server on a free display number, with an EWMH window manager for focus and active-window queries.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$ENV_DIR/display" 2>"$ENV_DIR/xvfb.log" &
PIDS+=($!)
wait_for 10 "Xvfb" test -s "$ENV_DIR/display"
export DISPLAY=":$(head -n1 "$ENV_DIR/display")"
openbox --sm-disable >"$ENV_DIR/openbox.log" 2>&1 &
PIDS+=($!)

# PulseAudio with a null sink and a remap source as the default microphone (paced in real time).
export XDG_RUNTIME_DIR="$ENV_DIR/xdg"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cat >"$ENV_DIR/headless.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$ENV_DIR/pulse.sock
load-module module-null-sink sink_name=virtspk sink_properties=device.description=Virtual_Speaker
load-module module-remap-source master=virtspk.monitor source_name=virtmic source_properties=device.description=Virtual_Microphone
set-default-sink virtspk
set-default-source virtmic
PA
HOME="$ENV_DIR" pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n -F "$ENV_DIR/headless.pa" \
  --log-target=file:"$ENV_DIR/pulse.log" 2>/dev/null &
PIDS+=($!)
export PULSE_SERVER="unix:$ENV_DIR/pulse.sock"
wait_for 10 "PulseAudio" test -S "$ENV_DIR/pulse.sock"
# A real microphone delivers every few milliseconds. The null sink renders in 2 s blocks while no
# stream asks it for less, which would hold back the first buffers of a recording by up to 2 s; a
# low-latency reader of its monitor keeps it rendering in 10 ms blocks, like hardware. Its stream is
# waited for, so the first test or benchmark does not meet the 2 s blocks.
parec --latency-msec=10 -d virtspk.monitor >/dev/null 2>"$ENV_DIR/parec.log" &
PIDS+=($!)
wait_for 10 "the monitor reader" sh -c 'pactl list short source-outputs 2>/dev/null | grep -q protocol-native'
export KELO_TEST_ENV_DIR="$ENV_DIR"
