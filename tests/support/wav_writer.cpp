/*
 * Writes a 44-byte WAV header (RIFF, a 16-byte fmt chunk, and the data chunk header), then every
 * frame. Each sample is asked of the callback by frame and channel and stored as 32-bit float or
 * 16-bit PCM.
 */
#include "support/wav_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <vector>

namespace test_support {

bool write_wav(const std::string& path, int channels, uint32_t rate_hz, uint32_t frames,
               const std::function<float(uint32_t, int)>& sample, wav_encoding_t encoding) {
  const bool is_float = encoding == wav_encoding_t::float32;
  const uint16_t bytes_per_sample = is_float ? 4 : 2;
  const uint16_t block_bytes = static_cast<uint16_t>(channels * bytes_per_sample);
  // Example: 2 float channels give 8-byte blocks, so 1000 frames make 8000 data bytes.
  const uint32_t data_bytes = frames * block_bytes;
  std::ofstream out(path, std::ios::binary);
  const auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  const auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  out.write("RIFF", 4);
  // The RIFF size covers everything after this field: 4 bytes of WAVE, 24 of fmt chunk and 8 of
  // data header, plus the data.
  u32(36 + data_bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(is_float ? 3 : 1);  // IEEE float or PCM
  u16(static_cast<uint16_t>(channels));
  u32(rate_hz);
  // Byte rate: bytes per second, rate times block size.
  u32(rate_hz * block_bytes);
  u16(block_bytes);
  u16(static_cast<uint16_t>(bytes_per_sample * 8));
  out.write("data", 4);
  u32(data_bytes);
  std::vector<char> frame(block_bytes);
  for (uint32_t f = 0; f < frames; ++f) {
    for (int c = 0; c < channels; ++c) {
      const float value = sample(f, c);
      char* at = &frame[static_cast<size_t>(c) * bytes_per_sample];
      if (is_float) {
        std::copy_n(reinterpret_cast<const char*>(&value), 4, at);
      } else {
        // Clamped, then scaled and rounded; example: 0.5 gives lround(16383.5) = 16384, and -1.0
        // gives -32767.
        const auto pcm = static_cast<int16_t>(std::lround(std::clamp(value, -1.0f, 1.0f) * 32767.0f));
        std::copy_n(reinterpret_cast<const char*>(&pcm), 2, at);
      }
    }
    // One reused buffer per frame, written in a single call.
    out.write(frame.data(), block_bytes);
  }
  // The stream's state after flush reports whether opening and every write succeeded.
  return static_cast<bool>(out.flush());
}

}  // namespace test_support
