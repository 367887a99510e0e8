// Attribute sections of the tile format: colors and intensities as masked
// JPEG images, classifications through a repeat-marker transform and the
// rANS compressor.
//
// Colors and intensities: the n values become pixels of an image made of
// 8x8 blocks, 64 values per block along a Hilbert curve, blocks filling a
// nearly square grid row by row. The image is stored as a JPEG (colors with
// full-resolution chroma, intensities as grayscale) whose bytes are XORed
// with a keystream drawn from a 32-bit linear congruential generator.
//
// Classes: every class equal to the one before it becomes 255, the result
// is rANS-compressed. A 255 after the first position therefore always
// decodes to the class before it.
//
// Section payloads (after the section tag, which the tile writer owns):
//   colors/intensities: byte 1, varint n, and when n > 0: varint m, seed
//                       byte, m masked JPEG bytes
//   classes:            byte 1, varint m, m compressed bytes
//
// Thread safety: all functions touch only their arguments; writers may run
// on many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "codec/tile.h"

// Constants of the mask generator: state = state * A + C (mod 2^32).
inline constexpr uint32_t kMaskMultiplier = 0x2C9277B5u;
inline constexpr uint32_t kMaskIncrement = 0xAC564B05u;

// XORs `data` in place with the keystream of `seed` (first state seed * A + C,
// four bytes per state, low byte first). Masking and unmasking are the same.
void maskAttributeBytes(uint8_t* data, size_t size, uint8_t seed);

// The image that holds n values (n >= 1): blocksPerRow * blockRows blocks of
// 8x8 pixels.
struct AttributeImageLayout {
    int blocksPerRow = 0;
    int blockRows = 0;
    int width = 0;   // 8 * blocksPerRow
    int height = 0;  // 8 * blockRows
};
AttributeImageLayout attributeImageLayout(size_t n);

// Column and row (0..7) of Hilbert index d (0..63) inside a block.
void hilbertPosition(int d, int& x, int& y);

// Append the section payload to `out` and return m, the JPEG byte count.
// `colors` holds R, G, B per value. An encoder failure is the fatal error
// "Error encoding attribute data".
uint64_t writeColors(std::vector<uint8_t>& out, const std::vector<uint8_t>& colors, float quality);
uint64_t writeIntensities(std::vector<uint8_t>& out, const std::vector<uint8_t>& intensities, float quality);

// Appends the class section payload to `out`; returns the compressed byte count.
uint64_t writeClasses(std::vector<uint8_t>& out, const std::vector<uint8_t>& classes);

// Read one payload from `in`, replace `values` with the decoded values
// (3 bytes per color, 1 per intensity or class) and return m. Truncated data
// is "Invalid tile data"; an unknown encoding byte is "Unknown attribute
// encoding" or "Unknown classification encoding"; a JPEG that fails to decode
// or holds fewer pixels than values is "Error loading attribute data.".
uint64_t readColors(ByteReader& in, std::vector<uint8_t>& colors);
uint64_t readIntensities(ByteReader& in, std::vector<uint8_t>& intensities);
uint64_t readClasses(ByteReader& in, std::vector<uint8_t>& classes);

// The repeat-marker transform and its inverse, in place.
void markRepeatedClasses(std::vector<uint8_t>& classes);
void restoreRepeatedClasses(std::vector<uint8_t>& classes);
