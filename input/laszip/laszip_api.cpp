/*
 * Implements a C-style point reader in which each call returns 0 on success or 1, with the reason
 * kept in the Reader's error text. Opening parses the header over mapped or borrowed bytes. Each
 * read then unpacks one record into the shared Point, whose record pointer refers into a buffer
 * that a later read may refill. Uncompressed records are copied from the file in blocks.
 * Compressed ones come from chunks decoded in batches on the caller's thread or, when the chunk
 * table allows, by worker threads set up at the first read.
 */
#include "input/laszip/laszip_api.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "input/laszip/byte_io.h"
#include "input/laszip/chunk_decoder.h"
#include "input/laszip/chunk_pipeline.h"
#include "input/laszip/chunk_table.h"
#include "input/laszip/file_bytes.h"
#include "input/laszip/las_header.h"

namespace laszip {

namespace {

constexpr uint8_t kVersionMajor = 1;
constexpr uint8_t kVersionMinor = 0;
constexpr uint16_t kVersionRevision = 0;
constexpr uint32_t kVersionBuild = 1;

constexpr int kMaxDecodeThreads = 16;

// Bytes of uncompressed records read at a time.
constexpr uint64_t kBlockBytes = 256u << 10;

// Bytes of records decoded per batch on the reader's own thread.
constexpr uint64_t kBatchBytes = 64u << 10;

std::string pointText(const char* what, uint64_t index) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%s %" PRIu64, what, index);
    return buffer;
}

}  // namespace

// Holds all the state of one open file; reset returns it to the state of a freshly created reader
// so it can be reused.
struct Reader {
    std::string error;
    FileBytes file;
    Header header;
    Point point;
    bool open = false;
    OpenOptions options;

    // Unpacking of records into `point`.
    int colorOffset = -1;  // byte offset of red in a record, -1 without color
    bool nir = false;
    bool extendedFormat = false;
    // False for formats above 10, whose layout is unknown; unpack then sets only the record
    // pointer.
    bool knownFormat = true;

    uint64_t index = 0;  // points delivered

    // Uncompressed files: records read in blocks; the block holds records
    // [blockFirst, blockFirst + blockCount).
    uint64_t recordsAvailable = 0;
    std::vector<uint8_t> block;
    uint64_t blockFirst = 0;
    uint64_t blockCount = 0;

    // Compressed files: the current batch of decoded records.
    bool compressed = false;
    // Chunk setup is deferred to the first read and attempted only once.
    bool started = false;
    const uint8_t* batch = nullptr;
    uint64_t batchLeft = 0;
    // After the batch: the point that failed and why (empty: none yet).
    std::string pendingError;
    ChunkTable table;
    std::unique_ptr<ChunkDecoder> decoder;
    std::vector<uint8_t> batchBuffer;
    uint64_t batchPoints = 0;
    std::unique_ptr<ChunkPipeline> pipeline;
    uint64_t pipelineChunks = 0;
    uint64_t chunk = 0;            // index of the current chunk
    uint64_t chunkLeft = 0;        // points of the current chunk still to decode
    uint64_t chunkStart = 0;       // file offset of the current chunk
    uint64_t previousEnd = 0;      // where the previous chunk ended

    // Back to the state of a new reader; joins the workers first.
    void reset() {
        // The pipeline and decoder are released before the file is closed, because they were given
        // pointers into its bytes.
        pipeline.reset();
        decoder.reset();
        file.close();
        error.clear();
        header = Header();
        point = Point();
        open = false;
        options = OpenOptions();
        colorOffset = -1;
        nir = false;
        extendedFormat = false;
        knownFormat = true;
        index = 0;
        recordsAvailable = 0;
        block = std::vector<uint8_t>();
        blockFirst = 0;
        blockCount = 0;
        compressed = false;
        started = false;
        batch = nullptr;
        batchLeft = 0;
        pendingError.clear();
        table = ChunkTable();
        batchBuffer = std::vector<uint8_t>();
        batchPoints = 0;
        pipelineChunks = 0;
        chunk = 0;
        chunkLeft = 0;
        chunkStart = 0;
        previousEnd = 0;
    }

    int fail(std::string text) {
        error = std::move(text);
        return 1;
    }

