// Geometry encoder and decoder throughput on a 512-cell tile holding one
// million points of a rolling surface with colors, intensities and classes.
// Figures are in input points per second (encode) and decoded points per
// second (decode).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "codec/geometry.h"

namespace {

constexpr size_t kPoints = 1000000;
const Float3 kMin = {0.0f, 0.0f, 0.0f};
const Float3 kMax = {512.0f, 512.0f, 512.0f};

const PointBuffer& surfaceCloud() {
    static const PointBuffer cloud = [] {
        PointBuffer buffer;
        buffer.reserve(kPoints, 7);
        std::mt19937 random(42);
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        for (size_t i = 0; i < kPoints; ++i) {
            const float x = unit(random) * 512.0f;
            const float y = unit(random) * 512.0f;
            const float z = 256.0f + 60.0f * std::sin(x / 40.0f) * std::cos(y / 55.0f) + unit(random) * 0.5f;
            buffer.appendPosition(x, y, z);
            buffer.appendColor(static_cast<uint8_t>(x), static_cast<uint8_t>(y), static_cast<uint8_t>(z));
            buffer.appendIntensity(static_cast<uint8_t>(random()));
            buffer.appendClass(static_cast<uint8_t>(2 + (random() & 3)));
        }
        return buffer;
    }();
    return cloud;
}

TileCodecParams params(bool leafAllowed) {
    TileCodecParams p;
    p.levels = 9;
    p.innerCellType = 1;
    p.leafCellType = 3;
    p.leafAllowed = leafAllowed ? 1 : 0;
    p.meanPointDistance = 0.3f;
    return p;
}

// Arg 0: inner tile; arg 1: leaf test allowed (it fails on this cloud, so the
// difference is the cost of the leaf test's extra partitions).
void BM_EncodeGeometry(benchmark::State& state) {
    const PointBuffer& cloud = surfaceCloud();
    const TileCodecParams p = params(state.range(0) != 0);
    PointBuffer buffer;
    for (auto _ : state) {
        state.PauseTiming();
        buffer = cloud;
        Tile tile;
        state.ResumeTiming();
        encodeGeometry(tile, buffer, 0, buffer.size(), kMin, kMax, p);
        benchmark::DoNotOptimize(tile.levelStreams.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_EncodeGeometry)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A leaf tile of cell type 3 from a sparser cloud: the sub-position grouping.
void BM_EncodeLeafGeometry(benchmark::State& state) {
    const PointBuffer& cloud = surfaceCloud();
    TileCodecParams p = params(true);
    PointBuffer buffer;
    for (auto _ : state) {
        state.PauseTiming();
        buffer = cloud;
        // Squeeze the cloud into 16 cells a side so every cell holds many points.
        for (float& v : buffer.positions) v *= 1.0f / 32.0f;
        Tile tile;
        state.ResumeTiming();
        encodeGeometry(tile, buffer, 0, buffer.size(), kMin, {16.0f, 16.0f, 16.0f}, p);
        benchmark::DoNotOptimize(tile.pointStream.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_EncodeLeafGeometry)->Unit(benchmark::kMillisecond);

void BM_DecodeGeometry(benchmark::State& state) {
    PointBuffer buffer = surfaceCloud();
    Tile tile;
    encodeGeometry(tile, buffer, 0, buffer.size(), kMin, kMax, params(false));
    const std::vector<uint8_t> payload = writeGeometry(tile);
    Tile read;
    ByteReader reader(payload);
    readGeometry(reader, read);
    read.colors = tile.colors;
    read.intensities = tile.intensities;
    read.classes = tile.classes;
    PointBuffer out;
    for (auto _ : state) {
        out.clear();
        decodeGeometry(read, kMin, kMax, out);
        benchmark::DoNotOptimize(out.positions.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * out.size()));
    state.counters["points"] = static_cast<double>(out.size());
}
BENCHMARK(BM_DecodeGeometry)->Unit(benchmark::kMillisecond);

void BM_WriteReadGeometry(benchmark::State& state) {
    PointBuffer buffer = surfaceCloud();
    Tile tile;
    encodeGeometry(tile, buffer, 0, buffer.size(), kMin, kMax, params(false));
    for (auto _ : state) {
        const std::vector<uint8_t> payload = writeGeometry(tile);
        Tile read;
        ByteReader reader(payload);
        readGeometry(reader, read);
        benchmark::DoNotOptimize(read.levelStreams.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPoints));
}
BENCHMARK(BM_WriteReadGeometry)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
