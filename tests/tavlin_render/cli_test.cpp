// tavlin-render as a user runs it: the built executable in a temporary folder, one row per
// case of the table below. FIFOs and symbolic links in that folder stand for device nodes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "cli_runner.h"
#include "headphone_eq/eq_parser.h"
#include "headphone_eq/eq_processor.h"
#include "loudness.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli_test::run_result_t;

// The rate of every file the tests write; the loudness meter and the EQ reference also use it, and
// the 24000 Hz limit in the EQ case is half of it.
constexpr int c_rate = 48000;

// A bed of pink-ish noise at `level` (linear) in every channel; `map` sets a channel mask.
void write_bed(const std::string& path, int channels, double seconds, float level = 0.1f,
               const std::vector<int>& map = {}, int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
  SF_INFO info{};
  info.samplerate = c_rate;
  info.channels = channels;
  // A channel mask needs WAVE_FORMAT_EXTENSIBLE, so the container changes while the sample subtype
  // of `format` (16-bit PCM by default) is kept.
  info.format = map.empty() ? format : (SF_FORMAT_WAVEX | (format & SF_FORMAT_SUBMASK));
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // libsndfile takes the size in bytes, e.g. 6 channels give 24.
  if (!map.empty()) sf_command(f, SFC_SET_CHANNEL_MAP_INFO, const_cast<int*>(map.data()), int(sizeof(int) * map.size()));
  // E.g. 0.5 s gives 24000 frames.
  const auto frames = static_cast<size_t>(seconds * c_rate);
  // A fixed seed makes every run write the same samples, so results repeat exactly.
  std::mt19937 rng(7);
  // The overs cases use 0.9 so that six channels summed into stereo go past full scale.
  std::uniform_real_distribution<float> dist(-level, level);
  std::vector<float> data(frames * static_cast<size_t>(channels));
  for (auto& v : data) v = dist(rng);
  sf_writef_float(f, data.data(), static_cast<sf_count_t>(frames));
  sf_close(f);
}

struct sound_t {
  bool ok = false;
  int channels = 0;
  std::vector<float> samples;  // interleaved
  // Largest absolute sample over every channel; 0 for an empty sound.
  float peak() const {
    float p = 0;
    for (float v : samples) p = std::max(p, std::fabs(v));
    return p;
  }
};

sound_t read_sound(const std::string& path) {
  sound_t s;
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return s;
  // Integer files are read scaled to ±1.0; float files give their stored values, so overs stay
  // above 1.
  sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  s.channels = info.channels;
  s.samples.resize(static_cast<size_t>(info.frames) * info.channels);
  // ok only when every frame was read; a file that cannot be opened leaves ok false and channels
  // 0.
  s.ok = sf_readf_float(f, s.samples.data(), info.frames) == info.frames;
  sf_close(f);
  return s;
}

double loudness_lufs(const sound_t& s) {
  render_app::loudness_meter_t meter(c_rate);
  // Assumes stereo interleaved samples and splits them into the two separate buffers the meter
  // takes.
  const size_t frames = s.samples.size() / 2;
  std::vector<float> l(frames), r(frames);
  for (size_t n = 0; n < frames; ++n) l[n] = s.samples[2 * n], r[n] = s.samples[2 * n + 1];
  meter.add(l.data(), r.data(), frames);
  return meter.integrated_lufs();
}

// What --eq should give: the rendering without it, through the library's processor as the tool
// runs it (prepared at the input's rate for the tool's default block).
std::vector<float> equalised(const sound_t& plain, const std::string& eq_file) {
  // Assumes the file parses and dereferences settings without checking.
  const auto parsed = headphone_eq::read_eq_file(eq_file);
  headphone_eq::eq_processor_t eq;
  eq.set_settings(std::make_shared<headphone_eq::eq_settings_t>(*parsed.settings), nullptr);
  eq.prepare(c_rate, 512, nullptr);
  const size_t frames = plain.samples.size() / 2;
  std::vector<float> left(frames), right(frames), out(plain.samples.size());
  for (size_t n = 0; n < frames; ++n) left[n] = plain.samples[2 * n], right[n] = plain.samples[2 * n + 1];
  // The whole file goes through in one call, with the filter state carried across every sample.
  eq.process(left.data(), right.data(), static_cast<int>(frames));
  for (size_t n = 0; n < frames; ++n) out[2 * n] = left[n], out[2 * n + 1] = right[n];
  return out;
}

