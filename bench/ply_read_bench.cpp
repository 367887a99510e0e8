// Reading speed of the PLY loader from the page cache: binary files of a few
// million points in two common layouts and an ASCII file, each read through
// the Loader interface exactly as the scanning pass does. The baseline reads
// the same binary file in 1 MiB blocks and touches one byte per record: the
// cost of getting the bytes at all.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "input/ply_loader.h"

namespace {

namespace fs = std::filesystem;

// The float file holds 4,000,000 × 15 = 60,000,000 record bytes and the double file 160,000,000.
// The ASCII file holds a quarter as many points.
constexpr int64_t kBinaryPoints = 4000000;
constexpr int64_t kAsciiPoints = 1000000;

// Each instance is a function-local static, so the destructor deletes the generated file at
// program exit.
struct BenchFile {
    std::string path;
    int64_t points = 0;
    // Bytes per binary record. It stays 0 for the ASCII file, which has no fixed record size.
    int64_t recordSize = 0;
    ~BenchFile() {
        if (!path.empty()) std::remove(path.c_str());
    }
};

// The process id keeps files of concurrent runs apart in the system temp directory.
std::string benchPath(const char* name) {
    return (fs::temp_directory_path() / ("vistrel_ply_bench_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

template <typename T>
void put(std::vector<char>& out, T value) {
    // memcpy takes the value's bytes in host order and appends them, with no alignment requirement
    // on the vector.
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.insert(out.end(), bytes, bytes + sizeof(T));
}

// A pseudo-random walk, so values are not all alike.
struct Walk {
    uint32_t state = 12345;
    uint32_t next() {
        // This is a linear congruential step modulo 2^32 through unsigned wrap. The fixed seed
        // makes every file identical across runs.
        state = state * 1664525u + 1013904223u;
        // Dropping the low 8 bits removes the bits with the shortest period in a power-of-two LCG,
        // leaving a 24-bit result.
        return state >> 8;
    }
};

// float x, y, z and uchar colors: 15-byte records.
const BenchFile& floatFile() {
    // The file is built by the first caller, in a static initializer the language makes
    // thread-safe. BM_RawBlockRead and BM_PlyBinaryFloat share it.
    static BenchFile file = [] {
        BenchFile f;
        f.path = benchPath("float.ply");
        f.points = kBinaryPoints;
        f.recordSize = 15;
        std::string header = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                             std::to_string(f.points) +
                             "\nproperty float x\nproperty float y\nproperty float z\n"
                             "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
        std::vector<char> data(header.begin(), header.end());
        // Reserving the header plus 60,000,000 record bytes up front avoids repeated reallocation
        // and copying while the data is appended.
        data.reserve(data.size() + size_t(f.points * f.recordSize));
        Walk walk;
        for (int64_t i = 0; i < f.points; ++i) {
            // x and y fall in 0–999.99 and z in 0–99.99, in steps of 0.01.
            put(data, float(walk.next() % 100000) * 0.01f);
            put(data, float(walk.next() % 100000) * 0.01f);
            put(data, float(walk.next() % 10000) * 0.01f);
            // Each color byte is the low 8 bits of a draw.
            put(data, uint8_t(walk.next()));
            put(data, uint8_t(walk.next()));
            put(data, uint8_t(walk.next()));
        }
        // The whole file goes out in one fwrite, before any timing starts.
        std::FILE* out = std::fopen(f.path.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), out);
        std::fclose(out);
        return f;
    }();
    return file;
}

// double x, y, z, float normals and uchar colors with alpha: 40-byte records.
const BenchFile& doubleFile() {
    static BenchFile file = [] {
        BenchFile f;
        f.path = benchPath("double.ply");
        f.points = kBinaryPoints;
        f.recordSize = 40;
        std::string header =
            "ply\nformat binary_little_endian 1.0\nelement vertex " + std::to_string(f.points) +
            "\nproperty double x\nproperty double y\nproperty double z\n"
            "property float nx\nproperty float ny\nproperty float nz\n"
            "property uchar red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\n"
            "end_header\n";
        std::vector<char> data(header.begin(), header.end());
        data.reserve(data.size() + size_t(f.points * f.recordSize));
        Walk walk;
        for (int64_t i = 0; i < f.points; ++i) {
            // Coordinates reach up to 2^24 × 0.001, about 16,777.
            put(data, double(walk.next()) * 0.001);
            put(data, double(walk.next()) * 0.001);
            put(data, double(walk.next()) * 0.001);
            // The normals are fixed at (0, 0, 1) and alpha at 255, so only position and color
            // vary.
            put(data, 0.0f);
            put(data, 0.0f);
            put(data, 1.0f);
            put(data, uint8_t(walk.next()));
            put(data, uint8_t(walk.next()));
            put(data, uint8_t(walk.next()));
            put(data, uint8_t(255));
        }
        std::FILE* out = std::fopen(f.path.c_str(), "wb");
        std::fwrite(data.data(), 1, data.size(), out);
        std::fclose(out);
        return f;
    }();
    return file;
}

const BenchFile& asciiFile() {
    static BenchFile file = [] {
        BenchFile f;
        f.path = benchPath("ascii.ply");
        f.points = kAsciiPoints;
        std::string text = "ply\nformat ascii 1.0\nelement vertex " + std::to_string(f.points) +
                           "\nproperty float x\nproperty float y\nproperty float z\n"
                           "property uchar red\nproperty uchar green\nproperty uchar blue\nend_header\n";
        Walk walk;
        // The longest possible line, "999.990 999.990 99.990 255 255 255" plus a newline, fits
        // easily in 128 bytes.
        char line[128];
        for (int64_t i = 0; i < f.points; ++i) {
            std::snprintf(line, sizeof line, "%.3f %.3f %.3f %u %u %u\n", (walk.next() % 100000) * 0.01,
                          (walk.next() % 100000) * 0.01, (walk.next() % 10000) * 0.01, walk.next() & 255,
                          walk.next() & 255, walk.next() & 255);
            text += line;
        }
        std::FILE* out = std::fopen(f.path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), out);
        std::fclose(out);
        return f;
    }();
    return file;
}

// Reads every point through the Loader interface, as the scanning pass does.
void readThroughLoader(benchmark::State& state, const BenchFile& file) {
    // sum accumulates over every iteration and is published once, after the timed loop.
    double sum = 0;
    for (auto _ : state) {
        // A fresh loader each iteration puts opening and header parsing into the timing. Holding
        // it as unique_ptr<Loader> routes the calls through the base interface.
        std::unique_ptr<Loader> loader = std::make_unique<PLYLoader>(file.path);
        double xyz[3];
        int32_t rgb[3];
        while (loader->readPoint()) {
            loader->getPosition(xyz);
            loader->getColor(rgb);
            sum += xyz[0] + rgb[1];
        }
    }
    benchmark::DoNotOptimize(sum);
    // Items are points: file.points per iteration.
    state.SetItemsProcessed(state.iterations() * file.points);
    // kIsIterationInvariantRate multiplies the per-iteration value by the iteration count and
    // divides by time. For example, 4.0 (million) per pass, 5 passes in 1 s, reports 20 Mpoints/s.
    state.counters["Mpoints/s"] =
        benchmark::Counter(double(file.points) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_PlyBinaryFloat(benchmark::State& state) { readThroughLoader(state, floatFile()); }
void BM_PlyBinaryDouble(benchmark::State& state) { readThroughLoader(state, doubleFile()); }
void BM_PlyAscii(benchmark::State& state) { readThroughLoader(state, asciiFile()); }

// Baseline: the bytes of the float file in 1 MiB blocks, one byte per record.
void BM_RawBlockRead(benchmark::State& state) {
    const BenchFile& file = floatFile();
    // The 1 MiB buffer is allocated once, outside the timed loop.
    std::vector<char> buffer(size_t(1) << 20);
    uint64_t sum = 0;
    for (auto _ : state) {
        // The file is reopened each pass and read from the page cache, since it was just written.
        std::FILE* in = std::fopen(file.path.c_str(), "rb");
        size_t got;
        while ((got = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
            // The index restarts at 0 in each block, and 1,048,576 is not a multiple of 15. The
            // touched bytes are therefore every 15th byte of each block, header included, which is
            // still about one per record.
            for (size_t i = 0; i < got; i += size_t(file.recordSize)) sum += uint8_t(buffer[i]);
        }
        std::fclose(in);
    }
    benchmark::DoNotOptimize(sum);
    state.counters["Mpoints/s"] =
        benchmark::Counter(double(file.points) * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// Registration order sets run order, so the baseline comes first. These four use CPU time, not
// real time.
BENCHMARK(BM_RawBlockRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlyBinaryFloat)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlyBinaryDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlyAscii)->Unit(benchmark::kMillisecond);

// main comes from the library and runs the four benchmarks above.
BENCHMARK_MAIN();
