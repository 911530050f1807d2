/*
 * Builds 3×3 rotation matrices that carry head coordinates into room coordinates, from
 * yaw/pitch/roll angles or from a quaternion. It uses them to see room directions from the head
 * and to measure how far apart two orientations are. from_ypr_deg composes three single-axis
 * rotations with the local multiply, to_head applies the transpose, and angle_to_deg reads the
 * angle from the trace of the relative rotation. The free functions convert between unit vectors
 * and azimuth/elevation in degrees, with azimuth measured from +x toward +y.
 */
#include "mixer/orientation.h"

#include <algorithm>
#include <cmath>

namespace mixer {

namespace {
// Degrees to radians; dividing by it converts radians back to degrees.
constexpr float c_deg = 3.14159265358979f / 180.0f;

// Row-by-column product r = a·b, so applied to a vector b acts first.
orientation_t multiply(const orientation_t& a, const orientation_t& b) {
  orientation_t r;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j];
    }
  }
  return r;
}
}  // namespace

orientation_t orientation_t::from_ypr_deg(float yaw_deg, float pitch_deg, float roll_deg) {
  const float cy = std::cos(yaw_deg * c_deg), sy = std::sin(yaw_deg * c_deg);
  // Nose up is a negative rotation about +y (left) in this right-handed frame.
  const float cp = std::cos(-pitch_deg * c_deg), sp = std::sin(-pitch_deg * c_deg);
  const float cr = std::cos(roll_deg * c_deg), sr = std::sin(roll_deg * c_deg);
  orientation_t yaw, pitch, roll;
  yaw.m[0][0] = cy, yaw.m[0][1] = -sy, yaw.m[1][0] = sy, yaw.m[1][1] = cy;
  pitch.m[0][0] = cp, pitch.m[0][2] = sp, pitch.m[2][0] = -sp, pitch.m[2][2] = cp;
  // Right ear down: the left ear (+y) moves up (+z), a positive rotation about +x.
  roll.m[1][1] = cr, roll.m[1][2] = -sr, roll.m[2][1] = sr, roll.m[2][2] = cr;
  // Applied to a head vector, Y·P·R rolls it first and yaws it last, which is yaw, then pitch,
  // then roll about the head's own turning axes.
  return multiply(multiply(yaw, pitch), roll);
}

orientation_t orientation_t::from_quaternion(float w, float x, float y, float z) {
  const float norm = std::sqrt(w * w + x * x + y * y + z * z);
  orientation_t o;
  // A zero, NaN or infinite norm fails this test and leaves the identity, e.g. (0, 0, 0, 0).
  if (!(norm > 1e-6f) || !std::isfinite(norm)) return o;
  // Normalising lets non-unit input through: (2, 0, 0, 0) becomes (1, 0, 0, 0), the identity.
  w /= norm, x /= norm, y /= norm, z /= norm;
  o.m[0][0] = 1 - 2 * (y * y + z * z);
  o.m[0][1] = 2 * (x * y - w * z);
  o.m[0][2] = 2 * (x * z + w * y);
  o.m[1][0] = 2 * (x * y + w * z);
  o.m[1][1] = 1 - 2 * (x * x + z * z);
  o.m[1][2] = 2 * (y * z - w * x);
  o.m[2][0] = 2 * (x * z - w * y);
  o.m[2][1] = 2 * (y * z + w * x);
  o.m[2][2] = 1 - 2 * (x * x + y * y);
  return o;
}

void orientation_t::to_head(const float room[3], float head[3]) const {
  // The inverse of a rotation is its transpose.
  for (int i = 0; i < 3; ++i) head[i] = m[0][i] * room[0] + m[1][i] * room[1] + m[2][i] * room[2];
}

float orientation_t::angle_to_deg(const orientation_t& other) const {
  float trace = 0;
  for (int i = 0; i < 3; ++i) {
    // Σ m[k][i]·other[k][i] is the trace of mᵀ·other, the rotation between the two, which equals 1
    // + 2·cos θ; equal orientations give 3 → 0°, a 90° yaw apart gives 1 → 90°.
    for (int k = 0; k < 3; ++k) trace += m[k][i] * other.m[k][i];
  }
  // Rounding can push the trace just past 3, and the clamp keeps acos from returning NaN.
  return std::acos(std::clamp((trace - 1) / 2, -1.0f, 1.0f)) / c_deg;
}

bool orientation_t::is_identity() const { return angle_to_deg(orientation_t{}) < 1e-3f; }

void direction_to_angles(const float v[3], float& azimuth_deg, float& elevation_deg) {
  // atan2 gives (−180°, 180°]; +90° is +y, to the left.
  azimuth_deg = std::atan2(v[1], v[0]) / c_deg;
  // Assumes a unit vector; the clamp only absorbs rounding just outside ±1.
  elevation_deg = std::asin(std::clamp(v[2], -1.0f, 1.0f)) / c_deg;
}

void angles_to_direction(float azimuth_deg, float elevation_deg, float v[3]) {
  const float az = azimuth_deg * c_deg, el = elevation_deg * c_deg;
  // The inverse of direction_to_angles: azimuth 90°, elevation 0° gives (0, 1, 0).
  v[0] = std::cos(el) * std::cos(az);
  v[1] = std::cos(el) * std::sin(az);
  v[2] = std::sin(el);
}

}  // namespace mixer
