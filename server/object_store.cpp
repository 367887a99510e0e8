/*
 * Stores each upload by writing it to a file and renaming it into place. begin opens a new file in
 * tmp/ with an exclusive create. IncomingObject::write appends data and feeds the SHA-1, and
 * finish syncs and closes the file. commit or commitThumbnail then renames the file under
 * objects/<id>/ or thumbs/ and syncs that directory. The IncomingObject destructor unlinks its
 * temporary file unless a commit set committed_. The remaining methods list, hash and remove
 * stored files for start-up checks and deletion.
 */
#include "server/object_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "support/logger.h"

namespace fs = std::filesystem;

namespace {

// Makes a completed rename durable: the new directory entry reaches the disk.
void syncDirectory(const std::string& dir) {
    // Errors here are not reported: the rename has already succeeded and the caller is told so.
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// write may store fewer bytes than asked, so the loop advances. Example: for 10 bytes where 4 are
// written, data moves on by 4 and 6 remain. EINTR retries; any other error fails.
bool writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

IncomingObject::~IncomingObject() {
    if (fd_ >= 0) ::close(fd_);
    // The descriptor is closed first. The temporary file is then unlinked after any failed write,
    // finish or rename, and also when the object is never committed.
    if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
}

bool IncomingObject::write(const char* data, size_t size) {
    // Size and digest grow only for chunks that were fully written, so they match the file as long
    // as every write returned true.
    if (fd_ < 0 || !writeAll(fd_, data, size)) return false;
    digest_.update(data, size);
    size_ += size;
    return true;
}

bool IncomingObject::finish() {
    if (fd_ < 0) return false;
    // Data reaches the disk before the file can be renamed. close runs even when the sync failed,
    // and fd_ becomes -1 so the destructor does not close the descriptor again.
    bool ok = ::fdatasync(fd_) == 0;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    // The digest is finished even when the sync or close failed.
    sha1_ = digest_.finishHex();
    return ok;
}

ObjectStore::ObjectStore(const std::string& dataDir, std::string& error)
    : objectsDir_(dataDir + "/objects"), thumbsDir_(dataDir + "/thumbs"), tmpDir_(dataDir + "/tmp") {
    error.clear();
    std::error_code ec;
    // create_directories does not fail when the folder already exists.
    for (const std::string& dir : {dataDir, objectsDir_, thumbsDir_, tmpDir_}) {
        fs::create_directories(dir, ec);
        if (ec) {
            error = dir + ": " + ec.message();
            return;
        }
    }
    // owner_all with replace sets the data folder to mode 0700.
    fs::permissions(dataDir, fs::perms::owner_all, fs::perm_options::replace, ec);
    // Files left by uploads that were cut off by a crash or a kill.
    for (const auto& entry : fs::directory_iterator(tmpDir_, ec)) {
        std::error_code ignored;
        // remove_all also clears leftover subfolders. Per-entry errors are ignored so that one
        // stuck file does not stop start-up.
        fs::remove_all(entry.path(), ignored);
    }
    // Only a failure to open or iterate tmp/ itself is reported.
    if (ec) error = tmpDir_ + ": " + ec.message();
}

std::unique_ptr<IncomingObject> ObjectStore::begin() {
    // If the open below fails, this object is destroyed with fd_ at -1 and an empty tempPath_, so
    // its destructor does nothing.
    std::unique_ptr<IncomingObject> object(new IncomingObject());
    std::string path = tmpDir_ + "/" + randomId(20);
    // O_EXCL never reuses an existing file; if a random name collides, the open fails and the
    // caller gets nullptr.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        VT_LOG(0x31) << "Cannot create " << path << ": " << std::strerror(errno);
        return nullptr;
    }
    object->fd_ = fd;
    object->tempPath_ = path;
    return object;
}

bool ObjectStore::commit(IncomingObject& object, const std::string& datasetId, const std::string& name) {
    std::string dir = objectsDir_ + "/" + datasetId;
    std::error_code ec;
    // create_directory reports no error when the folder already exists.
    fs::create_directory(dir, ec);
    std::string target = dir + "/" + name;
    // The log text comes from ec when the folder step failed, otherwise from errno set by rename.
    // A rename onto an existing name replaces that file in one step.
    if (ec || std::rename(object.tempPath_.c_str(), target.c_str()) != 0) {
        VT_LOG(0x31) << "Cannot store " << target << ": " << (ec ? ec.message() : std::strerror(errno));
        return false;
    }
    // This is set only after the rename succeeds, so the destructor leaves the new name alone.
    object.committed_ = true;
    syncDirectory(dir);
    return true;
}

bool ObjectStore::commitThumbnail(IncomingObject& object, const std::string& datasetId) {
    std::string target = thumbnailPath(datasetId);
    // thumbs/ is created by the constructor, so no folder step is needed here.
    if (std::rename(object.tempPath_.c_str(), target.c_str()) != 0) {
        VT_LOG(0x31) << "Cannot store " << target << ": " << std::strerror(errno);
        return false;
    }
    object.committed_ = true;
    syncDirectory(thumbsDir_);
    return true;
}

void ObjectStore::removeDataset(const std::string& datasetId) {
    std::error_code ec;
    fs::remove_all(objectsDir_ + "/" + datasetId, ec);
    if (ec) {
        VT_LOG(0x31) << "Cannot remove objects of " << datasetId << ": " << ec.message();
    }
    // A dataset without a thumbnail is not an error here; removal errors are not logged.
    fs::remove(thumbnailPath(datasetId), ec);
}

std::string ObjectStore::objectPath(const std::string& datasetId, const std::string& name) const {
    return objectsDir_ + "/" + datasetId + "/" + name;
}

std::string ObjectStore::thumbnailPath(const std::string& datasetId) const {
    return thumbsDir_ + "/" + datasetId + ".jpg";
}

std::vector<std::pair<std::string, uint64_t>> ObjectStore::listObjects(const std::string& datasetId) const {
    std::vector<std::pair<std::string, uint64_t>> result;
    std::error_code ec;
    // A missing dataset folder sets ec and yields an empty list.
    for (const auto& entry : fs::directory_iterator(objectsDir_ + "/" + datasetId, ec)) {
        std::error_code sizeError;
        uint64_t size = entry.file_size(sizeError);
        // Entries whose size cannot be read, such as subfolders, are skipped.
        if (!sizeError) result.emplace_back(entry.path().filename().string(), size);
    }
    return result;
}

std::vector<std::string> ObjectStore::listDatasetFolders() const {
    std::vector<std::string> result;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(objectsDir_, ec)) {
        result.push_back(entry.path().filename().string());
    }
    return result;
}

std::vector<std::string> ObjectStore::listThumbnails() const {
    std::vector<std::string> result;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(thumbsDir_, ec)) {
        std::string name = entry.path().filename().string();
        // Only names longer than ".jpg" that end in it count; "abc.jpg" gives "abc". Anything
        // else, including a file named just ".jpg", is deleted during the listing.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".jpg") == 0) {
            result.push_back(name.substr(0, name.size() - 4));
        } else {
            std::error_code ignored;
            fs::remove(entry.path(), ignored);
        }
    }
    return result;
}

std::string ObjectStore::hashObject(const std::string& datasetId, const std::string& name) const {
    std::string path = objectPath(datasetId, name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An empty string means the file could not be opened or read.
    if (fd < 0) return std::string();
    Sha1 digest;
    // The file is read in 64 KiB chunks.
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::string();
        }
        if (n == 0) break;
        digest.update(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return digest.finishHex();
}

void ObjectStore::removeObject(const std::string& datasetId, const std::string& name) {
    std::error_code ec;
    // Errors are ignored, so removing a missing object does nothing.
    fs::remove(objectPath(datasetId, name), ec);
}
