// Feeds arbitrary bytes to the PLY loader through its non-fatal entry points.
// The loader reads files, so each input is written to an anonymous in-memory
// file (a disk file rewritten per input would make fuzzing wait on the disk)
// and opened again through its /proc path. Every failure must be a message
// that starts with the path; anything else (a crash, a sanitizer report, a
// wrong message) is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "input/ply_loader.h"

namespace {

// The descriptor of the in-memory file, created once per process.
int memoryFile() {
    static int fd = memfd_create("vistrel_ply_fuzz", 0);
    return fd;
}

void checkMessage(const std::string& error, const std::string& path) {
    if (error.compare(0, path.size() + 2, path + ": ") != 0) {
        std::fprintf(stderr, "message without the path prefix: %s\n", error.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The seed files run to half a megabyte; their first 64 KiB hold every
    // header and enough points, and keep the runs fast under the sanitizers.
    size = std::min(size, size_t(1) << 16);
    int fd = memoryFile();
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) std::abort();
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);

    std::string error;
    std::unique_ptr<PLYLoader> loader = PLYLoader::open(path, &error);
    if (!loader) {
        checkMessage(error, path);
        return 0;
    }
    // The header check bounds the count by the file size, so this ends.
    double sum = 0;
    int64_t points = 0;
    PLYLoader::Step step;
    while ((step = loader->next()) == PLYLoader::Step::Point) {
        double xyz[3];
        int32_t rgb[3];
        loader->getPosition(xyz);
        loader->getColor(rgb);
        sum += xyz[0] + double(rgb[0]) + double(rgb[1]) + double(rgb[2]);
        ++points;
    }
    if (step == PLYLoader::Step::Error) {
        checkMessage(loader->error(), path);
    } else if (points != loader->numPoints) {
        std::fprintf(stderr, "delivered %lld of %lld points\n", (long long)points,
                     (long long)loader->numPoints);
        std::abort();
    }
    volatile double sink = sum;
    (void)sink;
    return 0;
}
