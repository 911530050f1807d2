// tavlin-render: renders a multichannel bed file to binaural stereo through the render core
// and the spatial mixer. Without arguments it renders the built-in 7.1.4 channel-walk demo.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "channel_order.h"
#include "demo.h"
#include "headphone_eq/eq_parser.h"
#include "mixer/spatial_mixer.h"
#include "render_file.h"

namespace {

// Printed unchanged for -h and --help.
const char* const c_help = R"(usage: tavlin-render IN OUT [options]
       tavlin-render [--profile N] [--block FRAMES]   (no files: the 7.1.4 channel-walk demo)

Renders a multichannel speaker bed (WAV, FLAC, AIFF, anything libsndfile reads; any sample
rate) to binaural stereo for headphones, at the input's rate.
OUT formats by extension: .wav (default), .aif/.aiff and .caf are 32-bit float and keep values
above full scale (0 dBFS); .flac is 24-bit and clips them at full scale (counted, with a warning
that names the peak and the --gain that avoids it).
A regular OUT is written to a temporary file and renamed over it when complete (keeping its
permissions; a symbolic link's target is replaced), so a failed or interrupted run never leaves
a partial file. A character device, a FIFO or "-" (standard output) is written directly.
OUT must not be IN.

options:
  --profile 0|1|2   0 "Speakers Music" (dry), 1 "Headphones Music" (small studio room,
                    default), 2 "Headphones Movie" (cinema-like room, dry dialogue)
  --gain dB         input gain, -120 to +20 (default 0)
  --normalize LUFS  scale the result to this integrated loudness (BS.1770), -70 to 0;
                    renders twice as long: render, measure, scale, write
  --layout NAME     the bed layout: stereo, 5.0, 5.1, 7.1, 7.1.2, 7.1.4, 7.1.6, 9.1.6
                    (default: from the channel order)
  --order "NAMES"   the file's channel order, e.g. "L R C LFE Ls Rs"; overrides the rest
  --block FRAMES    frames per render call, 1 to 16384 (default 512)
  --yaw DEG         fixed head yaw: positive turns the head to the left (default 0)
  --sofa FILE       the HRTF set (a SOFA file); a set that cannot be used is an error
  --eq FILE         headphone compensation after the binaural render, from a parametric EQ
                    file as headphone-measurement databases publish them for equaliser
                    software: "Preamp: -6.2 dB", "Filter 1: ON PK Fc 105 Hz Gain 4.8 dB Q 0.70"
                    (types PK, LSC or LS, HSC or HS; filters marked OFF are skipped, other
                    lines ignored with a note). A line it cannot use stops the tool, naming it
  --no-tail         stop at the input's length instead of letting the room ring out
  -h, --help        this text

channel order of IN: --order when given; else the file's channel mask (WAVE_FORMAT_EXTENSIBLE,
CAF, AIFF); else the usual WAV order for the channel count:
  2  L R              5  L R C Ls Rs          6  L R C LFE Ls Rs
  8  L R C LFE Rls Rrs Lss Rss                10  L R C LFE Rls Rrs Lss Rss Ltm Rtm
  12 L R C LFE Rls Rrs Lss Rss Ltf Rtf Ltr Rtr
  14 L R C LFE Rls Rrs Lss Rss Ltf Rtf Ltm Rtm Ltr Rtr
  16 L R C LFE Rls Rrs Lss Rss Lw Rw Ltf Rtf Ltm Rtm Ltr Rtr
names: Ls/Rs surrounds (5.x), Lss/Rss side, Rls/Rrs rear, Lw/Rw wide, Ltf/Rtf top front,
Ltm/Rtm top middle, Ltr/Rtr top rear; also accepted: Lfe, Lrs, Tfl/Tfr, Trl/Trr, Tsl/Tsr,
Vhl/Vhr, Wl/Wr. Any set of these names (from --order or the channel mask) is placed at its
speakers' standard angles, e.g. L R C LFE Ltf Rtf. Other channel counts without names are
placed evenly on a horizontal ring, the first channel in front.

The HRTF set is --sofa FILE, else config.json's "sofa_file", else
/usr/share/libmysofa/default.sofa.
)";

// The whole text must parse, and the bounds are inclusive. "3dB" is refused because end stops at
// 'd'; empty text, NaN and infinity are refused too.
bool parse_number(const char* text, double lo, double hi, double* out) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != 0 || !std::isfinite(v) || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Usage errors exit with 2; failures while running use 1.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "tavlin-render: %s\n(see tavlin-render --help)\n", message.c_str());
  return 2;
}

// "--gain takes decibels from -120 to 20, not "30"": the refused value is always repeated.
int range_error(const char* option, const char* value, const char* accepted) {
  // A null value means the option was the last argument.
  if (!value) return usage_error(std::string(option) + " needs a value: " + accepted);
  return usage_error(std::string(option) + " takes " + accepted + ", not \"" + value + "\"");
}

// Beside the executable in the build tree; an installed program (bin/ next to share/tavlin) may
// not write there, so the demo goes to the current folder instead.
std::string demo_folder() {
  std::error_code ec;
  // This reads the executable path from Linux /proc; when it fails, the demo goes to
  // ./tavlin-demo.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return (std::filesystem::current_path() / "tavlin-demo").string();
  // The program counts as installed when ../share/tavlin exists beside the executable's folder;
  // otherwise the demo goes to <exe folder>/demo.
  const bool installed = std::filesystem::is_directory(exe.parent_path() / ".." / "share" / "tavlin", ec);
  return installed ? (std::filesystem::current_path() / "tavlin-demo").string() : exe.parent_path().string() + "/demo";
}

