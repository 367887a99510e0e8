#!/usr/bin/env bash
# Whole-run figures of vistrel-tile: wall time, million input points per
# second, peak resident memory and compressed bytes per point.
#
#   bash bench/tile-run.sh [BUILD_DIR] [extra vistrel-tile options...]
#
# Runs, each under /usr/bin/time -v:
#   1. a 20-million-point LAS cloud made by ../shared/tools/gencloud.py
#      (generated once, cached in BUILD_DIR/bench-data),
#   2. the same cloud with --max-mem 1 (the memory budget must hold),
#   3. ../shared/bench/synth2m.laz (the LAZ decoding path).
# BUILD_DIR defaults to "build"; vistrel-tile is built there if missing.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
shift || true
shared=../shared
tile="$build/bin/vistrel-tile"
if [ ! -x "$tile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target vistrel-tile -j2
fi

data="$build/bench-data"
mkdir -p "$data"
cloud="$data/synth20m.las"
if [ ! -f "$cloud" ]; then
  if [ ! -f "$shared/tools/gencloud.py" ]; then
    echo "missing $shared/tools/gencloud.py: cannot make the 20-million-point cloud" >&2
    exit 1
  fi
  echo "Generating $cloud (20 million points, once)..."
  python3 "$shared/tools/gencloud.py" 20000000 -o "$cloud.tmp" -q
  mv "$cloud.tmp" "$cloud"
fi

# run NAME INPUT [options...]: one timed run and its figures.
run() {
  local name=$1 input=$2
  shift 2
  local out="$data/out-$name" log="$data/time-$name.txt"
  rm -rf "$out"
  /usr/bin/time -v "$tile" -o "$out" -t "$name" "$@" "$input" >"$data/run-$name.txt" 2>"$log" || {
    echo "$name: vistrel-tile failed, see $data/run-$name.txt and $log" >&2
    tail -5 "$log" >&2
    return 1
  }
  python3 - "$name" "$log" "$out/meta.json" "$out" <<'EOF'
import json, os, re, sys
name, log, meta, out = sys.argv[1:5]
text = open(log).read()
wall = re.search(r'Elapsed \(wall clock\) time \(h:mm:ss or m:ss\): (\S+)', text).group(1)
seconds = 0.0
for part in wall.split(':'):
    seconds = seconds * 60 + float(part)
rss_kb = int(re.search(r'Maximum resident set size \(kbytes\): (\d+)', text).group(1))
user = float(re.search(r'User time \(seconds\): (\S+)', text).group(1))
system = float(re.search(r'System time \(seconds\): (\S+)', text).group(1))
cpu = re.search(r'Percent of CPU this job got: (\S+)', text).group(1)
doc = json.load(open(meta))
points = doc['numPoints']
files = sum(os.path.getsize(os.path.join(out, f)) for f in os.listdir(out) if f.endswith('.bin'))
print(f"{name:>12}: {points / 1e6:6.1f} M points  wall {seconds:7.2f} s  {points / 1e6 / seconds:5.2f} M points/s  "
      f"cpu {user + system:7.2f} s ({cpu})  peak RSS {rss_kb / 1024:7.1f} MiB  "
      f"{doc['compressedSize'] / points:5.2f} B/point ({files / points:5.2f} with headers)")
EOF
}

echo "vistrel-tile whole runs on $(nproc) cores:"
run las20m "$cloud" "$@"
run las20m-mm1 "$cloud" --max-mem 1 "$@"
if [ -f "$shared/bench/synth2m.laz" ]; then
  run laz2m "$shared/bench/synth2m.laz" "$@"
fi
