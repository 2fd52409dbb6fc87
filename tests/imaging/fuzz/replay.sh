#!/bin/sh
# Runs each fuzz target's replay driver over the seed pictures fuzz_seeds makes and the ones kept
# for its target, with N changes of each.
#   replay.sh FUZZ_SEEDS SEED_FOLDER KEPT_FOLDER N DRIVER...
set -eu
seeds_tool=$1 made=$2 kept=$3 mutations=$4
shift 4
rm -rf "$made"
"$seeds_tool" "$made"
cd "$(dirname "$made")"
for driver in "$@"; do
  name=$(basename "$driver")
  target=${name#fuzz_}
  target=${target%_replay}
  set -- "$made/$target"
  [ -d "$kept/$target" ] && set -- "$@" "$kept/$target"
  "$driver" --mutate "$mutations" "$@"
done
