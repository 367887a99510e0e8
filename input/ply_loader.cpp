#include "input/ply_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "support/logger.h"

namespace {

// Unread bytes are fetched from the file in blocks of this size; a line or a
// record longer than that grows the buffer.
constexpr size_t kBlockSize = size_t(1) << 20;

const char* const kRequiredNames[6] = {"x", "y", "z", "red", "green", "blue"};

bool isDelimiter(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// White space that the C conversions skip but the word splitter keeps inside
// words (tab is not a delimiter).
const char* skipSpace(const char* p, const char* end) {
    while (p < end && (*p == '\t' || *p == '\v' || *p == '\f')) ++p;
    return p;
}

bool wordIs(const char* begin, const char* end, const char* text) {
    size_t n = size_t(end - begin);
    return std::strlen(text) == n && std::memcmp(begin, text, n) == 0;
}

// Little-endian loads that do not depend on the host's byte order.
inline uint16_t loadU16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t loadU32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t loadU64(const unsigned char* p) {
    return uint64_t(loadU32(p)) | (uint64_t(loadU32(p + 4)) << 32);
}

inline double loadFloat(const unsigned char* p) {
    uint32_t bits = loadU32(p);
    float f;
    std::memcpy(&f, &bits, 4);
    return double(f);
}

inline double loadDouble(const unsigned char* p) {
    uint64_t bits = loadU64(p);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// One value of a readable type (char, uchar, short, ushort, float, double)
// widened to double; the header check guarantees the type is one of these.
inline double loadValue(const unsigned char* p, PlyPropertyType type) {
    switch (type) {
        case PlyPropertyType::Char:
            return double(int8_t(p[0]));
        case PlyPropertyType::UChar:
            return double(p[0]);
        case PlyPropertyType::Short:
            return double(int16_t(loadU16(p)));
        case PlyPropertyType::UShort:
            return double(loadU16(p));
        case PlyPropertyType::Float:
            return loadFloat(p);
        case PlyPropertyType::Double:
            return loadDouble(p);
        default:
            return 0.0;
    }
}

// Truncates toward zero into the 32-bit range. Values beyond it saturate and
// NaN gives 0: a plain conversion of those is undefined behaviour.
inline int32_t clampToInt32(double v) {
    if (v != v) return 0;
    if (v <= -2147483649.0) return std::numeric_limits<int32_t>::min();
    if (v >= 2147483648.0) return std::numeric_limits<int32_t>::max();
    return int32_t(v);
}

// A color value of a readable type as a signed 32-bit integer.
inline int32_t loadColor(const unsigned char* p, PlyPropertyType type) {
    switch (type) {
        case PlyPropertyType::Char:
            return int8_t(p[0]);
        case PlyPropertyType::UChar:
            return p[0];
        case PlyPropertyType::Short:
            return int16_t(loadU16(p));
        case PlyPropertyType::UShort:
            return loadU16(p);
        case PlyPropertyType::Float:
            return clampToInt32(loadFloat(p));
        case PlyPropertyType::Double:
            return clampToInt32(loadDouble(p));
        default:
            return 0;
    }
}

// C decimal floating-point text: the longest numeric prefix, 0 when there is
// none. The word is NUL-terminated in place.
inline double parseDouble(const char* begin, const char* end) {
    double v = 0.0;
    auto result = std::from_chars(begin, end, v);
    if (result.ec == std::errc() && result.ptr == end) return v;
    // A sign, hexadecimal digits, trailing text or an out-of-range value:
    // leave those to the C library, whose reading is the reference.
    return std::strtod(begin, nullptr);
}

// C decimal integer text: an optional sign and the leading digits (so 200.7
// reads as 200, a word without digits as 0), saturated to 32 bits.
inline int32_t parseInt(const char* p, const char* end) {
    p = skipSpace(p, end);
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int64_t v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (v < (int64_t(1) << 40)) v = v * 10 + (*p - '0');
        ++p;
    }
    if (negative) v = -v;
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return int32_t(v);
}

// The vertex count: an optional plus sign and leading decimal digits, the rest
// of the word ignored. False when there is no digit, the value is negative or
// it does not fit in 63 bits.
bool parseCount(const char* p, const char* end, int64_t* count) {
    p = skipSpace(p, end);
    if (p < end && *p == '+') ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        int digit = *p - '0';
        if (v > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *count = v;
    return true;
}

}  // namespace

PlyPropertyType plyPropertyType(const char* word) {
    static const char* const kWords[] = {"char", "uchar", "short", "ushort",
                                         "int",  "uint",  "float", "double"};
    for (int i = 0; i < 8; ++i) {
        if (std::strcmp(word, kWords[i]) == 0) return PlyPropertyType(i + 1);
    }
    return PlyPropertyType::Unknown;
}

int plyPropertySize(PlyPropertyType type) {
    switch (type) {
        case PlyPropertyType::Char:
        case PlyPropertyType::UChar:
            return 1;
        case PlyPropertyType::Short:
        case PlyPropertyType::UShort:
            return 2;
        case PlyPropertyType::Int:
        case PlyPropertyType::UInt:
        case PlyPropertyType::Float:
            return 4;
        case PlyPropertyType::Double:
            return 8;
        default:
            return 0;
    }
}

PLYLoader::PLYLoader(const std::string& path) {
    if (!openFile(path)) logger.fatal(error_);
}

PLYLoader::~PLYLoader() {
    if (file_) std::fclose(file_);
}

std::unique_ptr<PLYLoader> PLYLoader::open(const std::string& path, std::string* error) {
    std::unique_ptr<PLYLoader> loader(new PLYLoader());
    if (!loader->openFile(path)) {
        if (error) *error = loader->error_;
        return nullptr;
    }
    return loader;
}

bool PLYLoader::fail(const std::string& what) {
    error_ = path_ + what;
    failed_ = true;
    return false;
}

bool PLYLoader::openFile(const std::string& path) {
    path_ = path;
    hasColor = true;
    hasIntensity = false;
    hasClassification = false;
    hasBounds = false;
    numPoints = 0;

    file_ = std::fopen(path.c_str(), "r");
    if (!file_) return fail(": error reading file.");
    // The block reader does its own buffering.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    struct stat st;
    if (fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode)) fileSize_ = int64_t(st.st_size);
    // A small file needs no full block (loaders are opened often).
    size_t block = kBlockSize;
    if (fileSize_ >= 0 && fileSize_ < int64_t(kBlockSize))
        block = std::max(size_t(fileSize_) + 1, size_t(4096));
    buffer_.resize(block + 1);
    words_.reserve(16);
    return parseHeader();
}

bool PLYLoader::readMore() {
    if (eof_) return false;
    if (pos_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (end_ + 1 >= buffer_.size()) buffer_.resize(buffer_.size() * 2);
    size_t want = buffer_.size() - 1 - end_;
    size_t got = std::fread(buffer_.data() + end_, 1, want, file_);
    end_ += got;
    bytesRead_ += int64_t(got);
    if (got < want) {
        if (std::ferror(file_)) {
            fail(": error reading file.");
            eof_ = true;
            return false;
        }
        eof_ = true;
    }
    return got > 0;
}

bool PLYLoader::readLine() {
    words_.clear();
    size_t scanned = 0;  // bytes after pos_ known to hold no line feed
    size_t lineEnd;
    for (;;) {
        const void* lf = std::memchr(buffer_.data() + pos_ + scanned, '\n', end_ - pos_ - scanned);
        if (lf) {
            lineEnd = size_t(static_cast<const char*>(lf) - buffer_.data()) + 1;
            break;
        }
        scanned = end_ - pos_;
        if (!readMore()) {
            if (failed_ || end_ == pos_) return false;
            lineEnd = end_;
            break;
        }
    }
    char* p = buffer_.data() + pos_;
    char* stop = buffer_.data() + lineEnd;
    pos_ = lineEnd;
    while (p < stop) {
        while (p < stop && isDelimiter(*p)) ++p;
        if (p == stop) break;
        char* begin = p;
        while (p < stop && !isDelimiter(*p)) ++p;
        // The byte at p is a delimiter of this line or, for a last line
        // without a line feed, the spare byte beyond end_.
        *p = '\0';
        words_.push_back({begin, p});
        ++p;
    }
    return true;
}

bool PLYLoader::parseHeader() {
    if (!readLine()) return failed_ ? false : fail(": invalid PLY file.");
    if (words_.size() != 1 || !wordIs(words_[0].begin, words_[0].end, "ply"))
        return fail(": invalid PLY file.");

    for (Property& prop : props_) prop = Property();
    ascii_ = true;
    int64_t counter = 0;

    while (readLine()) {
        if (words_.empty()) return fail(": invalid PLY header");
        const char* first = words_[0].begin;
        if (std::strcmp(first, "end_header") == 0) break;
        if (std::strcmp(first, "comment") == 0) continue;
        if (words_.size() < 3) return fail(": invalid PLY header");
        const char* second = words_[1].begin;
        const Word& third = words_[2];

        if (std::strcmp(first, "format") == 0) {
            if (std::strcmp(second, "ascii") == 0) {
                ascii_ = true;
            } else if (std::strcmp(second, "binary_little_endian") == 0) {
                ascii_ = false;
            } else {
                return fail(": PLY format must be 'ascii' or 'binary_little_endian'.");
            }
        } else if (std::strcmp(first, "element") == 0) {
            if (std::strcmp(second, "vertex") == 0) {
                if (!parseCount(third.begin, third.end, &numPoints))
                    return fail(": error reading the number of points.");
            } else if (std::strcmp(third.begin, "0") != 0) {
                return fail(": PLY must contain points only.");
            }
        } else if (std::strcmp(first, "property") == 0) {
            if (std::strcmp(second, "list") == 0) continue;
            PlyPropertyType type = plyPropertyType(second);
            if (type == PlyPropertyType::Unknown)
                return fail(std::string(": unknown property type: ") + second);
            for (int i = 0; i < 6; ++i) {
                if (std::strcmp(third.begin, kRequiredNames[i]) == 0) {
                    props_[i].place = int32_t(counter);
                    props_[i].type = type;
                }
            }
            counter += ascii_ ? 1 : plyPropertySize(type);
            // Only a header of hundreds of millions of property lines gets here.
            if (counter > std::numeric_limits<int32_t>::max()) return fail(": invalid PLY header");
        }
    }
    if (failed_) return false;

    for (int i = 0; i < 6; ++i) {
        if (props_[i].place < 0) return fail(std::string(": property ") + kRequiredNames[i] + " not found.");
    }
    recordSize_ = counter;
    pointsRead_ = 0;
    for (const Property& prop : props_) {
        if (prop.type == PlyPropertyType::Int || prop.type == PlyPropertyType::UInt) intRequired_ = true;
    }
    // The two layouts most files use get a decoder without type dispatch.
    auto all = [this](int from, PlyPropertyType type) {
        return props_[from].type == type && props_[from + 1].type == type && props_[from + 2].type == type;
    };
    if (all(3, PlyPropertyType::UChar)) {
        if (all(0, PlyPropertyType::Float)) layout_ = Layout::FloatUChar;
        if (all(0, PlyPropertyType::Double)) layout_ = Layout::DoubleUChar;
    }
    if (ascii_) {
        // Every vertex line holds at least six words, so n lines take at
        // least 12 n - 1 bytes (the last may lack its line feed).
        if (numPoints > 0 && fileSize_ >= 0) {
            int64_t remaining = fileSize_ - (bytesRead_ - int64_t(end_ - pos_));
            if (remaining < 0) remaining = 0;
            if (remaining == 0) return fail(": unexpected EOF when reading point 1");
            if (numPoints > (remaining + 1) / 12) {
                return fail(": the header declares " + std::to_string(numPoints) +
                            " points, more than the file can hold.");
            }
        }
        return true;
    }

    // Places counted while the format was still ASCII (a format line after
    // property lines) are word indices, not byte offsets: every value must
    // lie inside the record before any record is read.
    for (int i = 0; i < 6; ++i) {
        int size = plyPropertySize(props_[i].type);
        if (int64_t(props_[i].place) + size > recordSize_) {
            return fail(
                std::string(": property ") + kRequiredNames[i] +
                " does not fit in the vertex record (the format line must come before the property lines).");
        }
    }
    // The declared count must fit in the rest of the file, so that no consumer
    // sizes anything by an impossible count; a shortfall fails as reading the
    // first missing point would.
    if (numPoints > 0 && fileSize_ >= 0) {
        int64_t remaining = fileSize_ - (bytesRead_ - int64_t(end_ - pos_));
        if (remaining < 0) remaining = 0;
        int64_t available = remaining / recordSize_;
        if (numPoints > available) {
            return fail(": unexpected EOF when reading point " + std::to_string(available + 1));
        }
    }
    return true;
}

PLYLoader::Step PLYLoader::next() {
    if (failed_) return Step::Error;
    if (pointsRead_ >= numPoints) return Step::End;
    return ascii_ ? nextAscii() : nextBinary();
}

PLYLoader::Step PLYLoader::nextAscii() {
    if (!readLine()) {
        if (!failed_) fail(": unexpected EOF when reading point " + std::to_string(pointsRead_ + 1));
        return Step::Error;
    }
    size_t n = words_.size();
    if (n <= 5) {
        fail(": error parsing point " + std::to_string(pointsRead_ + 1));
        return Step::Error;
    }
    for (const Property& prop : props_) {
        if (size_t(prop.place) >= n) {
            fail(": error parsing point " + std::to_string(pointsRead_ + 1));
            return Step::Error;
        }
    }
    const Word* w = words_.data();
    x_ = parseDouble(w[props_[0].place].begin, w[props_[0].place].end);
    y_ = parseDouble(w[props_[1].place].begin, w[props_[1].place].end);
    z_ = parseDouble(w[props_[2].place].begin, w[props_[2].place].end);
    red_ = parseInt(w[props_[3].place].begin, w[props_[3].place].end);
    green_ = parseInt(w[props_[4].place].begin, w[props_[4].place].end);
    blue_ = parseInt(w[props_[5].place].begin, w[props_[5].place].end);
    ++pointsRead_;
    return Step::Point;
}

PLYLoader::Step PLYLoader::nextBinary() {
    size_t size = size_t(recordSize_);
    while (end_ - pos_ < size) {
        if (!readMore() && end_ - pos_ < size) {
            if (!failed_) fail(": unexpected EOF when reading point " + std::to_string(pointsRead_ + 1));
            return Step::Error;
        }
    }
    if (intRequired_) {
        fail(": unknown type");
        return Step::Error;
    }
    const unsigned char* record = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    pos_ += size;
    const Property* props = props_;
    if (layout_ == Layout::FloatUChar) {
        x_ = loadFloat(record + props[0].place);
        y_ = loadFloat(record + props[1].place);
        z_ = loadFloat(record + props[2].place);
        red_ = record[props[3].place];
        green_ = record[props[4].place];
        blue_ = record[props[5].place];
    } else if (layout_ == Layout::DoubleUChar) {
        x_ = loadDouble(record + props[0].place);
        y_ = loadDouble(record + props[1].place);
        z_ = loadDouble(record + props[2].place);
        red_ = record[props[3].place];
        green_ = record[props[4].place];
        blue_ = record[props[5].place];
    } else {
        x_ = loadValue(record + props[0].place, props[0].type);
        y_ = loadValue(record + props[1].place, props[1].type);
        z_ = loadValue(record + props[2].place, props[2].type);
        red_ = loadColor(record + props[3].place, props[3].type);
        green_ = loadColor(record + props[4].place, props[4].type);
        blue_ = loadColor(record + props[5].place, props[5].type);
    }
    ++pointsRead_;
    return Step::Point;
}

bool PLYLoader::readPoint() {
    Step step = next();
    if (step == Step::Point) return true;
    if (step == Step::End) return false;
    logger.fatal(error_);
}

void PLYLoader::getPosition(double xyz[3]) {
    xyz[0] = x_;
    xyz[1] = y_;
    xyz[2] = z_;
}

void PLYLoader::getColor(int32_t rgb[3]) {
    rgb[0] = red_;
    rgb[1] = green_;
    rgb[2] = blue_;
}

int PLYLoader::getIntensity() { return 0; }

int PLYLoader::getClassification() { return 0; }

void PLYLoader::getBounds(double min[3], double max[3]) {
    for (int i = 0; i < 3; ++i) {
        min[i] = 0.0;
        max[i] = 0.0;
    }
}
