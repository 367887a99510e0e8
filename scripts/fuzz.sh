#!/usr/bin/env bash
# Runs every fuzz target of a sanitizer build for a bounded time, as many at
# once as there are cores.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS
# Seeds come from the shared test data when it is present; the corpus lives in
# a temporary folder so that nothing is written into the repository or the
# shared folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
seconds=${2:-60}
shared=$(cd .. && pwd)/shared/testdata
parallel=$(nproc)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

seed() {  # seed NAME: copies the seed files that fit fuzzer NAME into its corpus
  local corpus=$work/$1
  mkdir -p "$corpus"
  [ -d "$shared" ] || return 0
  case "$1" in
    laz_fuzzer) find "$shared/las" "$shared/laz" -type f -size -2M -exec cp {} "$corpus"/ \; ;;
    ply_fuzzer) find "$shared/ply" -type f -size -2M -exec cp {} "$corpus"/ \; ;;
  esac
}

fuzz() {  # fuzz PATH: one bounded run; NAME.status says whether it found anything
  local fuzzer=$1 name code=0
  name=$(basename "$fuzzer")
  timeout $((seconds + 120)) "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 \
    -timeout=20 -print_final_stats=1 -artifact_prefix="$work/$name-" "$work/$name" \
    >"$work/$name.log" 2>&1 || code=$?
  echo "$code" >"$work/$name.status"
}

shopt -s nullglob
fuzzers=("$build"/bin/*_fuzzer)
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  seed "$name"
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
  echo "== fuzzing $name for ${seconds}s"
  fuzz "$fuzzer" &
done
wait

status=0
for fuzzer in "${fuzzers[@]}"; do
  name=$(basename "$fuzzer")
  if [ "$(cat "$work/$name.status" 2>/dev/null)" = 0 ]; then
    echo "$name: $(grep -E '^stat::number_of_executed_units' "$work/$name.log" | tail -n 1)"
  else
    echo "FAIL: $name"
    tail -n 60 "$work/$name.log"
    mkdir -p fuzz-artifacts && cp "$work/$name"-* fuzz-artifacts/ 2>/dev/null || true
    status=1
  fi
done
exit $status
