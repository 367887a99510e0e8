/*
 * Renders a top-down preview while blocks are built. addTileBlock picks the blocks worth drawing,
 * and renderTile descends each block's tiles, decoding them into a shared scratch buffer.
 * drawPoints then projects those points into the RGB image, keeping the highest point per pixel,
 * and encodeJpeg compresses the finished image.
 */
#include "upload/thumbnail.h"

#include <cmath>

#include <turbojpeg.h>

#include "codec/tile_stream.h"
#include "support/logger.h"

Thumbnail::Thumbnail(int32_t width, int32_t height, const Octree& octree)
    : width_(width),
      height_(height),
      octree_(octree),
      pixels_(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 128),
      heights_(static_cast<size_t>(width) * static_cast<size_t>(height),
               -static_cast<float>(std::ldexp(1.0, octree.rootLevel))) {
    const Vec3& lo = octree.contentMin;
    const Vec3& hi = octree.contentMax;
    // Without extent along an axis the scale would be infinite or undefined.
    double dx = hi.x - lo.x;
    double dy = hi.y - lo.y;
    if (!(dx > 0)) dx = 1.0;
    if (!(dy > 0)) dy = 1.0;
    const double w = width;
    const double h = height;
    // Example: a 1200 x 750 image (ratio 1.6) and a 1000 x 500 content box (ratio 2) take width /
    // dx = 1.2. Times 0.95 that is 1.14, so the cloud spans 1140 x 570 pixels.
    scale_ = 0.95 * (w / h > dx / dy ? h / dy : w / dx);
    // These offsets centre the content box: its midpoint lands on pixel ((w - 1) / 2, (h - 1) /
    // 2), and v grows downwards as y grows upwards.
    offsetX_ = (w - 1) * 0.5 - (lo.x + hi.x) * scale_ * 0.5;
    offsetY_ = (h - 1) * 0.5 + scale_ * (lo.y + hi.y) * 0.5;
    offsetZ_ = -(lo.z + hi.z) * 0.5;
}

double Thumbnail::cellPixels(int32_t level) const {
    // A cell is 2^level / 2^tileSize world units, times scale. Level 8 with tileSize 6 is 4 units,
    // which is 0.4 pixels at scale 0.1.
    return std::ldexp(1.0, level) * scale_ / std::ldexp(1.0, octree_.tileSize);
}

void Thumbnail::addTileBlock(const TileBlock& block) {
    // Root-level blocks are always drawn, even when tiny, since no coarser block will cover them.
    if (cellPixels(block.key.level) < 0.5 && block.key.level < octree_.rootLevel) return;
#pragma omp critical(thumbnail)
    renderTile(block, block.key);
}

void Thumbnail::renderTile(const TileBlock& block, const TileKey& key) {
    auto found = block.tiles.find(key);
    if (found == block.tiles.end()) return;  // the root of a finer block, drawn by that block
    const Tile& tile = found->second;
    // Children are drawn instead of this tile only while its cells still cover a pixel. A leaf is
    // decoded however coarse it is.
    if (cellPixels(key.level) >= 1.0 && tile.childMask != 0) {
        for (int i = 0; i < 8; ++i) renderTile(block, childKey(key, i));
        return;
    }
    const double side = levelSide(key.level);
    const Box box = keyBox(key, octree_.rootMin);
    scratch_.origin = {box.min.x, box.min.y, box.min.z};
    const float s = static_cast<float>(side);
    decodeTile(tile, {0.0f, 0.0f, 0.0f}, {s, s, s}, scratch_);
    drawPoints(scratch_);
}

void Thumbnail::drawPoints(const PointBuffer& points) {
    const size_t n = points.size();
    const float* pos = points.positions.data();
    const uint8_t* colors = points.colors.empty() ? nullptr : points.colors.data();
    const uint8_t* intensities = points.intensities.empty() ? nullptr : points.intensities.data();
    const double ox = points.origin[0];
    const double oy = points.origin[1];
    const double oz = points.origin[2];
    const float maxU = static_cast<float>(width_) - 0.5f;
    const float maxV = static_cast<float>(height_) - 0.5f;
    for (size_t i = 0; i < n; ++i) {
        const float u = static_cast<float>((pos[3 * i] + ox) * scale_ + offsetX_);
        // Keeping u in (-0.5, width - 0.5) makes trunc(u + 0.5) a column from 0 to width - 1. With
        // width 1200, u = -0.4 gives 0 and u = 1199.4 gives 1199.
        if (!(u > -0.5f && u < maxU)) continue;
        const float v = static_cast<float>(offsetY_ - scale_ * (pos[3 * i + 1] + oy));
        if (!(v > -0.5f && v < maxV)) continue;
        const size_t pixel = static_cast<size_t>(std::trunc(u + 0.5)) +
                             static_cast<size_t>(width_) * static_cast<size_t>(std::trunc(v + 0.5));
        const float h = static_cast<float>(pos[3 * i + 2] + oz + offsetZ_);
        // Only a strictly higher point wins, so among equal heights the first one drawn keeps the
        // pixel.
        if (!(h > heights_[pixel])) continue;
        heights_[pixel] = h;
        uint8_t* rgb = &pixels_[3 * pixel];
        if (colors) {
            rgb[0] = colors[3 * i];
            rgb[1] = colors[3 * i + 1];
            rgb[2] = colors[3 * i + 2];
        } else if (intensities) {
            rgb[0] = rgb[1] = rgb[2] = intensities[i];
        } else {
            rgb[0] = rgb[1] = rgb[2] = 255;
        }
    }
}

std::string Thumbnail::encodeJpeg() const {
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) logger.fatal("Error encoding thumbnail to JPEG");
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int status = tjCompress2(handle, pixels_.data(), width_, 3 * width_, height_, TJPF_RGB, &jpeg, &size,
                                   TJSAMP_444, 95, TJFLAG_ACCURATEDCT);
    if (status != 0 || size == 0) {
        // The buffer and the handle are released before the fatal call, which never returns.
        if (jpeg != nullptr) tjFree(jpeg);
        tjDestroy(handle);
        logger.fatal("Error encoding thumbnail to JPEG");
    }
    std::string bytes(reinterpret_cast<const char*>(jpeg), size);
    tjFree(jpeg);
    tjDestroy(handle);
    return bytes;
}
