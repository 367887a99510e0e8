/*
 * Checks that an uploaded thumbnail is a usable JPEG of the announced size. jpegFrameSize walks
 * the marker segments up to the first start of scan and reads the frame size without decoding
 * anything. checkJpeg runs the cheap checks first (byte limit, marker walk, trailing EOI, side
 * range, announced size) and only then has TurboJPEG read the header and decode the whole image.
 */
#include "server/jpeg_check.h"

#include <turbojpeg.h>

#include <vector>

// Each segment is 0xFF (any run of fill 0xFF bytes is allowed), a marker byte and, for most
// markers, a big-endian length that counts its own two bytes but not the marker. If several frame
// headers come before the scan, the last one sets width and height.
bool jpegFrameSize(std::string_view bytes, int& width, int& height) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8) return false;
    size_t pos = 2;
    bool haveFrame = false;
    while (pos < n) {
        if (p[pos] != 0xFF) return false;
        while (pos < n && p[pos] == 0xFF) ++pos;  // fill bytes
        if (pos >= n) return false;
        unsigned marker = p[pos++];
        // A second SOI, an EOI before any scan, or a zero marker byte means the structure is
        // broken.
        if (marker == 0xD8 || marker == 0xD9 || marker == 0x00) return false;
        // Restart markers and 0x01 carry no length field, so the walk goes straight on to the next
        // marker.
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;
        if (pos + 2 > n) return false;
        // Example: the bytes 0x00 0x11 give a length of 17, so the next marker starts at pos + 17.
        size_t length = (size_t(p[pos]) << 8) | p[pos + 1];
        // A length below 2 cannot even cover its own field, and a segment that runs past the end
        // of the input is rejected.
        if (length < 2 || pos + length > n) return false;
        // Frame headers: SOF0-SOF15 except DHT (C4), JPG (C8) and DAC (CC).
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            // Height is read from pos+3..4 and width from pos+5..6, after the length and precision
            // bytes; this check keeps those reads inside the segment.
            if (length < 8) return false;
            height = (int(p[pos + 3]) << 8) | p[pos + 4];
            width = (int(p[pos + 5]) << 8) | p[pos + 6];
            haveFrame = true;
        }
        // No further segment is parsed: entropy-coded data has no length fields to walk.
        if (marker == 0xDA) return haveFrame;  // start of scan: entropy data follows
        pos += length;
    }
    return false;
}

bool checkJpeg(std::string_view bytes, int width, int height, std::string& error) {
    if (bytes.size() > kMaxThumbnailBytes) {
        error = "Thumbnail larger than 2 MiB";
        return false;
    }
    int frameWidth = 0, frameHeight = 0;
    // A successful walk needs at least 4 bytes, so reading bytes[n - 2] below stays in range.
    if (!jpegFrameSize(bytes, frameWidth, frameHeight)) {
        error = "Thumbnail is not a JPEG image";
        return false;
    }
    size_t n = bytes.size();
    if (static_cast<unsigned char>(bytes[n - 2]) != 0xFF ||
        static_cast<unsigned char>(bytes[n - 1]) != 0xD9) {
        error = "Thumbnail JPEG is incomplete (no end marker)";
        return false;
    }
    // These bounds also cap the RGB buffer below at 4096 * 4096 * 3 = 50,331,648 bytes.
    if (frameWidth < 1 || frameHeight < 1 || frameWidth > kMaxThumbnailSide ||
        frameHeight > kMaxThumbnailSide) {
        error = "Thumbnail size out of range";
        return false;
    }
    // Example: a 640x480 frame announced as 640x360 gives "Thumbnail is 640x480, not the announced
    // 640x360".
    if (frameWidth != width || frameHeight != height) {
        error = "Thumbnail is " + std::to_string(frameWidth) + "x" + std::to_string(frameHeight) +
                ", not the announced " + std::to_string(width) + "x" + std::to_string(height);
        return false;
    }
    tjhandle handle = tjInitDecompress();
    if (!handle) {
        error = "JPEG decoder unavailable";
        return false;
    }
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // TurboJPEG's own header parse must agree with the marker walk before the full decode is
    // attempted.
    bool ok = tjDecompressHeader3(handle, data, static_cast<unsigned long>(n), &w, &h, &subsampling,
                                  &colorspace) == 0 &&
              w == frameWidth && h == frameHeight;
    if (ok) {
        // Three bytes per pixel for TJPF_RGB; the pitch of 0 below means rows are packed at w * 3
        // bytes.
        std::vector<unsigned char> pixels(size_t(w) * size_t(h) * 3);
        // Warnings (such as extraneous bytes) count as failures too: the
        // stored thumbnail must be a clean image.
        ok = tjDecompress2(handle, data, static_cast<unsigned long>(n), pixels.data(), w, 0, h, TJPF_RGB,
                           TJFLAG_STOPONWARNING) == 0;
    }
    // The handle is released on both the success and the failure path before the result is
    // reported.
    tjDestroy(handle);
    if (!ok) {
        error = "Thumbnail JPEG does not decode";
        return false;
    }
    return true;
}
