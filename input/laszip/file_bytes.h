// Read-only access to a whole file's bytes: the file is memory-mapped, so
// reading a point is a memory access and the page cache does the buffering
// (large sequential reads, no copy). Borrowed memory can stand in for a file.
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

    const uint8_t* data() const { return data_; }
    uint64_t size() const { return size_; }

private:
    const uint8_t* data_ = nullptr;
    uint64_t size_ = 0;
    void* mapping_ = nullptr;
    uint64_t mappedSize_ = 0;
};

}  // namespace laszip
