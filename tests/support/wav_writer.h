// Writing test signals as WAV files for the tools the integration tests drive (pw-play,
// tavlin-render): one writer for float and 16-bit files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

enum class wav_encoding_t { float32, pcm16 };

/// A WAV file of `channels` channels at `rate_hz`; sample(frame, channel) gives each value
/// (pcm16: clipped to full scale). False when the file could not be written.
bool write_wav(const std::string& path, int channels, uint32_t rate_hz, uint32_t frames,
               const std::function<float(uint32_t frame, int channel)>& sample,
               wav_encoding_t encoding = wav_encoding_t::float32);

}  // namespace test_support
