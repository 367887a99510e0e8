// Points and boxes in world units (the input files' own coordinate system).
#pragma once

#include <ostream>

struct Vec3 {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

inline Vec3 operator+(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline bool operator==(const Vec3& a, const Vec3& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

// Text form for logs and progress lines: "{x,y,z}" with the stream's default
// number formatting, so (0, -12.5, 3) prints as {0,-12.5,3}.
std::ostream& operator<<(std::ostream& out, const Vec3& v);

// The half-open box [min, max) on every axis.
struct Box {
    Vec3 min;
    Vec3 max;
};

// True when min <= p < max on every axis.
inline bool boxContains(const Box& box, const Vec3& p) {
    return box.min.x <= p.x && p.x < box.max.x && box.min.y <= p.y && p.y < box.max.y && box.min.z <= p.z &&
           p.z < box.max.z;
}
