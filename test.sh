#!/bin/bash
# Sets up what is missing, builds, starts a private X server (with openbox) and a private PulseAudio
# server with a virtual microphone (scripts/desktop-env.sh), runs every test, and stops what it
# started, also on failure.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BUILD=${KELO_BUILD_DIR:-$ROOT/build}
"$ROOT/scripts/setup.sh" test

# The private X server, window manager and sound server; stopped again when this script exits.
source "$ROOT/scripts/desktop-env.sh"

ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
