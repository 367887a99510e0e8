#!/usr/bin/env bash
# Decoding speed of our LAS/LAZ library next to laz-perf, in the same run.
#
#   scripts/bench-decode.sh [BUILD_DIR] [ROUNDS]
#
# Runs bench/laz_decode_bench (built in BUILD_DIR, default "build") and
# laz-perf (npm, through a temporary copy of the shared pointinfo tool) on the
# 2-million-point benchmark file, alternating the two ROUNDS times (default 3)
# so that both see the same machine load, and prints the best figure of each
# and their ratio. Then it prints the full benchmark table (the largest LAZ
# samples, chunk-parallel decoding, uncompressed LAS).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
rounds=${2:-3}
shared=$(cd .. && pwd)/shared
file=$shared/bench/synth2m.laz
bench=$build/bin/laz_decode_bench

if [ ! -x "$bench" ]; then
  echo "missing $bench: cmake --build $build --target laz_decode_bench" >&2
  exit 1
fi
if [ ! -f "$file" ]; then
  echo "missing $file" >&2
  exit 1
fi
command -v node >/dev/null || { echo "node (18 or later) is needed for laz-perf" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$shared/tools/pointinfo" "$work/pointinfo"
rm -rf "$work/pointinfo/node_modules"
(cd "$work/pointinfo" && npm ci --silent --no-audit --no-fund >/dev/null)

# laz-perf: open the file from memory and read every point, best of N.
cat >"$work/pointinfo/lazperf_time.js" <<'EOF'
'use strict';
const fs = require('fs');
const { createLazPerf } = require('laz-perf');
(async () => {
  const [file, reps] = [process.argv[2], Number(process.argv[3] || 1)];
  const LazPerf = await createLazPerf();
  const buf = fs.readFileSync(file);
  const filePtr = LazPerf._malloc(buf.length);
  LazPerf.HEAPU8.set(buf, filePtr);
  let best = Infinity;
  let count = 0;
  for (let r = 0; r < reps; r++) {
    const reader = new LazPerf.LASZip();
    const t0 = process.hrtime.bigint();
    reader.open(filePtr, buf.length);
    count = reader.getCount();
    const pointPtr = LazPerf._malloc(reader.getPointLength());
    for (let i = 0; i < count; i++) reader.getPoint(pointPtr);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
    LazPerf._free(pointPtr);
    reader.delete();
  }
  console.log((count / best / 1e6).toFixed(3));
})();
EOF

# Ours: Mpts/s of one benchmark (wall-clock) from Google Benchmark's JSON.
ours() {
  "$bench" --benchmark_filter="^$1\$" --benchmark_min_time=1 --benchmark_format=json 2>/dev/null |
    node -e 'let s="";process.stdin.on("data",d=>s+=d).on("end",()=>{
      const b=JSON.parse(s).benchmarks[0]; console.log(b["Mpts/s"].toFixed(3));})'
}

best() { printf '%s\n' "$@" | sort -g | tail -n 1; }

lazperf=() single=() double=()
for ((r = 1; r <= rounds; r++)); do
  lazperf+=("$(node "$work/pointinfo/lazperf_time.js" "$file" 1)")
  single+=("$(ours 'BM_Synth2m/1/real_time')")
  double+=("$(ours 'BM_Synth2m/2/real_time')")
  echo "round $r: laz-perf ${lazperf[-1]}, ours ${single[-1]} (1 thread), ${double[-1]} (2 threads) Mpts/s"
done
lp=$(best "${lazperf[@]}")
s1=$(best "${single[@]}")
s2=$(best "${double[@]}")
echo
echo "synth2m.laz, best of $rounds, million points per second (wall-clock):"
echo "  laz-perf (WebAssembly, node)   $lp"
echo "  ours, 1 thread                 $s1   ratio to laz-perf $(node -e "console.log(($s1/$lp).toFixed(2))")"
echo "  ours, 2 threads                $s2   ratio to laz-perf $(node -e "console.log(($s2/$lp).toFixed(2))"), to 1 thread $(node -e "console.log(($s2/$s1).toFixed(2))")"
echo "  (goal: 1 thread at least as fast as LASzip, about 3.5x laz-perf)"
echo "  machine: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo
"$bench" --benchmark_min_time=1
