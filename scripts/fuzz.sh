#!/usr/bin/env bash
# Runs every fuzz target of a sanitizer build for a bounded time.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS
# Seeds come from the shared test data when it is present; the corpus lives in
# a temporary folder so that nothing is written into the repository or the
# shared folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-asan}
seconds=${2:-60}
shared=$(cd .. && pwd)/shared/testdata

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

status=0
shopt -s nullglob
for fuzzer in "$build"/bin/*_fuzzer; do
  name=$(basename "$fuzzer")
  seed "$name"
  echo "== fuzzing $name for ${seconds}s"
  if ! timeout $((seconds + 120)) "$fuzzer" -max_total_time="$seconds" -rss_limit_mb=4096 \
      -timeout=20 -print_final_stats=1 -artifact_prefix="$work/$name-" "$work/$name" \
      >"$work/$name.log" 2>&1; then
    echo "FAIL: $name"
    tail -n 60 "$work/$name.log"
    mkdir -p fuzz-artifacts && cp "$work/$name"-* fuzz-artifacts/ 2>/dev/null || true
    status=1
  else
    grep -E '^stat::number_of_executed_units|^Done' "$work/$name.log" | tail -n 2 || true
  fi
done
exit $status
