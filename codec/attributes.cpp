#include "codec/attributes.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <stb/stb_image.h>
#include <turbojpeg.h>

#include "codec/rans.h"
#include "support/logger.h"

namespace {

constexpr uint8_t kAttributeEncoding = 1;
constexpr uint8_t kClassEncoding = 1;
constexpr uint8_t kRepeatMarker = 255;

// The TurboJPEG API of the packaged library has no switch for optimized
// Huffman tables other than this environment variable, which it reads on
// every compression. Setting it during static initialization, before any
// thread exists, keeps setenv away from concurrent getenv calls.
const bool huffmanOptimization = [] {
    setenv("TJ_OPTIMIZE", "1", 1);
    return true;
}();

// Hilbert index -> (column, row) inside an 8x8 block, low nibble the column.
const std::array<uint8_t, 64> hilbertTable = [] {
    std::array<uint8_t, 64> table{};
    for (int d = 0; d < 64; ++d) {
        int x = 0;
        int y = 0;
        int t = d;
        for (int s = 1; s < 8; s *= 2) {
            const int rx = (t / 2) % 2;
            const int ry = (t ^ rx) % 2;
            if (ry == 0) {
                if (rx == 1) {
                    x = s - 1 - x;
                    y = s - 1 - y;
                }
                const int swap = x;
                x = y;
                y = swap;
            }
            x += s * rx;
            y += s * ry;
            t /= 4;
        }
        table[d] = static_cast<uint8_t>(x | y << 4);
    }
    return table;
}();

// One TurboJPEG compressor per thread, created on first use.
struct Compressor {
    tjhandle handle = nullptr;
    ~Compressor() {
        if (handle) tjDestroy(handle);
    }
};

tjhandle threadCompressor() {
    thread_local Compressor compressor;
    if (!compressor.handle) compressor.handle = tjInitCompress();
    return compressor.handle;
}

uint32_t nextMaskState(uint32_t state) {
    return state * kMaskMultiplier + kMaskIncrement;
}

// Lays out n values of `channels` bytes each into a zeroed image with
// `channels` bytes per pixel.
void fillImage(const uint8_t* values, size_t n, int channels, const AttributeImageLayout& layout,
               std::vector<uint8_t>& image) {
    const size_t stride = size_t(layout.width) * channels;
    image.assign(stride * layout.height, 0);
    for (size_t q = 0; q < n; ++q) {
        const size_t block = q >> 6;
        const uint8_t cell = hilbertTable[q & 63];
        const size_t px = (block % layout.blocksPerRow) * 8 + (cell & 15);
        const size_t py = (block / layout.blocksPerRow) * 8 + (cell >> 4);
        std::memcpy(&image[py * stride + px * channels], values + q * channels, channels);
    }
}

// Writes the payload of a color (channels 3) or intensity (channels 1) array.
uint64_t writeImageSection(std::vector<uint8_t>& out, const std::vector<uint8_t>& values, int channels,
                           float quality) {
    (void)huffmanOptimization;
    const size_t n = values.size() / channels;
    out.push_back(kAttributeEncoding);
    writeVarint(out, n);
    if (n == 0) return 0;

    const AttributeImageLayout layout = attributeImageLayout(n);
    std::vector<uint8_t> image;
    fillImage(values.data(), n, channels, layout, image);

    // An intensity image carries the value in all three channels; giving the
    // compressor the single channel with grayscale output yields the same
    // luminance without the color conversion.
    tjhandle handle = threadCompressor();
    unsigned char* jpeg = nullptr;
    unsigned long jpegSize = 0;
    const int pixelFormat = channels == 3 ? TJPF_RGB : TJPF_GRAY;
    const int subsampling = channels == 3 ? TJSAMP_444 : TJSAMP_GRAY;
    const int q = static_cast<int>(std::lround(quality));
    if (!handle || tjCompress2(handle, image.data(), layout.width, layout.width * channels, layout.height,
                               pixelFormat, &jpeg, &jpegSize, subsampling, q, TJFLAG_ACCURATEDCT) != 0 ||
        jpegSize == 0) {
        if (jpeg) tjFree(jpeg);
        logger.fatal("Error encoding attribute data");
    }

    writeVarint(out, jpegSize);
    // Any non-zero seed works for the reader; rand() is only a cheap source.
    int seed = 0;
    while (seed == 0) seed = std::rand() % 256;
    out.push_back(static_cast<uint8_t>(seed));
    const size_t at = out.size();
    out.insert(out.end(), jpeg, jpeg + jpegSize);
    tjFree(jpeg);
    maskAttributeBytes(out.data() + at, jpegSize, static_cast<uint8_t>(seed));
    return jpegSize;
}

// The packaged JPEG decoder trusts the code counts of a Huffman table: counts
// adding up to more than 256 run past its tables. A marker segment is only
// ever read where the bytes FF C4 stand (entropy-coded data escapes every FF
// with a 00), so checking every such place covers every table the decoder can
// see. Each table must fit its segment and name at most 256 codes.
bool huffmanTablesFit(const uint8_t* jpeg, size_t size) {
    for (size_t i = 0; i + 1 < size; ++i) {
        if (jpeg[i] != 0xFF || jpeg[i + 1] != 0xC4) continue;
        if (i + 4 > size) return false;
        const size_t length = size_t(jpeg[i + 2]) << 8 | jpeg[i + 3];
        if (length < 2 || i + 2 + length > size) return false;
        size_t p = i + 4;
        const size_t end = i + 2 + length;
        while (p < end) {
            if (end - p < 17) return false;
            const uint8_t classAndId = jpeg[p];
            if ((classAndId >> 4) > 1 || (classAndId & 15) > 3) return false;
            size_t codes = 0;
            for (int k = 1; k <= 16; ++k) codes += jpeg[p + k];
            if (codes > 256 || end - p - 17 < codes) return false;
            p += 17 + codes;
        }
    }
    return true;
}

[[noreturn]] void loadError() {
    logger.fatal("Error loading attribute data.");
}

// Reads the payload of a color (channels 3) or intensity (channels 1) array.
uint64_t readImageSection(ByteReader& in, std::vector<uint8_t>& values, int channels) {
    if (in.readByte() != kAttributeEncoding) logger.fatal("Unknown attribute encoding");
    const uint64_t n = in.readVarint();
    values.clear();
    if (n == 0) return 0;
    const size_t m = in.readLength();
    const uint8_t seed = in.readByte();
    const uint8_t* masked = in.readBytes(m);

    // Every 8x8 block of a JPEG costs at least one bit of entropy-coded data
    // (its DC code), so m bytes cannot hold more than 512 * m pixels. This
    // bounds n, and with it every allocation below, by the section's size.
    if (m == 0 || m > INT_MAX || n > uint64_t(m) * 512) loadError();

    std::vector<uint8_t> jpeg(masked, masked + m);
    if (seed != 0) maskAttributeBytes(jpeg.data(), m, seed);

    if (!huffmanTablesFit(jpeg.data(), m)) loadError();
    int width = 0;
    int height = 0;
    int fileChannels = 0;
    if (!stbi_info_from_memory(jpeg.data(), static_cast<int>(m), &width, &height, &fileChannels)) loadError();
    // Pixels are addressed through the image's own width. The image must be
    // made of whole blocks, hold every value, and be no larger than the
    // image of n values could be (about twice its blocks), so that a small
    // header cannot make the decoder allocate a huge picture.
    const uint64_t blocksPerRow = uint64_t(width) / 8;
    const uint64_t blockRows = uint64_t(height) / 8;
    const uint64_t blocks = (n + 63) / 64;
    if (width % 8 != 0 || height % 8 != 0 || blocksPerRow * blockRows < blocks ||
        blocksPerRow * blockRows > 2 * blocks + 2) {
        loadError();
    }

    int w = 0;
    int h = 0;
    int c = 0;
    stbi_uc* pixels = stbi_load_from_memory(jpeg.data(), static_cast<int>(m), &w, &h, &c, channels);
    if (!pixels) loadError();
    if (w != width || h != height) {
        stbi_image_free(pixels);
        loadError();
    }

    values.resize(n * channels);
    const size_t stride = size_t(width) * channels;
    for (size_t q = 0; q < n; ++q) {
        const size_t block = q >> 6;
        const uint8_t cell = hilbertTable[q & 63];
        const size_t px = (block % blocksPerRow) * 8 + (cell & 15);
        const size_t py = (block / blocksPerRow) * 8 + (cell >> 4);
        std::memcpy(&values[q * channels], pixels + py * stride + px * channels, channels);
    }
    stbi_image_free(pixels);
    return m;
}

}  // namespace