// Looks only at the folder's top level, for any name containing ".tmp-".
bool has_temp_files(const std::string& folder) {
  for (const auto& e : fs::directory_iterator(folder)) {
    if (e.path().filename().string().find(".tmp-") != std::string::npos) return true;
  }
  return false;
}

// The folder a case runs in, with a private configuration and log folder.
struct folder_t {
  test_support::temp_dir_t root;
  // Initialised from root, so root must stay declared before it.
  std::string work = root.file("work");
  std::map<std::string, std::string> env;
  folder_t() {
    fs::create_directories(work);
    // A private configuration with both tracker ports set to 0.
    fs::create_directories(root.file("config/com.kelvadorine.tavlin"));
    std::ofstream(root.file("config/com.kelvadorine.tavlin/config.json"))
        << R"({"tracker_opentrack_port": 0, "tracker_osc_port": 0})";
    // Configuration, state, HOME and TMPDIR all point into the temporary root, so the tool reads
    // no user settings and writes nothing outside it; a case's setup may replace this map.
    env = {{"XDG_CONFIG_HOME", root.file("config")}, {"XDG_STATE_HOME", root.file("state")},
           {"HOME", root.path()}, {"TMPDIR", root.path()}};
  }
  std::string file(const std::string& name) const { return work + "/" + name; }
};

// Table rows fill these fields in order: name, setup, exit_code, err_has, out_has, err_lacks,
// check, while_running, signal, own_copy. err_has and out_has strings must appear in stderr and
// stdout, err_lacks strings must not appear in stderr.
struct cli_case_t {
  const char* name;
  std::function<std::vector<std::string>(folder_t&)> setup;  // makes the files, returns the arguments
  int exit_code;                                              // -1: killed by the signal below
  std::vector<std::string> err_has, out_has, err_lacks;
  std::function<void(folder_t&, const run_result_t&)> check = nullptr;
  std::function<void(folder_t&, pid_t)> while_running = nullptr;
  int signal = 0;
  bool own_copy = false;  // run a copy of the executable placed in the folder (the demo writes beside it)
};

// 5.1 with side surrounds, as a WAVE_FORMAT_EXTENSIBLE channel mask.
const std::vector<int> c_51_mask = {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER,
                                    SF_CHANNEL_MAP_LFE, SF_CHANNEL_MAP_SIDE_LEFT, SF_CHANNEL_MAP_SIDE_RIGHT};

