// The Loader for PLY files: ASCII and binary little-endian encodings, vertex
// element only, every vertex carrying x, y, z, red, green and blue.
//
// The file is read through one large block buffer: header lines and ASCII data
// lines are split in place in that buffer, binary records are decoded straight
// out of it, so reading a point allocates nothing.
//
// Errors: the constructor and readPoint() end the process through
// logger.fatal with a message that starts with the path. The same parsing core
// is reachable without the fatal exit through open() and next(), which report
// the message instead (used by the fuzz target and by tests).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "input/loader.h"

// Type codes of PLY property type words; 0 never survives the header.
enum class PlyPropertyType : uint8_t {
    Unknown = 0,
    Char = 1,
    UChar = 2,
    Short = 3,
    UShort = 4,
    Int = 5,
    UInt = 6,
    Float = 7,
    Double = 8,
};

// Maps a header type word ("char" ... "double") to its code; Unknown otherwise.
PlyPropertyType plyPropertyType(const char* word);
// Size of one value of the type in a binary record; 0 for Unknown.
int plyPropertySize(PlyPropertyType type);

class PLYLoader : public Loader {
public:
    // Opens the file and parses its header; any fault is fatal.
    explicit PLYLoader(const std::string& path);
    ~PLYLoader() override;
    PLYLoader(const PLYLoader&) = delete;
    PLYLoader& operator=(const PLYLoader&) = delete;

    // Like the constructor, but a fault returns null and sets *error to the
    // message the constructor would have ended the process with.
    static std::unique_ptr<PLYLoader> open(const std::string& path, std::string* error);

    enum class Step { Point, End, Error };
    // Like readPoint, but a fault returns Error and leaves the message in
    // error() instead of ending the process.
    Step next();
    const std::string& error() const { return error_; }

    bool readPoint() override;
    void getPosition(double xyz[3]) override;
    void getColor(int32_t rgb[3]) override;
    int getIntensity() override;
    int getClassification() override;
    void getBounds(double min[3], double max[3]) override;

    // Header facts, for tests and diagnostics.
    bool isAscii() const { return ascii_; }
    // Bytes of one vertex record (binary) or words counted per line (ASCII).
    int64_t recordSize() const { return recordSize_; }
    // Place of required property i (x, y, z, red, green, blue): byte offset
    // in binary mode, word index in ASCII mode.
    int32_t place(int i) const { return props_[i].place; }

private:
    struct Property {
        int32_t place = -1;
        PlyPropertyType type = PlyPropertyType::Unknown;
    };

    PLYLoader() = default;
    bool openFile(const std::string& path);
    bool parseHeader();
    bool fail(const std::string& what);

    // Block reader. The window [pos_, end_) of buffer_ holds unread bytes;
    // buffer_ keeps one byte beyond end_ free for a terminator.
    bool readMore();
    // Reads one line and splits it into words_; false when the end of the
    // file came before any character of the line.
    bool readLine();

    Step nextAscii();
    Step nextBinary();

    std::FILE* file_ = nullptr;
    std::string path_;
    std::string error_;
    std::vector<char> buffer_;
    size_t pos_ = 0;
    size_t end_ = 0;
    bool eof_ = false;
    bool failed_ = false;
    int64_t bytesRead_ = 0;  // bytes taken from the file so far
    int64_t fileSize_ = -1;  // -1 unless the path is a regular file
    // Words of the last line read, each terminated in place by a NUL.
    struct Word {
        char* begin;
        char* end;
    };
    std::vector<Word> words_;

    bool ascii_ = true;
    Property props_[6];
    int64_t recordSize_ = 0;
    bool intRequired_ = false;  // a required property is int or uint
    enum class Layout { Generic, FloatUChar, DoubleUChar };
    Layout layout_ = Layout::Generic;
    int64_t pointsRead_ = 0;

    double x_ = 0, y_ = 0, z_ = 0;
    int32_t red_ = 0, green_ = 0, blue_ = 0;
};
