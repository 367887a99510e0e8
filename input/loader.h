// A forward-only reader of one point file. Constructed on a path (which reads
// the header), then readPoint() makes the next point current and the getters
// return its values. Every input error is a fatal error whose message starts
// with the path. A loader is used by one thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class Loader {
public:
    virtual ~Loader() = default;

    // Reads the next point and makes it current; false, without reading, once
    // numPoints points have been delivered.
    virtual bool readPoint() = 0;

    // Position in the file's own units (LAS: scale and offset applied).
    virtual void getPosition(double xyz[3]) = 0;
    // Color on the file's own scale (LAS 0..65535; PLY as stored).
    virtual void getColor(int32_t rgb[3]) = 0;
    virtual int getIntensity() = 0;
    virtual int getClassification() = 0;
    // The box declared by the header; both corners zero without one.
    virtual void getBounds(double min[3], double max[3]) = 0;

    int64_t numPoints = 0;
    bool hasColor = false;
    bool hasIntensity = false;
    bool hasClassification = false;
    bool hasBounds = false;
};

// Opens the loader that fits the file name's extension (".ply": PLY, anything
// else: LAS/LAZ). The caller owns the result.
std::unique_ptr<Loader> createLoader(const std::string& path);
