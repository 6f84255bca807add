#!/bin/bash
# Fails when a file under native/src includes a folder that sits above its own in the layer order.
# The order is the list in docs/ARCHITECTURE.md between the "layer-order" markers, lowest first;
# a deeper entry (engines/support) ranks by its own line, other paths by their top folder.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SRC=${1:-$ROOT/native/src}
DOC=$ROOT/docs/ARCHITECTURE.md

mapfile -t LAYERS < <(sed -n '/<!-- layer-order -->/,/<!-- \/layer-order -->/p' "$DOC" |
  sed -nE 's/^[0-9]+\. `([a-z_/]+)\/`.*/\1/p')
[ ${#LAYERS[@]} -gt 0 ] || { echo "check-layers: no layer order found in $DOC" >&2; exit 2; }

rank_of() { # rank_of <path relative to native/src>: rank of the longest listed prefix, or -1
  local path=$1 best=-1 best_len=0 i
  for i in "${!LAYERS[@]}"; do
    local layer=${LAYERS[$i]}
    if [[ "$path" == "$layer"/* ]] && [ ${#layer} -gt $best_len ]; then best=$i best_len=${#layer}; fi
  done
  echo "$best"
}

status=0
while IFS= read -r -d '' file; do
  rel=${file#"$SRC"/}
  [[ "$rel" == */* ]] || continue  # main.cpp wires everything together
  own=$(rank_of "$rel")
  if [ "$own" -lt 0 ]; then
    echo "$rel: folder is not in the layer order of docs/ARCHITECTURE.md" >&2; status=1; continue
  fi
  while IFS=: read -r line inc; do
    target=$(rank_of "$inc")
    [ "$target" -lt 0 ] && continue  # not one of ours
    if [ "$target" -gt "$own" ]; then
      echo "$rel:$line: includes \"$inc\" from layer ${LAYERS[$target]}/, above ${LAYERS[$own]}/" >&2
      status=1
    fi
  done < <(grep -nE '^\s*#\s*include\s+"[^"]+"' "$file" | sed -E 's/^([0-9]+):\s*#\s*include\s+"([^"]+)".*/\1:\2/')
done < <(find "$SRC" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

[ $status -eq 0 ] && echo "layers: every include points down (${#LAYERS[@]} layers)"
exit $status
