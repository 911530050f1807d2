/*
 * Reads a WAV header by hand to learn how many frames its data chunk declares, whatever the file
 * actually holds. It accepts little-endian RIFF and big-endian RIFX files and walks up to 64
 * chunks. It takes the block alignment from the fmt chunk and divides the data chunk's size by it.
 * Any file it cannot follow gives nothing.
 */
#include "wav_header.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>

namespace render_app {

namespace {

// Builds a 32-bit field from four bytes in the file's byte order; the bytes 10 00 00 00 give 16
// little-endian and 0x10000000 big-endian.
uint32_t read_u32(const unsigned char* p, bool big_endian) {
  return big_endian ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                    : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
}

}  // namespace

std::optional<int64_t> wav_header_frames(const std::string& path) {
  struct stat info{};
  // Only a regular file is opened, so a pipe or FIFO is not consumed here before the real reader
  // gets it.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;  // never read a stream twice
  std::ifstream in(path, std::ios::binary);
  unsigned char riff[12];
  if (!in.read(reinterpret_cast<char*>(riff), sizeof riff)) return std::nullopt;
  const bool big_endian = std::memcmp(riff, "RIFX", 4) == 0;
  if ((!big_endian && std::memcmp(riff, "RIFF", 4) != 0) || std::memcmp(riff + 8, "WAVE", 4) != 0) return std::nullopt;
  uint32_t block_align = 0;
  // The cap of 64 chunks bounds the walk on a file whose chunks never reach a data chunk.
  for (int chunks = 0; chunks < 64; ++chunks) {
    unsigned char header[8];
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    const uint32_t size = read_u32(header + 4, big_endian);
    // The block alignment sits at bytes 12 and 13 of the fmt body, so a body shorter than 14 bytes
    // is skipped like any other chunk.
    if (std::memcmp(header, "fmt ", 4) == 0 && size >= 14) {
      unsigned char fmt[14];
      if (!in.read(reinterpret_cast<char*>(fmt), sizeof fmt)) return std::nullopt;
      block_align = big_endian ? (uint32_t(fmt[12]) << 8 | fmt[13]) : (uint32_t(fmt[13]) << 8 | fmt[12]);
      // Skips the rest of the fmt body plus the pad byte that RIFF adds after an odd-sized chunk.
      in.seekg(static_cast<std::streamoff>(size - 14 + (size & 1)), std::ios::cur);
    } else if (std::memcmp(header, "data", 4) == 0) {
      // A data chunk met before any fmt chunk leaves block_align at 0 and gives nothing; otherwise
      // a size of 4800 bytes with an alignment of 4 gives 1200 frames.
      if (block_align == 0 || size == 0 || size == 0xFFFFFFFFu) return std::nullopt;
      return static_cast<int64_t>(size / block_align);
    } else {
      // Odd sizes are padded to even, so a 5-byte chunk advances 6 bytes.
      in.seekg(static_cast<std::streamoff>(size) + (size & 1), std::ios::cur);
    }
  }
  return std::nullopt;
}

}  // namespace render_app
