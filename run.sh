#!/bin/bash
# Sets up what is missing, builds, and starts Kelo on the current X display.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
"$ROOT/scripts/setup.sh"
exec "${KELO_BUILD_DIR:-$ROOT/build}/src/kelo" "$@"
