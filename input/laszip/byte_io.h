// Little-endian loads and stores on unaligned bytes. LAS and LAZ data are
// little-endian; the library assumes a little-endian host.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace laszip {

static_assert(std::endian::native == std::endian::little, "little-endian host required");

template <typename T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename T>
inline void store(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace laszip