void maskAttributeBytes(uint8_t* data, size_t size, uint8_t seed) {
    uint32_t state = nextMaskState(seed);
    size_t i = 0;
    for (; i + 4 <= size; i += 4) {
        data[i] ^= static_cast<uint8_t>(state);
        data[i + 1] ^= static_cast<uint8_t>(state >> 8);
        data[i + 2] ^= static_cast<uint8_t>(state >> 16);
        data[i + 3] ^= static_cast<uint8_t>(state >> 24);
        state = nextMaskState(state);
    }
    for (int shift = 0; i < size; ++i, shift += 8) data[i] ^= static_cast<uint8_t>(state >> shift);
}

AttributeImageLayout attributeImageLayout(size_t n) {
    AttributeImageLayout layout;
    const size_t blocks = (n + 63) / 64;
    layout.blocksPerRow = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(blocks))));
    layout.blockRows = static_cast<int>((blocks + layout.blocksPerRow - 1) / layout.blocksPerRow);
    layout.width = 8 * layout.blocksPerRow;
    layout.height = 8 * layout.blockRows;
    return layout;
}

void hilbertPosition(int d, int& x, int& y) {
    x = hilbertTable[d & 63] & 15;
    y = hilbertTable[d & 63] >> 4;
}

uint64_t writeColors(std::vector<uint8_t>& out, const std::vector<uint8_t>& colors, float quality) {
    return writeImageSection(out, colors, 3, quality);
}

