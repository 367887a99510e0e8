/*
 * Gives read access to a file's bytes. open maps a regular file read-only and keeps its
 * descriptor, borrow points at memory the caller owns, and close releases whatever open acquired.
 * readAt copies a clamped range, from memory when borrowed or with pread when a descriptor is
 * open.
 */
#include "input/laszip/file_bytes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace laszip {

bool FileBytes::open(const char* path, std::string& error) {
    // Releases any earlier mapping or descriptor before reusing this object.
    close();
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file";
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = uint64_t(st.st_size);
    // A zero-length mapping cannot be made, so an empty file gets a static byte and data_ stays
    // non-null.
    if (size_ > 0) {
        void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            error = std::string("cannot map the file: ") + std::strerror(errno);
            close();
            return false;
        }
        // Hints sequential access to the kernel; its result is ignored.
        madvise(p, size_, MADV_SEQUENTIAL);
        mapping_ = p;
        mappedSize_ = size_;
        data_ = static_cast<const uint8_t*>(p);
    } else {
        static const uint8_t kEmpty = 0;
        data_ = &kEmpty;
    }
    return true;
}

uint64_t FileBytes::readAt(uint64_t offset, uint8_t* out, uint64_t length) const {
    // A range is cut at the file size, so reading at or past the end returns 0.
    if (offset >= size_) return 0;
    if (length > size_ - offset) length = size_ - offset;
    if (fd_ < 0) {
        std::memcpy(out, data_ + offset, length);
        return length;
    }
    uint64_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd_, out + done, length - done, off_t(offset + done));
        // An interrupted read is retried; an error or end of file stops with the bytes read so
        // far.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += uint64_t(got);
    }
    return done;
}

void FileBytes::borrow(const uint8_t* data, uint64_t size) {
    close();
    static const uint8_t kEmpty = 0;
    // Null data gives an empty view with a non-null pointer.
    data_ = data ? data : &kEmpty;
    size_ = data ? size : 0;
}

void FileBytes::close() {
    // Borrowed memory has no mapping or descriptor, so close only forgets its pointer.
    if (mapping_) munmap(mapping_, mappedSize_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    mapping_ = nullptr;
    mappedSize_ = 0;
    data_ = nullptr;
    size_ = 0;
}

}  // namespace laszip
