// What a WAV file's header promises, read directly: libsndfile quietly shortens a file whose
// data chunk runs past the end to the frames that are there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace render_app {

/// The frames the data chunk of a RIFF/RIFX WAVE file claims (its size over the block
/// alignment); nothing for other files, streams, or a size left open (0 or 0xFFFFFFFF).
std::optional<int64_t> wav_header_frames(const std::string& path);

}  // namespace render_app
