// The dataset's default thumbnail: a top-down view of the whole cloud,
// rendered while the tile blocks are built and encoded as JPEG at the end.
//
// Every finished block is offered through addTileBlock; the thumbnail decodes
// the tiles whose grid cells first project to less than a pixel (or the
// leaves, where even they are coarser) and splats their points into an RGB
// image with a height buffer, so that the highest point of a pixel wins.
//
// Projection (content box min/max, dx = maxX - minX, dy = maxY - minY):
//   scale   = 0.95 * (height / dy when width / height > dx / dy, else width / dx)
//   u       = x * scale + offsetX,  offsetX = (width - 1) / 2 - (minX + maxX) * scale / 2
//   v       = offsetY - scale * y,  offsetY = (height - 1) / 2 + scale * (minY + maxY) / 2
//   h       = z + offsetZ,          offsetZ = -(minZ + maxZ) / 2
// A content box without extent along x or y counts as 1 unit wide there, so
// a cloud on one vertical line or at one position still gets a finite scale
// (its points land at the image centre).
//
// Thread safety: addTileBlock may run on many threads at once; rendering
// happens inside one named critical section of its own. encodeJpeg runs
// after all blocks are in.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "codec/tile.h"
#include "octree/octree.h"
#include "octree/tile_block.h"

class Thumbnail {
public:
    // Allocates the image (gray 128, 128, 128) and the height buffer
    // (-2^rootLevel) and computes the projection from the octree's content box.
    Thumbnail(int32_t width, int32_t height, const Octree& octree);

    // Renders the block, unless its cells are finer than half a pixel and a
    // coarser block covering it is still to come (its level is below the root).
    void addTileBlock(const TileBlock& block);

    // The image as JPEG: quality 95, full-resolution chroma (4:4:4). Fatal
    // "Error encoding thumbnail to JPEG" when the encoder fails.
    std::string encodeJpeg() const;

    // Projected size in pixels of one grid cell of a tile at this level.
    double cellPixels(int32_t level) const;

    // Splats the points of a buffer (positions relative to its origin).
    void drawPoints(const PointBuffer& points);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    double scale() const { return scale_; }
    double offsetX() const { return offsetX_; }
    double offsetY() const { return offsetY_; }
    double offsetZ() const { return offsetZ_; }
    // Row by row from the top, RGB per pixel.
    const std::vector<uint8_t>& pixels() const { return pixels_; }
    const std::vector<float>& heights() const { return heights_; }

private:
    void renderTile(const TileBlock& block, const TileKey& key);

    int32_t width_;
    int32_t height_;
    const Octree& octree_;
    std::vector<uint8_t> pixels_;
    std::vector<float> heights_;
    double scale_ = 1.0;
    double offsetX_ = 0.0;
    double offsetY_ = 0.0;
    double offsetZ_ = 0.0;
    PointBuffer scratch_;  // decoded points of one tile, reused under the lock
};
