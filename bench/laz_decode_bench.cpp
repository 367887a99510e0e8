// Decoding speed of the LAS/LAZ library in million points per second
// (counter "Mpts/s", wall-clock):
//  - the 2-million-point LAZ benchmark file and the largest LAZ samples, on
//    the reader's thread and with chunk-parallel decoding;
//  - the same file through LAZLoader, as the pipeline reads it;
//  - uncompressed LAS from the page cache: the benchmark file decoded once
//    into a temporary LAS file, then read back.
// scripts/bench-decode.sh runs this next to laz-perf on the same file.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "input/laszip/laszip_api.h"
#include "input/laz_loader.h"

namespace {

// VISTREL_SHARED_DIR must expand to a string. Every input path below is built under it, and a
// missing file makes its benchmark skip instead of fail.
const std::string kShared = VISTREL_SHARED_DIR;
const std::string kSynth = kShared + "/bench/synth2m.laz";

// Reads every point of `path` through the library; returns the count.
uint64_t decodeFile(const std::string& path, int threads, bool positionsOnly, benchmark::State& state) {
    // The reader created here belongs to this function. Both the error return and the normal end
    // destroy it.
    laszip::Reader* reader;
    laszip::create(&reader);
    laszip::OpenOptions options;
    options.threads = threads;
    options.positionAttributesOnly = positionsOnly;
    // The benchmark's thread argument is passed through unchanged. positionsOnly lets layered
    // point formats skip the layers that are not needed.
    if (laszip::openReader(reader, path.c_str(), nullptr, options) != 0) {
        const char* text;
        laszip::getError(reader, &text);
        // SkipWithError marks the run as errored. Returning 0 makes report record no points.
        state.SkipWithError((path + ": " + text).c_str());
        laszip::destroy(reader);
        return 0;
    }
    const laszip::Header* header;
    const laszip::Point* point;
    // The header and point pointers refer to the reader's own storage. readPoint overwrites the
    // point each time, so its fields are read inside the loop, and the count is copied out before
    // destroy.
    laszip::getHeaderPointer(reader, &header);
    laszip::getPointPointer(reader, &point);
    uint64_t sum = 0;
    for (uint64_t i = 0; i < header->pointCount; ++i) {
        if (laszip::readPoint(reader) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        // The sum folds X, red and intensity together and is then passed to DoNotOptimize, which
        // keeps the compiler from dropping the reads. The cast makes negative X wrap to unsigned
        // instead of sign-extending.
        sum += uint32_t(point->X) + point->rgb[0] + point->intensity;
    }
    benchmark::DoNotOptimize(sum);
    // The count must be taken before destroy, because header points into the reader.
    uint64_t n = header->pointCount;
    laszip::destroy(reader);
    return n;
}

void report(benchmark::State& state, uint64_t points) {
    // Both figures count points over all iterations. For example, 2,000,000 points over 10
    // iterations gives 20e6 items, and kIsRate divides the 20 (million) by the measured time, so
    // 0.5 s reports 40 Mpts/s.
    state.SetItemsProcessed(int64_t(points) * int64_t(state.iterations()));
    state.counters["Mpts/s"] =
        benchmark::Counter(double(points) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}

// An ifstream that opens checks existence and readability at once. When the shared sample is
// absent, the run is skipped with the path named.
bool exists(const std::string& path, benchmark::State& state) {
    if (std::ifstream(path)) return true;
    state.SkipWithError((path + " not found").c_str());
    return false;
}

// Arguments: threads (1: reader's thread only, 0: one worker per core).
void decodeLaz(benchmark::State& state, const std::string& path) {
    if (!exists(path, state)) return;
    uint64_t points = 0;
    // Only the last pass's count is kept, and it is the same every pass. decodeFile opens the file
    // anew each pass, so opening and header parsing are timed too.
    for (auto _ : state) points = decodeFile(path, int(state.range(0)), true, state);
    report(state, points);
}

void BM_Synth2m(benchmark::State& state) { decodeLaz(state, kSynth); }
void BM_Indoor(benchmark::State& state) { decodeLaz(state, kShared + "/testdata/laz/indoor.laz"); }
void BM_SeveralExtraBytes(benchmark::State& state) {
    decodeLaz(state, kShared + "/testdata/laz/las_with_several_extra_byte_bloc.laz");
}
void BM_Ellipsoid(benchmark::State& state) { decodeLaz(state, kShared + "/testdata/laz/ellipsoid-1.4.laz"); }

// Every field decoded (layered files otherwise skip unused layers).
void BM_SeveralExtraBytesAllFields(benchmark::State& state) {
    const std::string path = kShared + "/testdata/laz/las_with_several_extra_byte_bloc.laz";
    if (!exists(path, state)) return;
    uint64_t points = 0;
    // false here: every field is decoded, which is what sets this apart from BM_SeveralExtraBytes.
    for (auto _ : state) points = decodeFile(path, int(state.range(0)), false, state);
    report(state, points);
}

void BM_Synth2mLoader(benchmark::State& state) {
    if (!exists(kSynth, state)) return;
    // setDecodeThreads is static and affects every later LAZLoader. It is set before the timed
    // loop and set back to 1 afterwards.
    LAZLoader::setDecodeThreads(int(state.range(0)));
    int64_t points = 0;
    for (auto _ : state) {
        // The loader is built inside the loop, so opening is timed. numPoints is read once the
        // loop has drained it.
        LAZLoader loader(kSynth);
        double sum = 0;
        while (loader.readPoint()) {
            double xyz[3];
            int32_t rgb[3];
            loader.getPosition(xyz);
            loader.getColor(rgb);
            // These are the same getters the pipeline calls. Summing them keeps them from being
            // optimized away.
            sum += xyz[0] + rgb[0] + loader.getIntensity() + loader.getClassification();
        }
        benchmark::DoNotOptimize(sum);
        points = loader.numPoints;
    }
    LAZLoader::setDecodeThreads(1);
    report(state, uint64_t(points));
}

// The benchmark file's points as an uncompressed LAS file in /tmp, written
// once per run.
std::string uncompressedCopy() {
    // path is static, so the file is written on the first call and reused by both uncompressed
    // benchmarks. An empty string means it has not been written yet.
    static std::string path;
    if (!path.empty()) return path;
    laszip::Reader* reader;
    laszip::create(&reader);
    if (laszip::openReader(reader, kSynth.c_str(), nullptr) != 0) return "";
    const laszip::Header* h;
    const laszip::Point* p;
    laszip::getHeaderPointer(reader, &h);
    laszip::getPointPointer(reader, &p);
    // The process id in the name keeps concurrent runs from writing the same file.
    std::string out = (std::filesystem::temp_directory_path() /
                       ("laz_decode_bench_" + std::to_string(getpid()) + ".las"))
                          .string();
    std::ifstream in(kSynth, std::ios::binary);
    // head spans the header and every VLR up to offsetToPointData. Only the first headerSize bytes
    // are written back, which drops the VLRs.
    std::vector<char> head(h->offsetToPointData);
    in.read(head.data(), long(head.size()));
    // Same header without the compression: no LASzip VLR, plain format.
    head[104] = char(h->pointDataFormat);
    // In the LAS public header, bytes 96–99 hold the offset to point data and bytes 100–103 the
    // VLR count. Setting them to headerSize and 0 makes the points start right after the header.
    uint32_t offset = h->headerSize;
    std::memcpy(head.data() + 96, &offset, 4);
    uint32_t vlrs = 0;
    std::memcpy(head.data() + 100, &vlrs, 4);
    std::ofstream file(out, std::ios::binary);
    file.write(head.data(), h->headerSize);
    // Each decoded record is copied verbatim, pointDataRecordLength bytes from the reader's record
    // buffer. The loop stops at the first failed read.
    for (uint64_t i = 0; i < h->pointCount && laszip::readPoint(reader) == 0; ++i) {
        file.write(reinterpret_cast<const char*>(p->record), h->pointDataRecordLength);
    }
    laszip::destroy(reader);
    path = out;
    // A captureless lambda can still reach path because path is a static local. The file is
    // removed on normal exit.
    std::atexit([] { std::remove(path.c_str()); });
    return path;
}

void BM_UncompressedLas(benchmark::State& state) {
    if (!exists(kSynth, state)) return;
    std::string path = uncompressedCopy();
    uint64_t points = 0;
    // The uncompressed file is read on one thread with positions only, matching the single-thread
    // LAZ case.
    for (auto _ : state) points = decodeFile(path, 1, true, state);
    report(state, points);
}

void BM_UncompressedLasLoader(benchmark::State& state) {
    if (!exists(kSynth, state)) return;
    std::string path = uncompressedCopy();
    int64_t points = 0;
    for (auto _ : state) {
        // Only position and intensity are fetched here, fewer fields than BM_Synth2mLoader
        // fetches.
        LAZLoader loader(path);
        double sum = 0;
        while (loader.readPoint()) {
            double xyz[3];
            loader.getPosition(xyz);
            sum += xyz[0] + loader.getIntensity();
        }
        benchmark::DoNotOptimize(sum);
        points = loader.numPoints;
    }
    report(state, uint64_t(points));
}

}  // namespace

// Real time is used because the CPU time of the benchmark thread would leave out the work done by
// decode workers.
BENCHMARK(BM_Synth2m)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Synth2mLoader)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Indoor)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeveralExtraBytes)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeveralExtraBytesAllFields)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ellipsoid)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
// There is no argument, so decodeFile's fixed single thread applies.
BENCHMARK(BM_UncompressedLas)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UncompressedLasLoader)->Unit(benchmark::kMillisecond)->UseRealTime();

// BENCHMARK_MAIN defines main and parses the library's command-line flags, such as a benchmark
// filter.
BENCHMARK_MAIN();
