#!/usr/bin/env bash
# Builds vistrel, makes a sample point cloud and turns it into a dataset on
# the local disk with vistrel-tile (the upload command's processing, without
# the network). Prints where the dataset and its thumbnail are.
#
# The sample is a few million points from ../shared/tools/gencloud.py when
# that folder is present, otherwise a small PLY terrain written here.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >/dev/null
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target vistrel vistrel-tile

demo=build/demo
mkdir -p "$demo"
generator=../shared/tools/gencloud.py
if [ -f "$generator" ]; then
  cloud=$demo/sample.las
  if [ ! -f "$cloud" ]; then
    echo "Generating a sample cloud of 3 million points..."
    python3 "$generator" 3000000 -o "$cloud.tmp" -q
    mv "$cloud.tmp" "$cloud"
  fi
else
  cloud=$demo/sample.ply
  if [ ! -f "$cloud" ]; then
    echo "Writing a small sample cloud..."
    python3 - "$cloud" <<'EOF'
# A rolling terrain of 400 x 400 points with a few boxes on it, colored by
# height, as a binary little-endian PLY.
import math, struct, sys
n = 400
points = []
for i in range(n):
    for j in range(n):
        x, y = i * 0.5, j * 0.5
        z = 3.0 * math.sin(x / 15.0) * math.cos(y / 20.0)
        if (int(x) // 40 + int(y) // 40) % 3 == 0 and 10 < x % 40 < 25 and 10 < y % 40 < 25:
            z += 8.0
        shade = max(0, min(255, int(128 + 12 * z)))
        points.append(struct.pack('<fffBBB', x, y, z, shade, 200 - shade // 2, 80))
with open(sys.argv[1], 'wb') as out:
    out.write(b'ply\nformat binary_little_endian 1.0\n')
    out.write(b'element vertex %d\n' % len(points))
    for name in (b'x', b'y', b'z'):
        out.write(b'property float ' + name + b'\n')
    for name in (b'red', b'green', b'blue'):
        out.write(b'property uchar ' + name + b'\n')
    out.write(b'end_header\n')
    out.write(b''.join(points))
EOF
  fi
fi

dataset=$demo/dataset
rm -rf "$dataset"
./build/bin/vistrel-tile -t "Sample cloud" -d "Made by scripts/demo.sh" -o "$dataset" "$cloud"

echo
echo "Dataset:   $(cd "$dataset" && pwd)"
echo "Thumbnail: $(cd "$dataset" && pwd)/thumbnail.jpg"
echo "Metadata:  $(cd "$dataset" && pwd)/meta.json"