    // Expects file to hold the bytes already, from open or borrow. On a bad header the file is
    // closed again and the reader stays unopened.
    int openBytes(bool* isCompressed, const OpenOptions& opts) {
        options = opts;
        if (!readHeader(file.data(), file.size(), header, error)) {
            file.close();
            return 1;
        }
        uint32_t format = header.pointDataFormat;
        knownFormat = format <= 10;
        extendedFormat = format >= 6;
        switch (format) {
        // Color follows the 20-byte core in format 2, the GPS time at bytes 20 to 27 in formats 3
        // and 5, and the 30-byte core in formats 7, 8 and 10.
        case 2: colorOffset = 20; break;
        case 3:
        case 5: colorOffset = 28; break;
        case 7:
        case 8:
        case 10: colorOffset = 30; break;
        default: colorOffset = -1; break;
        }
        nir = format == 8 || format == 10;
        compressed = header.compressor != 0;
        if (!compressed) {
            // readHeader guarantees a non-zero length and offsetToPointData <= size. For example,
            // 1000 bytes of 34-byte records give 29 whole records, and the remainder is ignored.
            recordsAvailable = (file.size() - header.offsetToPointData) / header.pointDataRecordLength;
        }
        if (isCompressed) *isCompressed = compressed;
        open = true;
        error.clear();
        return 0;
    }

    void unpack(const uint8_t* rec) {
        point.record = rec;
        if (!knownFormat) return;
        point.X = load<int32_t>(rec);
        point.Y = load<int32_t>(rec + 4);
        point.Z = load<int32_t>(rec + 8);
        point.intensity = load<uint16_t>(rec + 12);
        // Extended formats keep an 8-bit classification at byte 16; values of 32 or more show as 0
        // in the legacy field but stay in extendedClassification. Legacy formats use the low 5
        // bits of byte 15.
        if (extendedFormat) {
            uint8_t c = rec[16];
            point.extendedClassification = c;
            point.classification = c < 32 ? c : 0;
        } else {
            point.classification = rec[15] & 31;
            point.extendedClassification = point.classification;
        }
        if (colorOffset >= 0) {
            // Copies red, green and blue, plus NIR for formats 8 and 10 (8 bytes instead of 6).
            std::memcpy(point.rgb, rec + colorOffset, nir ? 8 : 6);
        }
    }

    // Sets up chunk decoding at the first read: the chunk table, and the
    // workers when they are wanted and the table allows.
    bool startCompressed() {
        // Marked as started before any work, so a failed setup is not retried; its reason stays in
        // pendingError, which refill checks first.
        started = true;
        if (header.compressor == 1) {
            // One chunk holding every point, no table.
            table = ChunkTable();
            table.firstChunkStart = header.offsetToPointData;
            table.dataEnd = file.size();
        } else if (!readChunkTable(file.data(), file.size(), header, table, pendingError)) {
            return false;
        }
        int threads = options.threads;
        // A thread count of 0 or less means one per hardware thread, and at least 1 when that
        // number is unknown.
        if (threads <= 0) threads = int(std::max(1u, std::thread::hardware_concurrency()));
        // More workers than this gain little and each holds a decoded chunk.
        threads = std::min(threads, kMaxDecodeThreads);
        uint64_t needed = chunkCountFor(header.pointCount);
        // Workers are used only with more than one thread, a usable table that covers every needed
        // chunk, and more than one chunk to decode.
        if (threads > 1 && table.usable && needed > 1 && needed <= table.chunks.size()) {
            bool small = true;
            for (uint64_t k = 0; k < needed; ++k) {
                // Comparing against the quotient avoids computing count times record length, so
                // large counts cannot overflow.
                small = small && table.chunks[k].count <= kMaxPipelineChunkBytes / header.pointDataRecordLength;
            }
            if (small) {
                pipelineChunks = needed;
                threads = int(std::min<uint64_t>(uint64_t(threads), needed));
                pipeline = std::make_unique<ChunkPipeline>(header, file.data(), table, needed, threads,
                                                           options.positionAttributesOnly);
                return true;
            }
        }
        decoder = makeChunkDecoder(header, options.positionAttributesOnly);
        // Example: 34-byte records give 65536 / 34 = 1927 points per batch in a 65518-byte buffer;
        // records over 64 KiB still get a batch of 1.
        batchPoints = std::max<uint64_t>(1, kBatchBytes / header.pointDataRecordLength);
        batchBuffer.resize(batchPoints * header.pointDataRecordLength);
        return true;
    }

    // Chunks needed for `points` points: known for fixed-size chunks; with
    // variable chunks, how many table entries it takes to cover them.
    uint64_t chunkCountFor(uint64_t points) const {
        if (header.compressor == 1) return points ? 1 : 0;
        // Example: 120000 points in 50000-point chunks need (120000 + 49999) / 50000 = 3.
        if (header.chunkSize != 0xFFFFFFFFu) return (points + header.chunkSize - 1) / header.chunkSize;
        uint64_t covered = 0, k = 0;
        while (covered < points && k < table.chunks.size()) covered += table.chunks[k++].count;
        // Returns UINT64_MAX when the table runs out first, which fails the needed <= table size
        // test in startCompressed.
        return covered >= points ? k : UINT64_MAX;
    }

