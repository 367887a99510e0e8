// An in-memory point file and a Loader over it, for tests of the passes that
// read inputs (scanning, batch loading) without files on disk.
#pragma once

#include <cstdint>
#include <vector>

#include "input/loader.h"

// One point as the loader hands it out; the coordinates have no default value.
struct FakePoint {
    double x, y, z;
    int32_t r = 0, g = 0, b = 0;
    int intensity = 0;
    int classification = 0;
};

// The has-flags are copied into the loader at construction; min and max are only returned by
// getBounds.
struct FakeFile {
    std::vector<FakePoint> points;
    bool hasColor = false;
    bool hasIntensity = false;
    bool hasClassification = false;
    bool hasBounds = false;
    double min[3] = {0, 0, 0};
    double max[3] = {0, 0, 0};
};

class FakeLoader : public Loader {
public:
    // Keeps a reference, so the FakeFile must outlive the loader; in the loading tests the files
    // live in FakeInputs.
    explicit FakeLoader(const FakeFile& file) : file_(file) {
        numPoints = static_cast<int64_t>(file.points.size());
        hasColor = file.hasColor;
        hasIntensity = file.hasIntensity;
        hasClassification = file.hasClassification;
        hasBounds = file.hasBounds;
    }
    // Walks the points in order; once all have been read it returns false on every call.
    bool readPoint() override {
        if (next_ >= file_.points.size()) return false;
        current_ = &file_.points[next_++];
        return true;
    }
    // The getters read the point selected by the last successful readPoint.
    void getPosition(double xyz[3]) override {
        xyz[0] = current_->x;
        xyz[1] = current_->y;
        xyz[2] = current_->z;
    }
    void getColor(int32_t rgb[3]) override {
        rgb[0] = current_->r;
        rgb[1] = current_->g;
        rgb[2] = current_->b;
    }
    int getIntensity() override { return current_->intensity; }
    int getClassification() override { return current_->classification; }
    void getBounds(double min[3], double max[3]) override {
        for (int a = 0; a < 3; ++a) {
            min[a] = file_.min[a];
            max[a] = file_.max[a];
        }
    }

private:
    const FakeFile& file_;
    const FakePoint* current_ = nullptr;
    size_t next_ = 0;
};
