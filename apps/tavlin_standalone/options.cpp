/*
 * Parses the command line into options_t and supplies the usage text. parse_options walks the
 * arguments in order. An option taking a value consumes the next argument through the value lambda
 * and range-checks it with parse_double or parse_int. The first error fills `error` and returns
 * nothing. A repeated option overrides the earlier one, except --mute, whose channels accumulate.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "standalone/standalone_processor.h"

namespace standalone_app {

namespace {

// Rejects empty text, trailing characters ("48000Hz"), overflow, infinities and NaN, and values
// outside [lo, hi].
bool parse_double(const std::string& text, double lo, double hi, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // errno catches ERANGE on overflow; isfinite rejects the "inf" and "nan" that strtod accepts.
  if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Going through double accepts "256.0" and "1e3" but rejects "256.5"; the range check comes before
// the cast, so the cast stays within int.
bool parse_int(const std::string& text, int lo, int hi, int& out) {
  double v = 0;
  if (!parse_double(text, lo, hi, v) || v != std::floor(v)) return false;
  out = static_cast<int>(v);
  return true;
}

}  // namespace

const char* usage_text() {
  return "usage: tavlin-standalone [--headless] [options]\n"
         "Renders a multichannel input device (or what applications play into \"Sonovane Link\") to binaural\n"
         "stereo on a render device. Without --headless it opens the application window (GTK, needs a display)\n"
         "and runs until the window is closed or SIGINT/SIGTERM; with --headless it runs without a window until\n"
         "SIGINT or SIGTERM. Without device options it starts from the settings file.\n"
         "\n"
         "  --list-devices      print the audio devices as JSON and exit (id, name, uid, inputs, outputs,\n"
         "                      rate, buffer_sizes, role they hold in the settings file)\n"
         "  --input DEVICE      input device, by name or UID; \"Sonovane Link\" selects the Link device\n"
         "  --render DEVICE     render device (plays the binaural result), by name or UID; \"System output\"\n"
         "                      follows the system's default output as it changes\n"
         "  --copy DEVICE       copy device (receives the unrendered input), by name or UID\n"
         "  --rate HZ           engine sample rate (8000-384000)\n"
         "  --buffer FRAMES     engine buffer size (32-2048)\n"
         "  --profile N         rendering profile: 0 Speakers Music, 1 Headphones Music, 2 Headphones Movie\n"
         "  --gain DB           input gain of the renderer (-60 to 12 dB)\n"
         "  --aux N             play auxiliary input N (1 or 2) instead of the rendered main input\n"
         "  --mute LIST         mute renderer inputs, comma-separated numbers 1-12 (e.g. 4 or 5,6)\n"
         "  --eq FILE           headphone compensation: an equaliser file (Preamp / Filter N: ON PK|LSC|HSC\n"
         "                      lines); kept in the settings; --eq off switches it off\n"
         "  --settings FILE     settings file (default ${XDG_CONFIG_HOME:-$HOME/.config}/\n"
         "                      com.kelvadorine.tavlin.standalone.json); written again on exit\n"
         "  --json              status as one JSON object per second instead of a text line (--headless)\n"
         "  --help              this text\n"
         "\n"
         "The audio backend is PipeWire; TAVLIN_AUDIO_BACKEND=sim selects built-in simulated devices.\n"
         "Exit codes: 0 after SIGINT/SIGTERM, 1 on a run-time failure, 2 on a usage error.\n";
}

std::optional<options_t> parse_options(const std::vector<std::string>& args, std::string& error) {
  options_t o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Advancing i makes the loop skip the consumed value, so "--input --render" takes "--render"
    // as the device name.
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string v;
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--headless") {
      o.headless = true;
    } else if (arg == "--list-devices") {
      o.list_devices = true;
    } else if (arg == "--json") {
      o.json = true;
    } else if (arg == "--input" || arg == "--render" || arg == "--copy") {
      if (!value(v)) return std::nullopt;
      if (v.empty()) {
        error = arg + " needs a device name or UID";
        return std::nullopt;
      }
      // "System output" follows the default output device and is accepted only for the render
      // role.
      if (arg != "--render" && v == c_system_output_name) {
        error = arg + " takes a device: \"System output\" is for --render only";
        return std::nullopt;
      }
      (arg == "--input" ? o.input : arg == "--render" ? o.render : o.copy) = v;
    } else if (arg == "--rate") {
      double hz = 0;
      if (!value(v)) return std::nullopt;
      if (!parse_double(v, 8000, 384000, hz)) {
        error = "--rate takes a sample rate in Hz from 8000 to 384000, not \"" + v + "\"";
        return std::nullopt;
      }
      // Unlike --buffer, the rate may be fractional.
      o.rate_hz = hz;
    } else if (arg == "--buffer") {
      int frames = 0;
      if (!value(v)) return std::nullopt;
      if (!parse_int(v, 32, 2048, frames)) {
        error = "--buffer takes a whole number of frames from 32 to 2048, not \"" + v + "\"";
        return std::nullopt;
      }
      o.buffer_frames = frames;
    } else if (arg == "--profile") {
      int profile = 0;
      if (!value(v)) return std::nullopt;
      if (!parse_int(v, 0, 2, profile)) {
        error = "--profile takes 0, 1 or 2, not \"" + v + "\"";
        return std::nullopt;
      }
      o.profile = profile;
    } else if (arg == "--gain") {
      double db = 0;
      if (!value(v)) return std::nullopt;
      if (!parse_double(v, -60, 12, db)) {
        error = "--gain takes dB from -60 to 12, not \"" + v + "\"";
        return std::nullopt;
      }
      o.gain_db = db;
    } else if (arg == "--track" || arg == "--hrtf") {
      if (!value(v)) return std::nullopt;
      if (v != "on" && v != "off") {
        error = arg + " takes on or off, not \"" + v + "\"";
        return std::nullopt;
      }
      (arg == "--track" ? o.track : o.hrtf) = v == "on";
    } else if (arg == "--eq") {
      if (!value(v)) return std::nullopt;
      // The equaliser file is not checked here; run_headless reports it when it fails to load.
      o.eq_file = v;
    } else if (arg == "--aux") {
      int aux = 0;
      if (!value(v)) return std::nullopt;
      if (!parse_int(v, 1, 2, aux)) {
        error = "--aux takes 1 or 2, not \"" + v + "\"";
        return std::nullopt;
      }
      o.aux = aux;
    } else if (arg == "--mute") {
      if (!value(v)) return std::nullopt;
      // Each comma-separated item must be a whole number 1-12, so an empty item such as the middle
      // of "4,,5" fails.
      std::stringstream list(v);
      std::string item;
      while (std::getline(list, item, ',')) {
        int channel = 0;
        if (!parse_int(item, 1, 12, channel)) {
          error = "--mute takes renderer inputs 1-12 separated by commas, not \"" + v + "\"";
          return std::nullopt;
        }
        o.muted_channels.push_back(channel);
      }
      // An empty value yields no items at all and is rejected here.
      if (o.muted_channels.empty()) {
        error = "--mute takes renderer inputs 1-12 separated by commas";
        return std::nullopt;
      }
    } else if (arg == "--settings") {
      if (!value(v)) return std::nullopt;
      if (v.empty()) {
        error = "--settings needs a file name";
        return std::nullopt;
      }
      o.settings = v;
    } else {
      // Any argument not recognised, including a bare word, ends parsing with an error.
      error = "unknown option \"" + arg + "\" (see --help)";
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace standalone_app
