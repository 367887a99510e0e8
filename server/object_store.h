// The stored objects of all datasets on disk:
//   <data dir>/objects/<dataset id>/<object name>
//   <data dir>/thumbs/<dataset id>.jpg
//   <data dir>/tmp/            files being received
// An object is written to a new file in tmp/, synced, and renamed into place
// only when it is complete and verified, so a reader never sees a partial
// object and an interrupted upload leaves nothing behind (tmp/ is emptied at
// start-up). Names reaching this class have been validated (validation.h).
//
// Thread safety: all methods may be called from any thread; commit and
// removal of the same dataset are serialized by the caller (Service).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/crypto.h"

class ObjectStore;

// One object being received into a temporary file. Destroying it before a
// successful commit removes the temporary file.
class IncomingObject {
public:
    ~IncomingObject();
    IncomingObject(const IncomingObject&) = delete;
    IncomingObject& operator=(const IncomingObject&) = delete;

    // Appends bytes; false on a write error (disk full).
    bool write(const char* data, size_t size);
    // Syncs and closes the file and finishes the SHA-1; false on an I/O error.
    bool finish();

    uint64_t size() const { return size_; }
    const std::string& sha1() const { return sha1_; }

private:
    friend class ObjectStore;
    IncomingObject() = default;

    int fd_ = -1;
    std::string tempPath_;
    Sha1 digest_;
    uint64_t size_ = 0;
    std::string sha1_;
    bool committed_ = false;
};

class ObjectStore {
public:
    // Creates the folders when missing and empties tmp/. Returns the error
    // text through `error` (empty on success).
    ObjectStore(const std::string& dataDir, std::string& error);

    // A new temporary file; nullptr when it cannot be created.
    std::unique_ptr<IncomingObject> begin();

    // Renames a finished object into place, replacing an object of the same
    // name. False on a file system error (the temporary file is then removed).
    bool commit(IncomingObject& object, const std::string& datasetId, const std::string& name);

    // Renames a finished object into place as the dataset's thumbnail.
    bool commitThumbnail(IncomingObject& object, const std::string& datasetId);

    // Removes every object and the thumbnail of a dataset.
    void removeDataset(const std::string& datasetId);

    std::string objectPath(const std::string& datasetId, const std::string& name) const;
    std::string thumbnailPath(const std::string& datasetId) const;

    // (name, size) of the files stored for a dataset, for start-up checks.
    std::vector<std::pair<std::string, uint64_t>> listObjects(const std::string& datasetId) const;
    // Names of the dataset folders present under objects/.
    std::vector<std::string> listDatasetFolders() const;
    // Dataset ids that have a thumbnail file.
    std::vector<std::string> listThumbnails() const;
    // SHA-1 of a stored object, or empty when unreadable.
    std::string hashObject(const std::string& datasetId, const std::string& name) const;
    void removeObject(const std::string& datasetId, const std::string& name);

private:
    std::string objectsDir_;
    std::string thumbsDir_;
    std::string tmpDir_;
};
