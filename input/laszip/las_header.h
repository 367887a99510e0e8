// Reading and checking the header of a LAS or LAZ file: the public header
// block, the VLRs, the EVLRs and, for LAZ, the LASzip VLR with its item list.
#pragma once

#include <cstdint>
#include <string>

#include "input/laszip/laszip_api.h"

namespace laszip {

// Fills `header` from the file's bytes [data, data + size). Returns false
// with a message in `error` when the header is unusable: too short, not a
// LAS file, sizes or offsets that do not add up, or compression the decoder
// does not support. Truncated point data is not an error here; the reader
// finds it when it gets there.
bool readHeader(const uint8_t* data, uint64_t size, Header& header, std::string& error);

}  // namespace laszip
