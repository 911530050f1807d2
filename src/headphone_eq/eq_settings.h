// Equaliser settings as the user wrote them: a preamp and parametric filters in Hz, dB and Q.
// Rate-independent; eq_chain.h turns them into coefficients for one sample rate.
#pragma once

#include <vector>

namespace headphone_eq {

/// More filters than this is not a headphone correction but a mistake (and unbounded work per sample).
constexpr int c_max_eq_filters = 64;
/// Filter gains beyond this many dB either way are refused as absurd.
constexpr double c_max_filter_gain_db = 30.0;
/// Preamp range in dB: corrections lower the level, rarely raise it.
constexpr double c_min_preamp_db = -60.0;
constexpr double c_max_preamp_db = 30.0;
/// Q above this rings for seconds; no measured correction needs it.
constexpr double c_max_q = 100.0;

enum class eq_filter_type_t { peaking, low_shelf, high_shelf };

struct eq_filter_t {
  eq_filter_type_t type = eq_filter_type_t::peaking;
  double frequency_hz = 1000.0;
  double gain_db = 0.0;
  double q = 0.7071;
  int line = 0;  // where the filter came from in its file, for messages; 0: not from a file
};

struct eq_settings_t {
  double preamp_db = 0.0;
  std::vector<eq_filter_t> filters;  // applied in this order
};

}  // namespace headphone_eq
