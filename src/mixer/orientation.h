// Head orientation as a rotation from head to room coordinates (x front, y left, z up).
#pragma once

namespace mixer {

struct orientation_t {
  float m[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

  /// Yaw turns the head to the left (counter-clockwise seen from above), pitch lifts the nose,
  /// roll tilts the right ear down; all in degrees, applied yaw, then pitch, then roll.
  static orientation_t from_ypr_deg(float yaw_deg, float pitch_deg, float roll_deg);
  /// A unit quaternion (w, x, y, z) in the same frame; normalised here. Identity when degenerate.
  static orientation_t from_quaternion(float w, float x, float y, float z);

  /// Direction of a room-fixed unit vector as seen from the head.
  void to_head(const float room[3], float head[3]) const;
  /// Angle in degrees between two orientations.
  float angle_to_deg(const orientation_t& other) const;
  bool is_identity() const;
};

/// Azimuth/elevation (degrees) of a unit vector, and back.
void direction_to_angles(const float v[3], float& azimuth_deg, float& elevation_deg);
void angles_to_direction(float azimuth_deg, float elevation_deg, float v[3]);

}  // namespace mixer