uint64_t writeIntensities(std::vector<uint8_t>& out, const std::vector<uint8_t>& intensities, float quality) {
    return writeImageSection(out, intensities, 1, quality);
}

uint64_t readColors(ByteReader& in, std::vector<uint8_t>& colors) {
    return readImageSection(in, colors, 3);
}

uint64_t readIntensities(ByteReader& in, std::vector<uint8_t>& intensities) {
    return readImageSection(in, intensities, 1);
}

void markRepeatedClasses(std::vector<uint8_t>& classes) {
    // Walk backwards so that each comparison sees the untransformed class.
    for (size_t i = classes.size(); i-- > 1;) {
        if (classes[i] == classes[i - 1]) classes[i] = kRepeatMarker;
    }
}

void restoreRepeatedClasses(std::vector<uint8_t>& classes) {
    for (size_t i = 1; i < classes.size(); ++i) {
        if (classes[i] == kRepeatMarker) classes[i] = classes[i - 1];
    }
}

uint64_t writeClasses(std::vector<uint8_t>& out, const std::vector<uint8_t>& classes) {
    std::vector<uint8_t> marked = classes;
    markRepeatedClasses(marked);
    std::vector<uint8_t> packed;
    ransCompress(marked, packed);
    out.push_back(kClassEncoding);
    writeVarint(out, packed.size());
    out.insert(out.end(), packed.begin(), packed.end());
    return packed.size();
}

uint64_t readClasses(ByteReader& in, std::vector<uint8_t>& classes) {
    if (in.readByte() != kClassEncoding) logger.fatal("Unknown classification encoding");
    const size_t m = in.readLength();
    const uint8_t* packed = in.readBytes(m);
    std::string error;
    if (!ransDecompressChecked(packed, m, classes, error)) logger.fatal(error);
    restoreRepeatedClasses(classes);
    return m;
}
