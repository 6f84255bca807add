#!/bin/bash
# Fails when a file under native/src includes a folder that sits above its own in the layer order.
# The order is the list in docs/ARCHITECTURE.md between the "layer-order" markers, lowest first;
# a deeper entry (engines/support) ranks by its own line, other paths by their longest listed prefix.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SRC=${1:-$ROOT/native/src}
DOC=$ROOT/docs/ARCHITECTURE.md

LAYERS=$(sed -n '/<!-- layer-order -->/,/<!-- \/layer-order -->/p' "$DOC" |
  sed -nE 's/^[0-9]+\. `([a-z_/]+)\/`.*/\1/p')
[ -n "$LAYERS" ] || { echo "check-layers: no layer order found in $DOC" >&2; exit 2; }

cd "$SRC"
find . -type f \( -name '*.h' -o -name '*.cpp' \) -path './*/*' -print0 | sort -z |
  xargs -0 grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]+"[^"]+"' /dev/null |
  awk -v layers="$LAYERS" '
    BEGIN { n = split(layers, order, "\n") }
    function rank(path,   i, best, best_len) {
      best = -1; best_len = 0
      for (i = 1; i <= n; i++)
        if (index(path, order[i] "/") == 1 && length(order[i]) > best_len) {
          best = i; best_len = length(order[i])
        }
      return best
    }
    {
      split($0, parts, ":"); file = substr(parts[1], 3); line = parts[2]
      match($0, /"[^"]+"/); inc = substr($0, RSTART + 1, RLENGTH - 2)
      own = rank(file)
      if (own < 0) {
        if (!(file in unknown)) { print file ": folder is not in the layer order of docs/ARCHITECTURE.md" > "/dev/stderr"; unknown[file] = 1; bad = 1 }
        next
      }
      target = rank(inc)
      if (target > own) {
        printf "%s:%s: includes \"%s\" from layer %s/, above %s/\n", file, line, inc, order[target], order[own] > "/dev/stderr"
        bad = 1
      }
    }
    END {
      if (bad) exit 1
      print "layers: every include points down (" n " layers)"
    }'