    // Moves to chunk `chunk`: its start, end and point count.
    bool beginChunk(uint64_t& start, uint64_t& end, uint64_t& count) {
        uint64_t left = header.pointCount - index;
        // Compressor 1 has a single chunk that runs from the first chunk start to the end of the
        // data.
        if (header.compressor == 1) {
            start = table.firstChunkStart;
            end = table.dataEnd;
            count = left;
            return true;
        }
        bool tabled = table.usable && chunk < table.chunks.size();
        // Each chunk must begin exactly where the decoder finished the previous one, so a table
        // entry out of step stops decoding instead of starting at a wrong offset.
        uint64_t expected = chunk == 0 ? table.firstChunkStart : previousEnd;
        if (tabled) {
            const ChunkEntry& e = table.chunks[chunk];
            if (e.start != expected) {
                pendingError = "chunk " + std::to_string(chunk - 1) + " does not end where the chunk table puts chunk " +
                               std::to_string(chunk);
                return false;
            }
            start = e.start;
            end = e.start + e.bytes;
            count = header.chunkSize == 0xFFFFFFFFu ? e.count : std::min<uint64_t>(header.chunkSize, left);
        } else {
            // Variable chunks cannot be sized without a table entry; fixed chunks can, and run to
            // the end of the data.
            if (header.chunkSize == 0xFFFFFFFFu) {
                pendingError = "the chunk table covers fewer points than the header declares";
                return false;
            }
            start = expected;
            end = table.dataEnd;
            if (start >= end) {
                pendingError = "the file ends before chunk " + std::to_string(chunk);
                return false;
            }
            count = std::min<uint64_t>(header.chunkSize, left);
        }
        count = std::min(count, left);
        return true;
    }

    // Makes the next decoded records available; false when the next point
    // cannot be read (pendingError says why).
    bool refill() {
        if (!pendingError.empty()) return false;
        if (!started && !startCompressed()) return false;
        if (pipeline) return refillFromPipeline();
        if (chunkLeft == 0) {
            uint64_t start, end, count;
            if (!beginChunk(start, end, count)) return false;
            chunkStart = start;
            chunkLeft = count;
            decoder->begin(file.data() + start, file.data() + end, count);
        }
        uint64_t n = std::min(batchPoints, chunkLeft);
        uint64_t got = decoder->decode(batchBuffer.data(), n);
        chunkLeft -= got;
        // A short decode keeps the records that were decoded and saves the reason, so the failure
        // surfaces at the read after them.
        if (got < n) pendingError = decoder->error();
        if (chunkLeft == 0) {
            // The bytes the decoder actually consumed fix where the next chunk must start.
            previousEnd = chunkStart + decoder->chunkBytes();
            ++chunk;
        }
        batch = batchBuffer.data();
        batchLeft = got;
        return got > 0;
    }

    // Hands out one whole decoded chunk as the batch, after the same contiguity check that
    // beginChunk makes.
    bool refillFromPipeline() {
        if (chunk >= pipelineChunks) {
            pendingError = "no chunk holds this point";
            return false;
        }
        const ChunkEntry& e = table.chunks[chunk];
        uint64_t expected = chunk == 0 ? table.firstChunkStart : previousEnd;
        if (e.start != expected) {
            pendingError = "chunk " + std::to_string(chunk - 1) + " does not end where the chunk table puts chunk " +
                           std::to_string(chunk);
            return false;
        }
        const DecodedChunk& d = pipeline->take(chunk);
        // The last chunk may hold more than the points left; for example, a header declaring 20000
        // points with a 50000-point chunk delivers only 20000.
        uint64_t count = std::min(e.count, header.pointCount - index);
        uint64_t got = std::min(d.decoded, count);
        if (got < count) pendingError = d.error;
        previousEnd = e.start + d.bytes;
        ++chunk;
        batch = d.records.data();
        batchLeft = got;
        return got > 0;
    }