// Reads a FIFO from the test's side until the child is done with it.
class fifo_reader_t {
 public:
  // O_NONBLOCK lets the open return before any writer exists, so setup can return and the child
  // can start; without it the open would block until a writer came.
  explicit fifo_reader_t(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK)) {
    thread_ = std::thread([this] {
      char buffer[65536];
      for (;;) {
        // 0 (no writer yet or any more) and -1 (writer present but no data) both mean "nothing
        // now"; the loop ends only after stop_ is set and a read comes back empty, so bytes
        // written before finish are drained.
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) {
          data.append(buffer, static_cast<size_t>(n));
        } else if (stop_.load()) {
          break;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
    });
  }
  ~fifo_reader_t() { finish(); }
  void finish() {
    // The joinable check makes the destructor's call do nothing after an explicit finish.
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }
  // Filled by the thread; read it only after finish has joined it.
  std::string data;

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// setup and check are separate lambdas that share only folder_t, so the FIFO case keeps its reader
// here: setup creates it, check finishes and resets it.
std::unique_ptr<fifo_reader_t> s_reader;

const std::vector<cli_case_t>& cases() {
  // Built once, on the first call made by the suite's instantiation.
  static const std::vector<cli_case_t> table{
      // Special and linked outputs.
      {"fifo_output_is_written_not_replaced",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         ::mkfifo(d.file("out.wav").c_str(), 0644);
         // The reader is in place before the child opens the FIFO for writing, so the child's open
         // does not wait for one.
         s_reader = std::make_unique<fifo_reader_t>(d.file("out.wav"));
         return std::vector<std::string>{"in.wav", "out.wav", "--no-tail"};
       },
       0, {}, {}, {},
       [](folder_t& d, const run_result_t&) {
         s_reader->finish();
         struct stat info{};
         // lstat looks at the path itself, so a replaced FIFO shows up as a regular file.
         ASSERT_EQ(::lstat(d.file("out.wav").c_str(), &info), 0);
         EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO was replaced";
         EXPECT_EQ(s_reader->data.substr(0, 4), "RIFF");
         // 2 channels × 4 bytes × 24000 frames = 192000 bytes; --no-tail keeps the output at the
         // input's length.
         EXPECT_GT(s_reader->data.size(), 2u * 4 * 24000) << "half a second of float stereo";
         s_reader.reset();
       }},
      {"symlinked_output_replaces_its_target_keeping_its_mode",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         std::ofstream(d.file("target.wav")) << "old";
         ::chmod(d.file("target.wav").c_str(), 0600);
         // The link's relative target resolves within the work folder.
         fs::create_symlink("target.wav", d.file("link.wav"));
         return std::vector<std::string>{"in.wav", "link.wav", "--no-tail"};
       },
       0, {}, {}, {},
       [](folder_t& d, const run_result_t&) {
         EXPECT_TRUE(fs::is_symlink(d.file("link.wav")));
         const sound_t s = read_sound(d.file("target.wav"));
         EXPECT_TRUE(s.ok && s.channels == 2);
         // Masking with perms::all compares only permission bits; the target must keep 0600.
         EXPECT_EQ(fs::status(d.file("target.wav")).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"existing_file_keeps_its_mode",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         std::ofstream(d.file("out.wav")) << "old";
         ::chmod(d.file("out.wav").c_str(), 0600);
         return std::vector<std::string>{"in.wav", "out.wav", "--no-tail"};
       },
       0, {}, {}, {},
       [](folder_t& d, const run_result_t&) {
         EXPECT_TRUE(read_sound(d.file("out.wav")).ok);
         EXPECT_EQ(fs::status(d.file("out.wav")).permissions() & fs::perms::all,
                   fs::perms::owner_read | fs::perms::owner_write);
       }},
      {"dash_writes_the_sound_to_standard_output",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         return std::vector<std::string>{"in.wav", "-", "--no-tail"};
       },
       0, {"peak"}, {"RIFF"}, {},
       [](folder_t& d, const run_result_t& r) {
         // "-" means standard output and must not be created as a file.
         EXPECT_FALSE(fs::exists(d.file("-")));
         // rfind with position 0 succeeds only when stdout begins with "RIFF"; the "peak" report
         // is expected on stderr instead.
         EXPECT_EQ(r.out.rfind("RIFF", 0), 0u) << "only the sound on standard output";
       }},
      // The input itself as the output.
      {"output_that_is_the_input_is_refused",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         // Exit code 2 is what the table expects for refused arguments.
         return std::vector<std::string>{"in.wav", "in.wav"};
       },
       2, {"in.wav is the input file"}, {}, {"channel order"},
       [](folder_t& d, const run_result_t&) {
         const sound_t s = read_sound(d.file("in.wav"));
         EXPECT_TRUE(s.ok && s.channels == 6) << "the input was overwritten";
       }},
      {"output_hard_linked_to_the_input_is_refused",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         // A second name for the same file, refused like the identical name.
         fs::create_hard_link(d.file("in.wav"), d.file("same.wav"));
         return std::vector<std::string>{"in.wav", "same.wav"};
       },
       2, {"is the input file"}, {}, {},
       [](folder_t& d, const run_result_t&) { EXPECT_EQ(read_sound(d.file("in.wav")).channels, 6); }},
      {"output_folder_is_refused_before_the_render",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         fs::create_directories(d.file("outdir"));
         // The refusal also proposes outdir/binaural.wav; "channel order" and "peak" must be
         // absent, since they are output of an actual render.
         return std::vector<std::string>{"in.wav", "outdir"};
       },
       2, {"outdir is a folder", "outdir/binaural.wav"}, {}, {"channel order", "peak"}},
      // Above full scale.
      {"flac_clips_overs_with_a_warning_naming_peak_and_gain",
       [](folder_t& d) {
         // Level 0.9 over 1 s; FLAC holds integers, so overs must be clipped and reported on
         // stderr with a suggested negative gain.
         write_bed(d.file("in.wav"), 6, 1.0, 0.9f);
         return std::vector<std::string>{"in.wav", "out.flac", "--profile", "0", "--no-tail"};
       },
       0, {"peaks at +", "samples were clipped", "--gain -"}, {}, {},
       [](folder_t& d, const run_result_t&) {
         const sound_t s = read_sound(d.file("out.flac"));
         EXPECT_TRUE(s.ok);
         // The file is read back scaled to ±1.0, so clipped samples give a peak of at most 1.
         EXPECT_LE(s.peak(), 1.0f);
       }},
      {"float_wav_keeps_overs",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 1.0, 0.9f);
         // The float file keeps overs; the notes about them are expected on stdout, and nothing
         // about clipping on stderr.
         return std::vector<std::string>{"in.wav", "out.wav", "--profile", "0", "--no-tail"};
       },
       0, {}, {"peaks above 0 dBFS", "kept in the float file", "--gain -"}, {"clipped"},
       [](folder_t& d, const run_result_t&) { EXPECT_GT(read_sound(d.file("out.wav")).peak(), 1.0f); }},
      {"normalize_reaches_the_target_loudness",
       [](folder_t& d) {
         // 3 s at a low level; the check measures the output with the test's own meter and allows
         // ±0.05 LU.
         write_bed(d.file("in.wav"), 6, 3.0, 0.05f);
         return std::vector<std::string>{"in.wav", "out.wav", "--normalize", "-23", "--profile", "0"};
       },
       0, {}, {"loudness -23.0 LUFS"}, {},
       [](folder_t& d, const run_result_t&) {
         EXPECT_NEAR(loudness_lufs(read_sound(d.file("out.wav"))), -23.0, 0.05);
       }},
      {"help_says_which_formats_hold_overs",
       [](folder_t&) { return std::vector<std::string>{"--help"}; },
       0, {}, {"keep values\nabove full scale", "--normalize LUFS"}, {}},
      // Signals.
      {"hang_up_removes_the_temporary_output",
       [](folder_t& d) {
         // The real audio sits in bed.wav; in.wav is a FIFO, so the tool stalls on its input once
         // the fed bytes run out.
         write_bed(d.file("bed.wav"), 6, 2.0);
         ::mkfifo(d.file("in.wav").c_str(), 0644);
         return std::vector<std::string>{"in.wav", "out.wav"};
       },
       -1, {}, {}, {},
       [](folder_t& d, const run_result_t&) {
         EXPECT_FALSE(has_temp_files(d.work)) << "a temporary output was left behind";
         EXPECT_FALSE(fs::exists(d.file("out.wav")));
       },
       [](folder_t& d, pid_t pid) {
         // Feed the header and a little audio through the FIFO, wait for the temporary output,
         // hang up while the tool waits for more input, then end the input.
         std::ifstream bed(d.file("bed.wav"), std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(bed)), {});
         // Blocks until the child opens the FIFO for reading.
         const int fd = ::open(d.file("in.wav").c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         // 200000 bytes are the header and a small part of the bed's 2 s × 48000 × 6 channels × 2
         // bytes, so the input stays unfinished.
         ASSERT_EQ(::write(fd, bytes.data(), 200000), 200000);
         // Waits up to 2000 × 5 ms = 10 s for the tool to create its temporary output.
         for (int i = 0; i < 2000 && !has_temp_files(d.work); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
         EXPECT_TRUE(has_temp_files(d.work)) << "the tool never started its output";
         ::kill(pid, SIGHUP);
         // Waits before closing the input so the hang-up arrives while the tool is still waiting
         // for data; the case expects the process to end from SIGHUP itself.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         ::close(fd);
       },
       SIGHUP},
      // Truncated input.
      {"truncated_wav_warns_with_promised_and_read_length",
       [](folder_t& d) {
         write_bed(d.file("full.wav"), 6, 4.0);
         std::ifstream full(d.file("full.wav"), std::ios::binary);
         std::string bytes((std::istreambuf_iterator<char>(full)), {});
         // Keeps the 44-byte header, which still announces 4 s, and half the audio, giving the
         // expected "promises 4.00 s" and "2.00 s".
         std::ofstream(d.file("in.wav"), std::ios::binary) << bytes.substr(0, 44 + (bytes.size() - 44) / 2);
         return std::vector<std::string>{"in.wav", "out.wav", "--no-tail"};
       },
       0, {"in.wav is truncated", "promises 4.00 s", "2.00 s"}, {}, {}},
      // Messages that name the bad input.
      {"unknown_order_token_is_named",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         // Bar is unknown as well, but the expected message names only the first bad token, "Foo".
         return std::vector<std::string>{"in.wav", "out.wav", "--order", "Foo Bar C LFE Ls Rs"};
       },
       2, {"\"Foo\" is not a channel name", "accepted are L R C LFE"}, {}, {"missing"}},
      {"duplicate_order_name_is_named",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         return std::vector<std::string>{"in.wav", "out.wav", "--order", "L R C LFE Ls Ls"};
       },
       2, {"twice", "Ls as channel 5 and Ls as channel 6"}, {}, {}},
      {"empty_order_is_refused",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         return std::vector<std::string>{"in.wav", "out.wav", "--order", ""};
       },
       2, {"names no channel"}, {}, {}},
      {"range_error_repeats_the_value",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         return std::vector<std::string>{"in.wav", "out.wav", "--gain", "30"};
       },
       2, {"--gain takes decibels from -120 to 20, not \"30\""}, {}, {}},
      {"unusable_home_gives_whole_lines",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         std::ofstream(d.file("a-file")) << "x";
         // HOME lies under a regular file, so creating folders there fails with errno 20; the
         // empty XDG entries remove those variables so the tool falls back on HOME.
         d.env = {{"HOME", d.file("a-file/home")}, {"XDG_CONFIG_HOME", ""}, {"XDG_STATE_HOME", ""}};
         return std::vector<std::string>{"in.wav", "out.wav", "--no-tail"};
       },
       0, {}, {}, {"errno: 20tavlin-render"},
       [](folder_t&, const run_result_t& r) {
         const auto at = r.err.find("cannot open dir");
         ASSERT_NE(at, std::string::npos) << r.err;
         const auto end = r.err.find('\n', at);
         // The nine characters before the newline must be "errno: 20", so that message ends its
         // own line; err_lacks catches the next message run onto it.
         EXPECT_EQ(r.err.substr(end - 9, 9), "errno: 20") << "the clean-up message ends its line";
       }},
      {"ring_layout_keeps_internal_lines_in_the_log",
       [](folder_t& d) {
         // Three unmasked channels are expected to be laid out evenly on a ring, with internal
         // names and masks kept out of stderr.
         write_bed(d.file("in.wav"), 3, 0.5);
         return std::vector<std::string>{"in.wav", "out.wav", "--no-tail"};
       },
       0, {"evenly on a"}, {}, {"spatial_mixer_t", "0xffff0000"}},
      // Channel masks placed by name.
      {"mask_with_top_front_pair_is_placed",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5, 0.1f,
                   {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                    SF_CHANNEL_MAP_TOP_FRONT_LEFT, SF_CHANNEL_MAP_TOP_FRONT_RIGHT});
         return std::vector<std::string>{"in.wav", "out.wav", "--no-tail"};
       },
       0, {"L R C LFE Ltf Rtf (from the file's channel mask) placed as in 7.1.4"}, {}, {}},
      {"mask_of_7_1_with_wides_is_placed",
       [](folder_t& d) {
         // REAR_LEFT and REAR_RIGHT are expected as Rls and Rrs, and the left and right of centre
         // pair as Lw and Rw.
         write_bed(d.file("in.wav"), 8, 0.5, 0.1f,
                   {SF_CHANNEL_MAP_LEFT, SF_CHANNEL_MAP_RIGHT, SF_CHANNEL_MAP_CENTER, SF_CHANNEL_MAP_LFE,
                    SF_CHANNEL_MAP_REAR_LEFT, SF_CHANNEL_MAP_REAR_RIGHT, SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER,
                    SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER});
         return std::vector<std::string>{"in.wav", "out.wav", "--no-tail"};
       },
       0, {"L R C LFE Rls Rrs Lw Rw (from the file's channel mask) placed as in 9.1.6"}, {}, {}},
      {"mask_of_5_1_keeps_its_surrounds",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5, 0.1f, c_51_mask);
         return std::vector<std::string>{"in.wav", "out.wav", "--no-tail"};
       },
       0, {"5.1, channel order from the file's channel mask"}, {}, {}},
      // Headphone compensation.
      {"eq_file_filters_the_rendering",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         // The Device line is expected to be ignored with a note; the two filters and the -6 dB
         // preamp are counted.
         std::ofstream(d.file("eq.txt")) << "Device: Studio Headphones\nPreamp: -6 dB\n"
                                            "Filter 1: ON HSC Fc 2000 Hz Gain -12 dB Q 0.7\n"
                                            "Filter 2: ON PK Fc 200 Hz Gain 6 dB Q 1\n";
         return std::vector<std::string>{"in.wav", "out.wav", "--eq", "eq.txt", "--profile", "0", "--no-tail"};
       },
       0, {"note: EQ file eq.txt, line 1: ignored: Device: Studio Headphones", "headphone EQ from eq.txt: 2 filter(s), preamp -6.0 dB"}, {}, {},
       [](folder_t& d, const run_result_t&) {
         // A second run without --eq, in the same folder and environment, gives the reference that
         // equalised filters for comparison.
         const run_result_t plain_run = cli_test::run(cli_test::executable(), {"in.wav", "plain.wav", "--profile", "0", "--no-tail"},
                                                      d.work, d.env);
         ASSERT_EQ(plain_run.exit_code, 0) << plain_run.err;
         const sound_t plain = read_sound(d.file("plain.wav")), with_eq = read_sound(d.file("out.wav"));
         ASSERT_TRUE(plain.ok && with_eq.ok);
         ASSERT_EQ(plain.samples.size(), with_eq.samples.size());
         const std::vector<float> expected = equalised(plain, d.file("eq.txt"));
         float worst = 0, change = 0;
         for (size_t n = 0; n < expected.size(); ++n) {
           worst = std::max(worst, std::fabs(with_eq.samples[n] - expected[n]));
           change = std::max(change, std::fabs(with_eq.samples[n] - plain.samples[n]));
         }
         // The tool's output must match the rendering plus the library EQ within 1e-6, and differ
         // from the plain rendering by more than 0.01, so an EQ that does nothing fails.
         EXPECT_LT(worst, 1e-6f) << "the rendering, then the EQ";
         EXPECT_GT(change, 0.01f) << "the EQ changed the sound";
       }},
      {"eq_file_with_a_bad_line_stops_before_any_work",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         std::ofstream(d.file("eq.txt")) << "Preamp: -3 dB\r\n# tuned\r\nFilter 1: ON PK Fc 100 Hz Gain 3 dB Q zero\r\n";
         return std::vector<std::string>{"in.wav", "out.wav", "--eq", "eq.txt"};
       },
       1, {"cannot use the EQ file eq.txt: line 3: Q \"zero\" is not a number"}, {}, {"channel order"},
       [](folder_t& d, const run_result_t&) { EXPECT_FALSE(fs::exists(d.file("out.wav"))); }},
      {"eq_filter_above_half_the_input_rate_is_refused",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         // 30000 Hz is above half of 48000 Hz.
         std::ofstream(d.file("eq.txt")) << "Filter 1: ON HSC Fc 30000 Hz Gain 3 dB Q 0.7\n";
         return std::vector<std::string>{"in.wav", "out.wav", "--eq", "eq.txt"};
       },
       1, {"cannot use the EQ file eq.txt: line 1: Fc 30000 Hz is not between 0 and 24000 Hz (half the sample rate of 48000 Hz)"}, {}, {},
       [](folder_t& d, const run_result_t&) { EXPECT_FALSE(fs::exists(d.file("out.wav"))); }},
      {"missing_eq_file_is_named",
       [](folder_t& d) {
         write_bed(d.file("in.wav"), 6, 0.5);
         return std::vector<std::string>{"in.wav", "out.wav", "--eq", "absent.txt"};
       },
       1, {"cannot use the EQ file absent.txt: cannot read the file: No such file or directory"}, {}, {}},
      {"help_describes_the_eq_file",
       [](folder_t&) { return std::vector<std::string>{"--help"}; },
       0, {}, {"--eq FILE", "Filter 1: ON PK Fc 105 Hz Gain 4.8 dB Q 0.70"}, {}},
      // The demo: rows are file channels, names as --help spells them.
      {"demo_table_is_numbered_by_file_channel",
       [](folder_t&) { return std::vector<std::string>{}; },
       0, {}, {"\n5   Rls  rear left", "\n7   Lss  side left", "\n9   Ltf  top front left"}, {}, nullptr, nullptr, 0,
       true},
  };
  return table;
}

