// Where the chunks of a chunked LAZ file lie. The point data starts with the
// 64-bit file offset of the chunk table; chunks follow back to back, then
// the table, which lists each chunk's byte size (and, for variable chunks,
// its point count) as one arithmetic-coded stream.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/laszip/laszip_api.h"

namespace laszip {

struct ChunkEntry {
    uint64_t start = 0;  // file offset
    uint64_t bytes = 0;
    uint64_t count = 0;  // points
};

struct ChunkTable {
    uint64_t firstChunkStart = 0;
    // Where chunk data must end: the table's offset when the table is
    // usable, else the file size.
    uint64_t dataEnd = 0;
    // The table was found and decoded, and its chunks lie in order inside
    // [firstChunkStart, dataEnd). A file without one (truncated, or written
    // by an interrupted compressor) can still be read chunk after chunk when
    // its chunks have a fixed size.
    bool usable = false;
    std::vector<ChunkEntry> chunks;
};

// Reads the chunk table of a compressor 2 or 3 file held in [data, data +
// size). Returns false (with `error`) only when the points cannot be read at
// all: no room for the table offset, or variable chunks without a usable
// table. Counts of fixed-size chunks are filled in from the chunk size.
bool readChunkTable(const uint8_t* data, uint64_t size, const Header& header, ChunkTable& table,
                    std::string& error);

}  // namespace laszip
