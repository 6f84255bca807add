#!/bin/bash
# Fails when the run build (what run.sh makes: Release, tests and benchmarks off) installs or looks
# for what only the tests and benchmarks use. It checks setup.sh's package lists, then configures
# native/ with those libraries' pkg-config modules hidden and their CMake packages disabled.
#   check-run-deps.sh [deps dir]
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS=${1:-${KELO_DEPS_DIR:-$ROOT/.deps}}
TEST_ONLY_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev)
TEST_ONLY_MODULES=(cpp-httplib gtest gtest_main gmock gmock_main benchmark benchmark_main)

package_list() { # the names of a package array in setup.sh, comments left out
  sed -n "/^$1=(/,/^)/p" "$ROOT/scripts/setup.sh" | sed -e 's/#.*//' -e "s/^$1=(//" -e 's/)//' | tr -s ' \n' '\n'
}
run_list=$(package_list APT_RUN_PACKAGES)
test_list=$(package_list APT_TEST_PACKAGES)
[ -n "$run_list" ] && [ -n "$test_list" ] || { echo "no package lists found in setup.sh" >&2; exit 2; }
failed=0
for p in "${TEST_ONLY_PACKAGES[@]}"; do
  if grep -qxF "$p" <<<"$run_list"; then echo "APT_RUN_PACKAGES lists the test-only $p"; failed=1; fi
  if ! grep -qxF "$p" <<<"$test_list"; then echo "APT_TEST_PACKAGES lacks $p"; failed=1; fi
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pc"
IFS=: read -r -a pc_dirs <<<"$(pkg-config --variable pc_path pkg-config)"
for dir in "${pc_dirs[@]}"; do
  for pc in "$dir"/*.pc; do
    [ -e "$pc" ] || continue
    name=$(basename "$pc" .pc)
    [[ " ${TEST_ONLY_MODULES[*]} " == *" $name "* ]] && continue
    [ -e "$work/pc/$name.pc" ] || ln -s "$pc" "$work/pc/$name.pc"
  done
done
if ! env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$work/pc" cmake -S "$ROOT/native" -B "$work/build" \
    -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELO_BUILD_TESTS=OFF -DKELO_BUILD_BENCH=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
    -DKELO_DEPS_DIR="$DEPS" >"$work/configure.log" 2>&1; then
  echo "the run build does not configure without the test-only libraries:"
  grep -E -A3 'CMake Error|not found' "$work/configure.log" | head -20
  failed=1
fi
exit $failed
