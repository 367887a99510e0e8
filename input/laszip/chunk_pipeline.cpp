/*
 * Runs LAZ chunk decoding on worker threads ahead of a single consumer. Workers claim chunk
 * numbers in order under one mutex and decode into the ring slot k mod slot count. take publishes
 * the chunk the consumer now holds, which widens the claim window, and waits for its slot. Each
 * worker publishes its slot under the lock and signals chunkReady_.
 */
#include "input/laszip/chunk_pipeline.h"

#include <atomic>

#include "input/laszip/chunk_decoder.h"

namespace laszip {

ChunkPipeline::ChunkPipeline(const Header& header, const uint8_t* data, const ChunkTable& table,
                             uint64_t chunkCount, int threads, bool positionAttributesOnly)
    : header_(header),
      data_(data),
      table_(table),
      chunkCount_(chunkCount),
      positionAttributesOnly_(positionAttributesOnly) {
    // One slot per worker plus two: the consumer's chunk and one finished
    // chunk waiting, so that no worker idles while the consumer reads.
    slots_.resize(size_t(threads) + 2);
    threads_.reserve(size_t(threads));
    // Workers start at once and begin claiming chunks before the first take.
    for (int i = 0; i < threads; ++i) threads_.emplace_back(&ChunkPipeline::work, this, size_t(i));
}

ChunkPipeline::~ChunkPipeline() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The flag is set under the lock, so a worker between its check and its wait cannot miss
        // the wake-up.
        stop_ = true;
    }
    workAvailable_.notify_all();
    for (std::thread& t : threads_) t.join();
}

const DecodedChunk& ChunkPipeline::take(uint64_t k) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Moving held_ to k lets workers claim up to k + slots - 1, since the slot of k - 1 is now
    // free.
    held_ = k;
    workAvailable_.notify_all();
    Slot& slot = slots_[k % slots_.size()];
    // A slot can still hold an older chunk or one being decoded, so both the ready flag and the
    // index must match.
    chunkReady_.wait(lock, [&] { return slot.ready && slot.index == k; });
    return slot.chunk;
}

void ChunkPipeline::work(size_t) {
    // Each worker has its own decoder, because decoders keep per-chunk state and are not shared.
    std::unique_ptr<ChunkDecoder> decoder = makeChunkDecoder(header_, positionAttributesOnly_);
    const uint64_t recordLength = header_.pointDataRecordLength;
    constexpr uint64_t kBatch = 4096;
    for (;;) {
        uint64_t k;
        Slot* slot;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            workAvailable_.wait(lock, [&] {
                // With 4 threads there are 6 slots; while the consumer holds chunk 2, workers may
                // claim chunks 3 to 7, and chunk 8 waits because it maps to chunk 2's slot.
                return stop_ || nextClaim_ >= chunkCount_ || nextClaim_ > firstFailed_ ||
                       nextClaim_ < held_ + slots_.size();
            });
            // The failed chunk itself has been claimed already, so only later chunks are skipped.
            if (stop_ || nextClaim_ >= chunkCount_ || nextClaim_ > firstFailed_) return;
            k = nextClaim_++;
            slot = &slots_[k % slots_.size()];
            // Cleared under the lock so a consumer waiting on this slot does not take its previous
            // contents.
            slot->ready = false;
        }
        // The slot is ours until it is marked ready: the consumer holds an
        // older chunk, and no other worker maps to the same slot.
        const ChunkEntry& entry = table_.chunks[k];
        DecodedChunk& out = slot->chunk;
        out.records.resize(entry.count * recordLength);
        out.decoded = 0;
        out.bytes = 0;
        out.error.clear();
        decoder->begin(data_ + entry.start, data_ + entry.start + entry.bytes, entry.count);
        bool stopped = false;
        while (out.decoded < entry.count) {
            // Batches of up to 4096 points let a stop request interrupt a large chunk.
            uint64_t n = std::min(kBatch, entry.count - out.decoded);
            uint64_t got = decoder->decode(out.records.data() + out.decoded * recordLength, n);
            out.decoded += got;
            if (got < n) {
                // A short batch still publishes the slot, with the points decoded so far and the
                // decoder's message.
                out.error = decoder->error();
                break;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                stopped = true;
                break;
            }
        }
        // On stop, the slot is left unpublished; the destructor is about to join this thread.
        if (stopped) return;
        // The chunk's byte size is defined only after its last point.
        if (out.decoded == entry.count) out.bytes = decoder->chunkBytes();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Keeps the lowest failed chunk number, so workers never claim past the first failure.
            if (out.decoded < entry.count && k < firstFailed_) firstFailed_ = k;
            slot->index = k;
            slot->ready = true;
        }
        chunkReady_.notify_all();
    }
}

}  // namespace laszip
