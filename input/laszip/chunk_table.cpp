#include "input/laszip/chunk_table.h"

#include "input/laszip/arithmetic_decoder.h"
#include "input/laszip/byte_io.h"
#include "input/laszip/integer_decompressor.h"

namespace laszip {

namespace {

// Decodes the table at `offset`; false when it is missing or inconsistent.
bool decodeTable(const uint8_t* data, uint64_t size, const Header& h, uint64_t offset,
                 ChunkTable& t) {
    uint64_t first = t.firstChunkStart;
    if (offset < first || offset > size || size - offset < 8) return false;
    uint32_t version = load<uint32_t>(data + offset);
    uint32_t count = load<uint32_t>(data + offset + 4);
    if (version != 0) return false;
    // Every chunk holds at least its raw first record.
    if (count > (offset - first) / h.pointDataRecordLength) return false;
    bool variable = h.chunkSize == 0xFFFFFFFFu;
    t.chunks.resize(count);
    if (count > 0) {
        ArithmeticDecoder dec;
        dec.init(data + offset + 8, data + size);
        IntegerDecompressor ic;
        ic.setup(32, 2);
        ic.reset();
        uint32_t lastCount = 0, lastBytes = 0;
        for (ChunkEntry& e : t.chunks) {
            if (variable) lastCount = ic.decode(dec, lastCount, 0);
            lastBytes = ic.decode(dec, lastBytes, 1);
            e.count = lastCount;
            e.bytes = lastBytes;
        }
        if (dec.failed()) return false;
    }
    uint64_t start = first;
    uint64_t remaining = h.pointCount;
    for (ChunkEntry& e : t.chunks) {
        if (e.bytes == 0 || e.bytes > offset - start) return false;
        if (variable) {
            if (e.count == 0) return false;
        } else {
            e.count = remaining < h.chunkSize ? remaining : h.chunkSize;
            remaining -= e.count;
        }
        e.start = start;
        start += e.bytes;
    }
    // The chunks fill the space up to the table exactly; a table decoded
    // from damaged bytes practically never does.
    if (start != offset) return false;
    t.dataEnd = offset;
    t.usable = true;
    return true;
}

}  // namespace

bool readChunkTable(const uint8_t* data, uint64_t size, const Header& h, ChunkTable& t,
                    std::string& error) {
    t = ChunkTable();
    uint64_t pos = h.offsetToPointData;
    if (size < pos || size - pos < 8) {
        error = "the file ends before its compressed points start";
        return false;
    }
    t.firstChunkStart = pos + 8;
    t.dataEnd = size;
    int64_t offset = load<int64_t>(data + pos);
    bool found = false;
    if (uint64_t(offset) != pos) {
        // -1: the writer could not seek back and put the offset at the end.
        if (offset == -1 && size >= t.firstChunkStart + 8) offset = load<int64_t>(data + size - 8);
        if (offset >= 0) found = decodeTable(data, size, h, uint64_t(offset), t);
    }
    if (!found) {
        t.chunks.clear();
        t.usable = false;
        t.dataEnd = size;
        if (h.chunkSize == 0xFFFFFFFFu) {
            error = "the chunk table is missing or corrupt, and the chunks have variable sizes";
            return false;
        }
    }
    return true;
}

}  // namespace laszip
