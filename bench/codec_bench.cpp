// Speed of the tile codec: the rANS compressor on streams shaped like the
// ones tiles hold (octree occupancy masks, transformed classes), with memcpy
// of the same size as the yardstick, and whole tiles of a million points
// (encode + write, read + decode) in input points per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec/attributes.h"
#include "codec/rans.h"
#include "codec/tile.h"
#include "codec/tile_stream.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kStreamBytes = 1 << 20;

// Occupancy masks of a surface: most nodes have one to four children.
Bytes occupancyStream() {
    std::mt19937 rng(1);
    Bytes b(kStreamBytes);
    for (auto& v : b) {
        const int children = 1 + static_cast<int>(rng() % 16 < 9 ? 0 : rng() % 4);
        uint8_t mask = 0;
        for (int c = 0; c < children; ++c) mask |= static_cast<uint8_t>(1u << (rng() % 8));
        v = mask;
    }
    return b;
}

// Classes in depth-first order after the repeat-marker transform: long runs
// of the marker broken by a few class values.
Bytes classStream() {
    std::mt19937 rng(2);
    const uint8_t palette[] = {2, 2, 2, 5, 6, 6, 9, 1};
    Bytes b(kStreamBytes);
    uint8_t current = 2;
    for (auto& v : b) {
        if (rng() % 12 == 0) current = palette[rng() % 8];
        v = current;
    }
    markRepeatedClasses(b);
    return b;
}

const Bytes& stream(int kind) {
    static const Bytes occupancy = occupancyStream();
    static const Bytes classes = classStream();
    return kind == 0 ? occupancy : classes;
}

void BM_Memcpy(benchmark::State& state) {
    const Bytes& in = stream(0);
    Bytes out(in.size());
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), in.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
}
BENCHMARK(BM_Memcpy);

void BM_RansCompress(benchmark::State& state) {
    const Bytes& in = stream(static_cast<int>(state.range(0)));
    Bytes out;
    for (auto _ : state) {
        ransCompress(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.counters["ratio"] = double(out.size()) / double(in.size());
    state.SetLabel(state.range(0) == 0 ? "occupancy" : "classes");
}
BENCHMARK(BM_RansCompress)->Arg(0)->Arg(1);

void BM_RansDecompress(benchmark::State& state) {
    const Bytes& in = stream(static_cast<int>(state.range(0)));
    Bytes packed;
    ransCompress(in, packed);
    Bytes out;
    for (auto _ : state) {
        ransDecompress(packed, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
    state.SetLabel(state.range(0) == 0 ? "occupancy" : "classes");
}
BENCHMARK(BM_RansDecompress)->Arg(0)->Arg(1);

// Many short streams, as a tile holds them: slices of range(1) bytes of the
// long streams, each compressed on its own, decoded one after another. Shows
// the per-call setup cost next to the per-byte cost.
void BM_RansDecompressShort(benchmark::State& state) {
    const Bytes& in = stream(static_cast<int>(state.range(0)));
    const size_t length = static_cast<size_t>(state.range(1));
    std::vector<Bytes> packed;
    size_t coded = 0;
    for (size_t at = 0; at + length <= in.size() && packed.size() < 1000; at += length) {
        const Bytes slice(in.begin() + static_cast<std::ptrdiff_t>(at),
                          in.begin() + static_cast<std::ptrdiff_t>(at + length));
        packed.emplace_back();
        ransCompress(slice, packed.back());
        coded += packed.back()[0] == 0x65 ? 1 : 0;
    }
    Bytes out;
    for (auto _ : state) {
        for (const Bytes& p : packed) {
            ransDecompress(p, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packed.size() * length));
    state.counters["coded"] = double(coded) / double(packed.size());
    state.SetLabel(state.range(0) == 0 ? "occupancy" : "classes");
}
BENCHMARK(BM_RansDecompressShort)->Args({0, 200})->Args({1, 200})->Args({0, 600})->Args({1, 600})->Args({0, 2000})->Args({1, 2000});

// A 512-cell tile of side 64 units holding a million points: a rolling
// terrain with a few box-shaped buildings, colored by height, with
// intensities and classes (ground, roof, wall).
constexpr size_t kTilePoints = 1000000;
const Float3 kBoxMin{0.0f, 0.0f, 0.0f};
const Float3 kBoxMax{64.0f, 64.0f, 64.0f};

PointBuffer tilePoints() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    PointBuffer buffer;
    buffer.reserve(kTilePoints, PointBuffer::kColors | PointBuffer::kIntensities | PointBuffer::kClasses);
    for (size_t i = 0; i < kTilePoints; ++i) {
        float x = 64.0f * unit(rng);
        float y = 64.0f * unit(rng);
        float z = 20.0f + 4.0f * std::sin(x * 0.1f) * std::cos(y * 0.13f);
        uint8_t cls = 2;
        const bool inBuilding = std::fmod(x, 16.0f) > 9.0f && std::fmod(y, 16.0f) > 8.0f;
        if (inBuilding) {
            if (i % 3 == 0) {
                cls = 6;  // wall: anywhere up the side
                x = std::floor(x / 16.0f) * 16.0f + 9.0f;
                z += 12.0f * unit(rng);
            } else {
                cls = 6;
                z += 12.0f;  // roof
            }
        }
        buffer.appendPosition(x, y, std::min(z, 63.9f));
        const uint8_t shade = static_cast<uint8_t>(std::min(255.0f, z * 6.0f));
        buffer.appendColor(shade, static_cast<uint8_t>(255 - shade), static_cast<uint8_t>(cls * 30));
        buffer.appendIntensity(static_cast<uint8_t>(40 + rng() % 60));
        buffer.appendClass(cls);
    }
    return buffer;
}

TileCodecParams tileParams() {
    TileCodecParams params;
    params.levels = 9;
    params.meanPointDistance = 0.05f;
    return params;
}

void BM_TileEncodeWrite(benchmark::State& state) {
    const PointBuffer original = tilePoints();
    const TileCodecParams params = tileParams();
    PointBuffer buffer;
    Bytes out;
    size_t outputPoints = 0;
    for (auto _ : state) {
        state.PauseTiming();
        buffer = original;
        out.clear();
        state.ResumeTiming();
        Tile tile;
        encodeTile(tile, buffer, 0, buffer.size(), kBoxMin, kBoxMax, params);
        writeTile(tile, out, params);
        outputPoints = tilePointCount(tile);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kTilePoints));
    state.counters["bytes"] = double(out.size());
    state.counters["outPoints"] = double(outputPoints);
}
BENCHMARK(BM_TileEncodeWrite)->Unit(benchmark::kMillisecond);

void BM_TileReadDecode(benchmark::State& state) {
    PointBuffer buffer = tilePoints();
    const TileCodecParams params = tileParams();
    Bytes bytes;
    {
        Tile tile;
        encodeTile(tile, buffer, 0, buffer.size(), kBoxMin, kBoxMax, params);
        writeTile(tile, bytes, params);
    }
    PointBuffer decoded;
    for (auto _ : state) {
        Tile tile;
        ByteReader in(bytes);
        readTile(tile, in);
        decodeTile(tile, kBoxMin, kBoxMax, decoded);
        benchmark::DoNotOptimize(decoded.positions.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(kTilePoints));
    state.counters["outPoints"] = double(decoded.size());
}
BENCHMARK(BM_TileReadDecode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
