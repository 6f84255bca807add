#!/bin/bash
# Runs one command (a benchmark, usually) on the same private desktop test.sh gives the tests: Xvfb
# with openbox and PulseAudio with a virtual microphone (scripts/desktop-env.sh), stopped again when
# the command ends. It builds nothing: run ./test.sh or scripts/setup.sh once first, then build the
# benchmark, e.g.
#   cmake --build build --target bench_session_start
#   scripts/bench-env.sh build/bench/bench_session_start
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ $# -eq 0 ]; then
  echo "usage: scripts/bench-env.sh <command> [arguments...]" >&2
  exit 2
fi

# shellcheck source=scripts/desktop-env.sh
source "$ROOT/scripts/desktop-env.sh"

"$@"