    // Returns 0 with point holding the next record, or 1 once all points are read or the data runs
    // out or fails to decode.
    int read() {
        if (!open) return fail("no file is open");
        if (index >= header.pointCount) return fail("all points have been read");
        if (!compressed) {
            const uint64_t length = header.pointDataRecordLength;
            if (index >= blockFirst + blockCount) {
                if (index >= recordsAvailable) return fail(pointText("the file ends before point", index));
                // Sized on first use: 34-byte records get 262144 / 34 = 7710 records, or 262140
                // bytes.
                if (block.empty()) block.resize(std::max(kBlockBytes / length, uint64_t(1)) * length);
                uint64_t want = std::min(block.size() / length, recordsAvailable - index);
                // readAt may return fewer bytes; the division drops a trailing partial record, and
                // the next read refills from there.
                uint64_t got = file.readAt(header.offsetToPointData + index * length, block.data(), want * length);
                blockFirst = index;
                blockCount = got / length;
                if (blockCount == 0) return fail(pointText("the file cannot be read at point", index));
            }
            unpack(block.data() + (index - blockFirst) * length);
            ++index;
            return 0;
        }
        if (batchLeft == 0 && !refill()) {
            if (pendingError.empty()) pendingError = "the compressed data is truncated or corrupt";
            return fail(pendingError);
        }
        unpack(batch);
        batch += header.pointDataRecordLength;
        --batchLeft;
        ++index;
        return 0;
    }
};

// GPS time follows the 22-byte prefix in formats 6-10 and the 20-byte core in formats 1, 3, 4 and
// 5. Other formats, and a reader that has read no point yet, give 0.
double pointGpsTime(const Header& header, const Point& point) {
    uint32_t f = header.pointDataFormat;
    if (!point.record) return 0;
    if (f >= 6 && f <= 10) return load<double>(point.record + 22);
    if (f == 1 || f == 3 || f == 4 || f == 5) return load<double>(point.record + 20);
    return 0;
}

int pointReturnNumber(const Header& header, const Point& point) {
    if (!point.record) return 0;
    // Example: byte 0x21 gives return 1 of 2 in formats 6-10, and return 1 of 4 in the legacy
    // layout (bits 3-5).
    uint8_t b = point.record[14];
    return header.pointDataFormat >= 6 ? (b & 15) : (b & 7);
}

int pointNumberOfReturns(const Header& header, const Point& point) {
    if (!point.record) return 0;
    uint8_t b = point.record[14];
    return header.pointDataFormat >= 6 ? (b >> 4) : ((b >> 3) & 7);
}

const uint8_t* pointExtraBytes(const Header& header, const Point& point) {
    if (!point.record || header.extraBytesPerPoint == 0) return nullptr;
    return point.record + pointFormatSize(header.pointDataFormat);
}

int getVersion(uint8_t* major, uint8_t* minor, uint16_t* revision, uint32_t* build) {
    if (major) *major = kVersionMajor;
    if (minor) *minor = kVersionMinor;
    if (revision) *revision = kVersionRevision;
    if (build) *build = kVersionBuild;
    return 0;
}

// The caller owns the new reader and releases it with destroy.
int create(Reader** reader) {
    if (!reader) return 1;
    *reader = new Reader();
    return 0;
}

int openReader(Reader* reader, const char* path, bool* compressed, const OpenOptions& options) {
    if (!reader || !path) return 1;
    if (reader->open) return reader->fail("a file is already open");
    // Clears any error or state left by an earlier failed open.
    reader->reset();
    if (!reader->file.open(path, reader->error)) return 1;
    return reader->openBytes(compressed, options);
}

int openReaderMemory(Reader* reader, const uint8_t* data, size_t size, bool* compressed,
                     const OpenOptions& options) {
    if (!reader) return 1;
    if (reader->open) return reader->fail("a file is already open");
    reader->reset();
    // The caller must keep the bytes alive until the reader is closed or destroyed.
    reader->file.borrow(data, size);
    return reader->openBytes(compressed, options);
}

int getError(Reader* reader, const char** error) {
    if (!reader || !error) return 1;
    *error = reader->error.c_str();
    return 0;
}

int getHeaderPointer(Reader* reader, const Header** header) {
    if (!reader || !header) return 1;
    if (!reader->open) return reader->fail("no file is open");
    *header = &reader->header;
    return 0;
}

// Works without an open file; the point it refers to changes with every successful readPoint.
int getPointPointer(Reader* reader, const Point** point) {
    if (!reader || !point) return 1;
    *point = &reader->point;
    return 0;
}

int readPoint(Reader* reader) {
    if (!reader) return 1;
    return reader->read();
}

int closeReader(Reader* reader) {
    if (!reader) return 1;
    if (!reader->open) return reader->fail("no file is open");
    reader->reset();
    return 0;
}

// Resets first, so the worker threads are joined and the file released before the reader is freed.
int destroy(Reader* reader) {
    if (!reader) return 1;
    reader->reset();
    delete reader;
    return 0;
}

}  // namespace laszip
