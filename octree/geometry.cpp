/*
 * Writes a Vec3 to a stream as braced, comma-separated coordinates.
 */
#include "octree/geometry.h"

std::ostream& operator<<(std::ostream& out, const Vec3& v) {
    return out << '{' << v.x << ',' << v.y << ',' << v.z << '}';
}
