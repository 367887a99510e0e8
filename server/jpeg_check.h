// Checks that bytes are one complete baseline or progressive JPEG image of
// the announced size before the server stores them as a thumbnail.
#pragma once

#include <string>
#include <string_view>

constexpr size_t kMaxThumbnailBytes = size_t(2) << 20;
constexpr int kMaxThumbnailSide = 4096;

// True when `bytes` start with SOI, carry a frame header whose size is
// width x height (each 1 to kMaxThumbnailSide), end with EOI, and decode
// without error. On failure `error` says why.
bool checkJpeg(std::string_view bytes, int width, int height, std::string& error);

// Reads the frame size from the markers alone; false when the marker
// structure up to the first scan is broken or holds no frame header.
bool jpegFrameSize(std::string_view bytes, int& width, int& height);