void PrintTo(const cli_case_t& c, std::ostream* os) { *os << c.name; }

class cli : public ::testing::TestWithParam<cli_case_t> {};

TEST_P(cli, case_behaves) {
  const cli_case_t& c = GetParam();
  folder_t d;
  // setup runs before the executable is chosen and may change d.env, which the run then uses.
  const std::vector<std::string> args = c.setup(d);
  std::string exe = cli_test::executable();
  if (c.own_copy) {
    // The demo writes its files beside the executable, so it runs from a copy in the work folder;
    // owner_all makes the copy executable.
    fs::copy_file(exe, d.file("tavlin-render"));
    fs::permissions(d.file("tavlin-render"), fs::perms::owner_all);
    exe = d.file("tavlin-render");
  }
  // The lambda captures d and c by reference, which holds because run calls it before returning.
  const run_result_t r = cli_test::run(exe, args, d.work, d.env,
                                       c.while_running ? [&](pid_t pid) { c.while_running(d, pid); }
                                                       : std::function<void(pid_t)>());
  // A negative exit_code means the case expects death by c.signal rather than an exit code.
  if (c.exit_code >= 0) {
    EXPECT_EQ(r.exit_code, c.exit_code) << "stderr: " << r.err;
  } else {
    EXPECT_EQ(r.signal, c.signal) << "exit " << r.exit_code << ", stderr: " << r.err;
  }
  for (const auto& text : c.err_has) {
    EXPECT_NE(r.err.find(text), std::string::npos) << "stderr lacks \"" << text << "\":\n" << r.err;
  }
  for (const auto& text : c.err_lacks) {
    EXPECT_EQ(r.err.find(text), std::string::npos) << "stderr has \"" << text << "\":\n" << r.err;
  }
  for (const auto& text : c.out_has) {
    EXPECT_NE(r.out.find(text), std::string::npos) << "stdout lacks \"" << text << "\":\n" << r.out.substr(0, 2000);
  }
  if (c.check) c.check(d, r);
  // Cases ended by a signal check for leftover temporary files in their own check instead.
  if (c.signal == 0) {
    EXPECT_FALSE(has_temp_files(d.work)) << "a temporary output was left behind";
  }
}

// Test names come from each row's name, which uses only letters and underscores as gtest requires.
INSTANTIATE_TEST_SUITE_P(tavlin_render, cli, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
