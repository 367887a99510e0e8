// The Loader for LAS and LAZ files, compressed or not: a thin adapter over our
// LAS/LAZ decoding library (input/laszip/), which opens the file, detects and
// undoes the compression, and refills one point structure per read.
#pragma once

#include <cstdint>
#include <string>

#include "input/loader.h"

namespace laszip {
struct Reader;
struct Header;
struct Point;
}  // namespace laszip

class LAZLoader : public Loader {
public:
    // Opens the file and reads its header; any failure is fatal with a
    // message that starts with the path.
    explicit LAZLoader(const std::string& path);
    ~LAZLoader() override;
    LAZLoader(const LAZLoader&) = delete;
    LAZLoader& operator=(const LAZLoader&) = delete;

    bool readPoint() override;
    void getPosition(double xyz[3]) override;
    void getColor(int32_t rgb[3]) override;
    int getIntensity() override;
    // 0..31 for point formats 0 to 5 (the flag bits sharing the byte are
    // masked off), the full 8-bit class 0..255 for formats 6 to 10.
    int getClassification() override;
    void getBounds(double min[3], double max[3]) override;

    // Worker threads each LAZ loader opened afterwards may use to decode
    // chunks ahead (1: none, decoding runs on the loader's thread; 0: one per
    // core). Process-wide; set it before loaders are created. The points are
    // the same either way.
    static void setDecodeThreads(int threads);

private:
    std::string path_;
    laszip::Reader* reader_ = nullptr;
    const laszip::Header* header_ = nullptr;  // owned by the library
    const laszip::Point* point_ = nullptr;    // owned by the library
    int64_t pointsRead_ = 0;
    bool extendedFormat_ = false;  // point formats 6 to 10
};
