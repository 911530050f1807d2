/*
 * Walks the RIFF chunks of a WAV file, reads channel count and sample width from the fmt chunk,
 * and splits the data chunk's interleaved frames into left and right vectors.
 */
#include "support/wav_reader.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace test_support {

stereo_wav_t read_stereo_float_wav(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  stereo_wav_t out;
  // Skips the 12-byte RIFF header, whose fields are the RIFF id, the file size and WAVE.
  size_t pos = 12;
  uint16_t channels = 0, bits = 0;
  while (pos + 8 <= bytes.size()) {
    uint32_t size = 0;
    std::memcpy(&size, &bytes[pos + 4], 4);
    const std::string id(&bytes[pos], 4);
    if (id == "fmt " && pos + 24 <= bytes.size()) {
      // The channel count is at byte 2 of the fmt body and the bits per sample at byte 14, after
      // the 8-byte chunk header.
      std::memcpy(&channels, &bytes[pos + 10], 2);
      std::memcpy(&bits, &bytes[pos + 22], 2);
    } else if (id == "data") {
      if (channels != 2 || bits != 32) return out;
      // A size of 0 or one past the end means reading to the end of the file; example: size 0 at
      // pos 36 in a 1036-byte file gives end 1036, so 125 frames.
      const size_t end = (size == 0 || pos + 8 + size > bytes.size()) ? bytes.size() : pos + 8 + size;
      // Each stereo float frame is 8 bytes; a partial trailing frame is dropped.
      const size_t frames = (end - pos - 8) / 8;
      out.left.resize(frames);
      out.right.resize(frames);
      for (size_t f = 0; f < frames; ++f) {
        std::memcpy(&out.left[f], &bytes[pos + 8 + 8 * f], 4);
        std::memcpy(&out.right[f], &bytes[pos + 12 + 8 * f], 4);
      }
      return out;
    }
    // RIFF chunks are padded to an even length, so an odd size skips one more byte.
    pos += 8 + size + (size & 1);
  }
  return out;
}

}  // namespace test_support
