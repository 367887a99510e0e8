// Read-only access to a whole file's bytes. The file is memory-mapped for the
// header and the compressed chunks (random access, no copies); long runs of
// uncompressed records are better copied out in large blocks with readAt,
// which costs far less than faulting their pages into the mapping. Borrowed
// memory can stand in for a file.
#pragma once

#include <cstdint>
#include <string>

namespace laszip {

class FileBytes {
public:
    FileBytes() = default;
    ~FileBytes() { close(); }
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    // Maps the file; false with a message (the system's error text) when it
    // cannot be opened or mapped.
    bool open(const char* path, std::string& error);
    // Uses [data, data + size), which the caller keeps alive.
    void borrow(const uint8_t* data, uint64_t size);
    void close();

    // Copies up to `length` bytes from `offset` into `out`; returns the
    // number copied (fewer at the end of the file or on a read error).
    uint64_t readAt(uint64_t offset, uint8_t* out, uint64_t length) const;

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    void* mapping_ = nullptr;
    int fd_ = -1;
    uint64_t mappedSize_ = 0;
};

}  // namespace laszip
