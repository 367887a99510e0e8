#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and benchmark.
# Idempotent: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev libomp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcurl4-openssl-dev nlohmann-json3-dev libstb-dev
  libturbojpeg0-dev libjpeg62-turbo-dev
  libcpp-httplib-dev libsqlite3-dev libsodium-dev libssl-dev
  python3 time
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Node.js only serves the benchmark's reference decoder; the machine image may
# already carry its own build, which conflicts with Debian's packages.
if ! command -v node >/dev/null 2>&1; then
  apt-get install -y --no-install-recommends nodejs npm || echo "note: Node.js not installed; benchmarks skip the reference decoder"
fi
