/*
 * Adapts the laszip reader to the Loader interface. The constructor opens the file, reads the
 * header and sets the attribute flags from the point format. Each readPoint() makes the library
 * refill its single point structure. The getters then read that structure together with the
 * header, so they are only meaningful after a successful readPoint().
 */
#include "input/laz_loader.h"

#include <atomic>

#include "input/laszip/laszip_api.h"
#include "support/logger.h"

namespace {

// The library version is logged by the first loader of the process only.
bool versionLogged = false;

// Each constructor reads this once, so a change affects only loaders created after it.
std::atomic<int> decodeThreads{1};

}  // namespace

// A negative request falls back to 1, which means decoding runs on the loader's own thread; 0 is
// passed on unchanged.
void LAZLoader::setDecodeThreads(int threads) { decodeThreads.store(threads < 0 ? 1 : threads); }

LAZLoader::LAZLoader(const std::string& path) : path_(path) {
    numPoints = 0;
    hasColor = false;
    hasIntensity = false;
    hasClassification = false;
    hasBounds = false;

    if (!versionLogged) {
        uint8_t major = 0, minor = 0;
        uint16_t revision = 0;
        uint32_t build = 0;
        laszip::getVersion(&major, &minor, &revision, &build);
        VT_LOG(0x12) << "Using LASzip v." << int(major) << "." << int(minor) << "." << revision << "."
                     << build;
        versionLogged = true;
    }

    laszip::create(&reader_);
    laszip::OpenOptions options;
    options.threads = decodeThreads.load();
    // The loader reports position, intensity, classification and color only.
    options.positionAttributesOnly = true;
    bool compressed = false;
    if (laszip::openReader(reader_, path_.c_str(), &compressed, options) != 0) {
        const char* text = "";
        laszip::getError(reader_, &text);
        logger.fatal(path_ + ": error opening file: " + text);
    }
    if (laszip::getHeaderPointer(reader_, &header_) != 0) {
        logger.fatal(path_ + ": error reading file header");
    }
    numPoints = int64_t(header_->numberOfPointRecords);
    // A legacy record count of zero falls back to the extended 64-bit count.
    if (numPoints == 0) numPoints = int64_t(header_->extendedNumberOfPointRecords);
    uint32_t format = header_->pointDataFormat;
    if (format > 10) logger.fatal(path_ + ": unknown point format");
    hasIntensity = true;
    // Only these formats carry RGB values, so for every other format the color getter is not
    // meaningful.
    hasColor = format == 2 || format == 3 || format == 5 || format == 7 || format == 8 || format == 10;
    hasClassification = true;
    hasBounds = true;
    // Formats 6 to 10 keep the class in the extended field; getClassification() chooses the field
    // by this flag.
    extendedFormat_ = format >= 6;
    laszip::getPointPointer(reader_, &point_);
    pointsRead_ = 0;
}

LAZLoader::~LAZLoader() {
    laszip::closeReader(reader_);
    laszip::destroy(reader_);
}

bool LAZLoader::readPoint() {
    // Stops at the declared count without asking the library, so trailing data is never read.
    if (pointsRead_ >= numPoints) return false;
    if (laszip::readPoint(reader_) != 0) {
        const char* text = "";
        laszip::getError(reader_, &text);
        VT_LOG(0x32) << path_ << ": point " << pointsRead_ << ": " << text;
        logger.fatal(path_ + ": failed reading point " + std::to_string(pointsRead_));
    }
    ++pointsRead_;
    return true;
}

void LAZLoader::getPosition(double xyz[3]) {
    // Stored integers are scaled and offset: X=12345 with scale 0.01 and offset 1000 gives
    // 1123.45.
    xyz[0] = point_->X * header_->xScaleFactor + header_->xOffset;
    xyz[1] = point_->Y * header_->yScaleFactor + header_->yOffset;
    xyz[2] = point_->Z * header_->zScaleFactor + header_->zOffset;
}

void LAZLoader::getColor(int32_t rgb[3]) {
    rgb[0] = point_->rgb[0];
    rgb[1] = point_->rgb[1];
    rgb[2] = point_->rgb[2];
}

int LAZLoader::getIntensity() { return point_->intensity; }

int LAZLoader::getClassification() {
    return extendedFormat_ ? point_->extendedClassification : point_->classification;
}

void LAZLoader::getBounds(double min[3], double max[3]) {
    min[0] = header_->minX;
    min[1] = header_->minY;
    min[2] = header_->minZ;
    max[0] = header_->maxX;
    max[1] = header_->maxY;
    max[2] = header_->maxZ;
}