// Read as soon as it is named, so that a file with a mistake stops the tool before any work.
bool load_headphone_eq(const char* path, render_app::render_settings_t* settings) {
  auto parsed = headphone_eq::read_eq_file(path);
  if (!parsed.settings) {
    std::fprintf(stderr, "tavlin-render: cannot use the EQ file %s: %s\n", path, parsed.error.c_str());
    return false;
  }
  for (const auto& note : parsed.notes) std::fprintf(stderr, "tavlin-render: note: EQ file %s, %s\n", path, note.c_str());
  std::fprintf(stderr, "tavlin-render: headphone EQ from %s: %zu filter(s), preamp %+.1f dB\n", path,
               parsed.settings->filters.size(), parsed.settings->preamp_db);
  // The parsed settings are moved into a shared pointer on the job, and eq_file keeps the path.
  settings->headphone_eq = std::make_shared<headphone_eq::eq_settings_t>(std::move(*parsed.settings));
  settings->eq_file = path;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  render_app::file_job_t job;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The lambda advances i so that the value is not read again as an option or a file; it returns
    // null when no argument follows.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    double number = 0;
    if (arg == "-h" || arg == "--help") {
      std::fputs(c_help, stdout);
      return 0;
    } else if (arg == "--profile") {
      const char* v = value("--profile");
      // The floor test refuses fractions: "1.5" fails and "1.0" is accepted.
      if (!v || !parse_number(v, 0, 2, &number) || number != std::floor(number)) return range_error("--profile", v, "0, 1 or 2");
      job.settings.profile = static_cast<int>(number);
    } else if (arg == "--gain") {
      const char* v = value("--gain");
      if (!v || !parse_number(v, -120, 20, &number)) return range_error("--gain", v, "decibels from -120 to 20");
      job.settings.gain_db = number;
    } else if (arg == "--block") {
      const char* v = value("--block");
      if (!v || !parse_number(v, 1, 16384, &number) || number != std::floor(number)) return range_error("--block", v, "1 to 16384 frames");
      job.settings.block_frames = static_cast<int>(number);
    } else if (arg == "--yaw") {
      const char* v = value("--yaw");
      if (!v || !parse_number(v, -360, 360, &number)) return range_error("--yaw", v, "degrees from -360 to 360");
      job.settings.yaw_deg = static_cast<float>(number);
    } else if (arg == "--layout") {
      const char* v = value("--layout");
      // The name is checked against the layout table now; the job keeps the text.
      if (!v || !render_app::layout_by_name(v)) {
        return range_error("--layout", v, ("one of " + render_app::known_layout_names()).c_str());
      }
      job.layout = v;
    } else if (arg == "--order") {
      const char* v = value("--order");
      if (!v) return usage_error("--order needs the file's channel names in quotes, e.g. --order \"L R C LFE Ls Rs\"");
      std::string error;
      // The text is parsed here only to refuse a bad order early; the job stores the raw text, not
      // the names.
      if (!render_app::parse_user_order(v, &error)) return usage_error(error);
      job.order = v;
    } else if (arg == "--normalize") {
      const char* v = value("--normalize");
      if (!v || !parse_number(v, -70, 0, &number)) return range_error("--normalize", v, "a loudness from -70 to 0 LUFS");
      job.normalize_lufs = number;
    } else if (arg == "--sofa") {
      const char* v = value("--sofa");
      // An empty argument is refused as well as a missing one.
      if (!v || !*v) return usage_error("--sofa takes a SOFA file");
      job.settings.sofa_file = v;
    } else if (arg == "--eq") {
      const char* v = value("--eq");
      if (!v || !*v) return usage_error("--eq takes an equaliser file (Preamp: and Filter N: lines)");
      // A bad EQ file exits with 1, not 2, after load_headphone_eq has printed why.
      if (!load_headphone_eq(v, &job.settings)) return 1;
    } else if (arg == "--no-tail") {
      job.tail = false;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg + "; the options are --profile, --gain, --normalize, --layout, "
                         "--order, --block, --yaw, --sofa, --eq, --no-tail and --help");
    } else {
      files.push_back(arg);
    }
  }
  // This is called once, before either the demo or a file render.
  spatial_mixer_register();
  if (files.empty()) {
    render_app::render_settings_t demo = job.settings;
    bool profile_given = false;
    // argv is scanned again because job.settings.profile alone cannot tell an explicit --profile
    // from the default value.
    for (int i = 1; i < argc; ++i) profile_given = profile_given || std::string(argv[i]) == "--profile";
    if (!profile_given) demo.profile = 0;  // the dry profile shows the cues most plainly
    return render_app::run_demo(demo_folder(), demo);
  }
  // For example, three names give "3 given: a b c".
  if (files.size() != 2) {
    std::string given;
    for (const auto& f : files) given += " " + f;
    return usage_error("give an input and an output file (" + std::to_string(files.size()) + " given:" + given + ")");
  }
  job.input = files[0];
  job.output = files[1];
  // The value returned by render_file becomes the exit code.
  return render_app::render_file(job);
}
