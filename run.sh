#!/bin/bash
# Sets up what running Kelo needs (its packages, a Release build of Kelo and its programs), and starts
# Kelo on the current X display. The tests' packages and build are test.sh's.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$ROOT/scripts/setup.sh" run
exec "${KELO_RUN_BUILD_DIR:-$ROOT/build-release}/src/kelo" "$@"
