// Small SOFA files (SimpleFreeFieldHRIR, written with netCDF-4 as SOFA's own tools write
// them) with known contents, for tests of how sets are read.
#pragma once

#include <string>
#include <vector>

namespace mixer_test {

struct sofa_fixture_t {
  double sample_rate = 44100;
  int taps = 64;
  /// Data.Delay: two values (one per ear, for every measurement) or two per measurement.
  std::vector<double> delays = {0, 0};
};

/// Writes a set of 26 measurements around the head (every 45° of azimuth at elevations
/// −45°, 0° and 45°, and straight up and down) at 1.2 m. Each impulse response is one click
/// a few taps in, louder at the ear that faces the source. False when netCDF cannot write.
bool write_sofa_fixture(const std::string& path, const sofa_fixture_t& fixture);

}  // namespace mixer_test
