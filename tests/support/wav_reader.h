// Reading back the stereo float WAV files tools write for the integration tests (pw-record's
// recordings, tavlin-render's output).
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct stereo_wav_t {
  std::vector<float> left, right;
};

/// The two channels of a 32-bit float stereo WAV file; empty when the file is not one. A data
/// chunk whose size was never filled in (a recording stopped by a signal) is read to the end.
stereo_wav_t read_stereo_float_wav(const std::string& path);

}  // namespace test_support
