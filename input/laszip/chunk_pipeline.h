// Decoding the chunks of one LAZ file ahead of its reader on worker threads.
//
// Chunks are claimed in file order by the workers and decoded into a ring of
// slots; the consumer takes them back in the same order. A worker may only
// claim a chunk within `slots` of the one the consumer holds, so memory stays
// at `slots` decoded chunks whatever the file size, and the consumer gets
// exactly the points (and the first error) that decoding on its own thread
// would give. Workers stop claiming past a chunk that failed, check for a
// stop request between batches, and are joined by the destructor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "input/laszip/chunk_table.h"
#include "input/laszip/laszip_api.h"

namespace laszip {

// Largest decoded chunk a pipeline slot takes (bytes of records); files with
// bigger chunks are decoded on the reader's thread in batches instead.
constexpr uint64_t kMaxPipelineChunkBytes = 64u << 20;

struct DecodedChunk {
    std::vector<uint8_t> records;
    uint64_t decoded = 0;  // points in `records`
    uint64_t bytes = 0;    // bytes the chunk occupied (when fully decoded)
    std::string error;     // why point `decoded` failed, when decoded < count
};

class ChunkPipeline {
public:
    // Decodes the first `chunkCount` chunks of `table` (each decoding to at
    // most kMaxPipelineChunkBytes) of the file at `data` with `threads`
    // workers.
    ChunkPipeline(const Header& header, const uint8_t* data, const ChunkTable& table,
                  uint64_t chunkCount, int threads, bool positionAttributesOnly);
    ~ChunkPipeline();
    ChunkPipeline(const ChunkPipeline&) = delete;
    ChunkPipeline& operator=(const ChunkPipeline&) = delete;

    // Waits for chunk k, which must be the chunk after the previous one
    // taken (0 first), and hands it over until the next take. Taking it frees
    // the slot of the previous chunk.
    const DecodedChunk& take(uint64_t k);

private:
    struct Slot {
        DecodedChunk chunk;
        uint64_t index = 0;
        bool ready = false;
    };

    void work(size_t worker);

    const Header& header_;
    const uint8_t* data_;
    const ChunkTable& table_;
    uint64_t chunkCount_;
    bool positionAttributesOnly_;

    std::mutex mutex_;
    std::condition_variable workAvailable_;
    std::condition_variable chunkReady_;
    std::vector<Slot> slots_;
    uint64_t nextClaim_ = 0;
    uint64_t held_ = 0;  // chunk the consumer holds or waits for
    uint64_t firstFailed_ = UINT64_MAX;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace laszip
