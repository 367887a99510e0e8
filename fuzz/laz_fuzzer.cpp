// Feeds arbitrary bytes to the LAS/LAZ library as a file in memory and reads
// every point it will give: any input must end in points or a clean error.
// The input's size picks sequential or chunk-parallel decoding (the bytes
// themselves must stay a LAS file), so the workers' start-up, hand-over and
// shutdown are fuzzed as well, and full or position-only layer decoding.
#include <cstddef>
#include <cstdint>

#include "input/laszip/laszip_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    laszip::OpenOptions options;
    options.threads = (size & 1) ? 2 : 1;
    options.positionAttributesOnly = (size & 2) != 0;
    laszip::Reader* reader = nullptr;
    laszip::create(&reader);
    if (laszip::openReaderMemory(reader, data, size, nullptr, options) == 0) {
        const laszip::Header* header = nullptr;
        const laszip::Point* point = nullptr;
        laszip::getHeaderPointer(reader, &header);
        laszip::getPointPointer(reader, &point);
        uint64_t sum = 0;
        for (uint64_t i = 0; i < header->pointCount; ++i) {
            if (laszip::readPoint(reader) != 0) break;
            sum += uint32_t(point->X) + point->intensity + point->rgb[0] + point->record[0];
        }
        volatile uint64_t sink = sum;
        (void)sink;
    }
    laszip::destroy(reader);
    return 0;
}
