// The editor ↔ helper link over a real socketpair, without processes: frames, bounds,
// malformed input, a peer that goes away, and a web view split across the socket.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "plugin/editor/editor_channel.h"
#include "plugin/editor/remote_web_view.h"

using namespace editor_link;
using nlohmann::json;

namespace {

// Wraps the two ends of one connected AF_UNIX stream socketpair, so bytes sent on one channel are
// read by the other. SOCK_CLOEXEC keeps both descriptors out of any child the code under test
// starts. The check is EXPECT rather than ASSERT because gtest forbids fatal assertions inside a
// constructor.
struct socket_pair_t {
  std::unique_ptr<editor_channel_t> editor, helper;
  socket_pair_t() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    editor = std::make_unique<editor_channel_t>(fds[0]);
    helper = std::make_unique<editor_channel_t>(fds[1]);
  }
};

// A page engine that records what it is asked and lets the test play the page.
struct recording_backend_t final : web_view_backend_it {
  // Lives outside the backend so the test can still read it after ownership of the backend has
  // moved into the page host. The backend only holds a reference, so the record must outlive it;
  // the fixture declares it before the host for this reason.
  struct record_t {
    // The middle argument of call_async_function is not recorded, so an entry is only the function
    // name and its argument text joined by a bar.
    std::vector<std::string> calls;  // "name|argument"
    std::string loaded_path, startup_script;
    int width = 0, height = 0;
    double size_w = 0, size_h = 0, x = 0, y = 0;
    bool visible = true;
    // The callbacks the page engine got at load time; the test fires them to act as the page, for
    // example to report that it loaded or to post a message.
    sink_t sink;
  };
  explicit recording_backend_t(record_t& r) : rec(r) {}
  // Keeps everything load receives except the preferences, which no test inspects.
  void load(const std::string& path, int w, int h, const std::string& script, const web_view_preferences_t&,
            sink_t sink) override {
    rec.loaded_path = path;
    rec.width = w;
    rec.height = h;
    rec.startup_script = script;
    rec.sink = std::move(sink);
  }
  void call_async_function(const std::string& fn, const std::string&, const std::string& arg) override {
    rec.calls.push_back(fn + "|" + arg);
  }
  // Returns nullptr, and the split view is expected to report that same null back through
  // get_native_pointer.
  void* native_pointer() override { return nullptr; }
  void set_top_left(double x, double y) override { rec.x = x, rec.y = y; }
  void set_size(double w, double h) override { rec.size_w = w, rec.size_h = h; }
  void set_visible(bool v) override { rec.visible = v; }
  record_t& rec;
};

}  // namespace

// Only a JSON object whose "t" member is a non-empty string is accepted, and that string becomes
// frame.type. The refusals cover an empty or numeric type, a missing type, an array, a bare
// string, a truncated object and empty input. Every refusal must also fill error.
TEST(EditorFrames, DecodeAcceptsObjectsWithATypeOnly) {
  struct case_t {
    const char* line;
    bool ok;
    const char* type;
  } cases[] = {
      {R"({"t":"ready"})", true, "ready"},
      {R"({"t":"call","fn":"f"})", true, "call"},
      {R"({"t":""})", false, ""},
      {R"({"t":3})", false, ""},
      {R"({"x":1})", false, ""},
      {R"(["t","ready"])", false, ""},
      {R"("ready")", false, ""},
      {R"({"t":"ready")", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    frame_t frame;
    std::string error;
    EXPECT_EQ(decode_frame(c.line, frame, error), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(frame.type, c.type);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

// A newline inside a string value is escaped, so the only raw newline is the frame terminator.
// Bytes that are not valid UTF-8 must not make encoding fail or return an empty line.
TEST(EditorFrames, EncodedFrameIsOneLineEvenWithNewlinesAndBadUtf8InStrings) {
  const std::string line = encode_frame("call", {{"arg", "a\nb"}, {"bad", std::string("\xff\xfe")}});
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\n');
  // The first newline being the last byte proves there is exactly one, at the end.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  frame_t frame;
  std::string error;
  // decode_frame expects the line without its terminating newline, the way the splitter hands
  // lines out.
  ASSERT_TRUE(decode_frame(std::string_view(line).substr(0, line.size() - 1), frame, error)) << error;
  EXPECT_EQ(frame.body["arg"], "a\nb");
  // A null body produces an object holding only the type member.
  EXPECT_EQ(encode_frame("quit", nullptr), "{\"t\":\"quit\"}\n");
}

// The splitter's bound of 8 counts the bytes of a line without its newline. So "12345678" is
// accepted and anything longer is discarded.
TEST(EditorFrames, SplitterJoinsPiecesAndDropsOverlongLinesWhole) {
  line_splitter_t splitter(8);
  std::vector<std::string> lines;
  auto collect = [&](std::string_view l) { lines.emplace_back(l); };
  // No newline yet: "ab" stays buffered and nothing is emitted.
  splitter.feed("ab", 2, collect);
  // The newline completes "abc". The bytes "de" after it start the next buffered line.
  splitter.feed("c\nde", 4, collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc"}));
  // "de" + 9 more bytes exceeds 8: the whole line is dropped, across feeds, up to its newline.
  splitter.feed("fghijklmn", 9, collect);
  // "opq\n" ends the overlong line, which is discarded rather than emitted as a truncated piece.
  // "ok" then arrives intact.
  splitter.feed("opq\nok\n", 7, collect);
  EXPECT_EQ(lines, (std::vector<std::string>{"abc", "ok"}));
  EXPECT_EQ(splitter.dropped_lines(), 1u);
  splitter.feed("12345678\n", 9, collect);  // exactly at the bound is accepted
  EXPECT_EQ(lines.back(), "12345678");
}

// Both frames from one side come back from a single receive, in send order and with their body
// fields intact. A receive with nothing waiting returns an empty list immediately instead of
// blocking, and it does not mark the channel closed.
TEST(EditorChannel, FramesCrossInOrderBothWays) {
  socket_pair_t s;
  ASSERT_TRUE(s.editor->send("embed", {{"window_id", 42}}));
  ASSERT_TRUE(s.editor->send("quit"));
  auto frames = s.helper->receive();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, "embed");
  EXPECT_EQ(frames[0].body["window_id"], 42);
  EXPECT_EQ(frames[1].type, "quit");
  ASSERT_TRUE(s.helper->send("ready"));
  frames = s.editor->receive();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, "ready");
  EXPECT_TRUE(s.helper->receive().empty());
  EXPECT_FALSE(s.helper->closed());
}

TEST(EditorChannel, MalformedAndOverlongFramesAreDroppedAndTheNextOneArrives) {
  socket_pair_t s;
  const std::string junk = "not json\n{\"no_type\":1}\n" + std::string(c_max_frame_bytes + 10, 'x') + "\n";
  size_t sent = 0;
  std::vector<frame_t> frames;
  // The peer writes raw bytes straight into the socket, as a broken helper would.
  while (sent < junk.size()) {
    // MSG_DONTWAIT makes a full socket buffer return an error instead of blocking. The editor's
    // receive in the same loop then drains the buffer, so the overlong line can get through. A
    // return of zero or less adds nothing and the loop simply retries.
    const ssize_t n = ::send(s.helper->fd(), junk.data() + sent, junk.size() - sent, MSG_DONTWAIT);
    if (n > 0) sent += static_cast<size_t>(n);
    for (auto& f : s.editor->receive()) frames.push_back(std::move(f));
  }
  // A good frame after the junk proves the reader picked up again at the newline that ended the
  // overlong line.
  ASSERT_TRUE(s.helper->send("page_loaded"));
  for (auto& f : s.editor->receive()) frames.push_back(std::move(f));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].type, "page_loaded");
  EXPECT_EQ(s.editor->dropped_frames(), 3u);
  EXPECT_FALSE(s.editor->closed());
}

TEST(EditorChannel, PeerGoneIsSeenWithoutSignalsOnReadAndWrite) {
  socket_pair_t s;
  ASSERT_TRUE(s.helper->send("ready"));
  // Destroying the helper channel ends its side of the socket. The editor then sees the frame that
  // was already buffered, followed by end of stream.
  s.helper.reset();
  auto frames = s.editor->receive();  // what was sent before closing still arrives
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(s.editor->closed());
  EXPECT_FALSE(s.editor->send("quit"));  // no SIGPIPE: the test would die of it
}

// The helper never reads, so the kernel buffer fills and further frames wait in the editor's
// outgoing queue until a send is refused. The cap of 10000 only stops the loop if no refusal ever
// comes. The slack of 70 KiB over c_max_pending_out_bytes allows the queue to overshoot the limit
// by one 64 KiB frame plus its encoding.
TEST(EditorChannel, APeerThatReadsNothingMakesSendsFailInsteadOfGrowingWithoutBound) {
  socket_pair_t s;
  const json big = {{"arg", std::string(64 * 1024, 'a')}};
  int accepted = 0;
  while (s.editor->send("call", big) && accepted < 10000) ++accepted;
  EXPECT_LT(accepted, 10000);
  EXPECT_LE(s.editor->pending_out_bytes(), c_max_pending_out_bytes + 70 * 1024);
  // Once the helper reads, the queue drains and sending works again.
  while (s.editor->pending_out_bytes() > 0) {
    s.helper->receive();
    s.editor->flush();
  }
  EXPECT_TRUE(s.editor->send("quit"));
}

// A web_view_t in the "editor" whose engine is a recording backend behind the "helper" end.
struct split_web_view_test : ::testing::Test {
  // Declared first, so it is destroyed last, after the host and the view that send through its
  // channels.
  socket_pair_t s;
  recording_backend_t::record_t rec;
  // A borrowed pointer to the backend after the view takes ownership of it. It stays valid as long
  // as view lives.
  remote_web_view_backend_t* remote = nullptr;
  std::unique_ptr<remote_page_host_t> host;
  std::unique_ptr<web_view_t> view;
  std::vector<json> page_messages;

  void SetUp() override {
    // The host drives the recording engine and sends its replies out through the helper end.
    host = std::make_unique<remote_page_host_t>(std::make_unique<recording_backend_t>(rec),
                                                [this](const std::string& t, json b) { return s.helper->send(t, std::move(b)); });
    auto backend = std::make_unique<remote_web_view_backend_t>(
        [this](const std::string& t, json b) { return s.editor->send(t, std::move(b)); });
    remote = backend.get();
    // The view gets a 500×800 page, one named callback that collects page messages, and a JSON
    // object that becomes the startup script (see the kv_cpp check below). Its load request goes
    // out during this construction, since the first pump already delivers it.
    view = std::make_unique<web_view_t>(
        std::move(backend), "/opt/x/html/main.html", 500, 800,
        std::initializer_list<web_view_named_cb_t>{{"js2cpp_on_click", [this](const json& m) { page_messages.push_back(m); }}},
        json{{"num_input_channels", 12}});
  }
  // Helper applies what arrived, editor takes what came back, and the helper what that caused.
  void pump() {
    // Two rounds are needed because one reply can cause another frame. When the page loads, round
    // one carries the host's notice to the editor, which then sends its held call. Round two
    // carries that call to the host. Every frame in this traffic must be claimed, by apply on the
    // helper side or by deliver on the editor side.
    for (int round = 0; round < 2; ++round) {
      for (const auto& f : s.helper->receive()) EXPECT_TRUE(host->apply(f)) << f.type;
      for (const auto& f : s.editor->receive()) EXPECT_TRUE(remote->deliver(f)) << f.type;
    }
  }
};

TEST_F(split_web_view_test, LoadCallsAndPageMessagesCrossTheSocket) {
  view->call_js_fn("cpp2js_input_solo", {{"input_solo_ch", 3}});  // before the page loaded: waits
  pump();
  EXPECT_EQ(rec.loaded_path, "/opt/x/html/main.html");
  EXPECT_EQ(rec.width, 500);
  EXPECT_EQ(rec.startup_script, "var kv_cpp = {\"num_input_channels\":12};");
  // The call made before the page loaded has not reached the engine; it was held back.
  EXPECT_TRUE(rec.calls.empty());

  // Playing the page: the load notice crosses to the editor, which releases the held call with its
  // JSON argument in compact form.
  rec.sink.on_loaded();
  pump();
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0], "cpp2js_input_solo|{\"input_solo_ch\":3}");

  rec.sink.on_message(R"({"message_type":"js2cpp_on_click","control_id":"btn_ht"})");
  // A message type with no registered callback is dropped, so only the click reaches
  // page_messages.
  rec.sink.on_message(R"({"message_type":"js2cpp_unknown"})");
  pump();
  ASSERT_EQ(page_messages.size(), 1u);
  EXPECT_EQ(page_messages[0]["control_id"], "btn_ht");

  // Size, position and visibility each cross as their own frame and reach the engine unchanged.
  view->set_size(500, 694);
  view->set_top_left(1, 2);
  view->set_visible(false);
  pump();
  EXPECT_EQ(rec.size_h, 694);
  EXPECT_EQ(rec.y, 2);
  EXPECT_FALSE(rec.visible);
  EXPECT_EQ(view->get_native_pointer(), nullptr);
}

// apply returns true for the engine's own frame kinds even when it drops them as malformed (here a
// numeric fn, or a size with no numbers). It returns false for a kind it does not own, such as
// meters. deliver follows the same split: it takes a page_message that has no text and drops it,
// and refuses ready.
TEST_F(split_web_view_test, MalformedEngineFramesAreDroppedAndOthersAreLeftToTheCaller) {
  pump();
  EXPECT_TRUE(host->apply({"call", {{"t", "call"}, {"fn", 3}}}));
  EXPECT_TRUE(host->apply({"view_size", {{"t", "view_size"}}}));
  EXPECT_FALSE(host->apply({"meters", {{"t", "meters"}}}));
  EXPECT_TRUE(rec.calls.empty());
  EXPECT_TRUE(remote->deliver({"page_message", {{"t", "page_message"}}}));  // no text: dropped
  EXPECT_FALSE(remote->deliver({"ready", {{"t", "ready"}}}));
  EXPECT_TRUE(page_messages.empty());
}

namespace {
// The first value is -6 for set 0 and -12 for any other set. The second is 0 with peaks and
// -infinity without, a value plain JSON has no number for.
struct fixed_meters_t final : metal_meter_data_provider_it {
  void metal_load_meters(std::vector<float>& out, int which, bool peaks) override {
    out = {which == 0 ? -6.0f : -12.0f, peaks ? 0.0f : -std::numeric_limits<float>::infinity()};
  }
};
}  // namespace

// Values go through meters_body, a text frame and update. The -infinity of silence arrives as
// -1000, while finite values arrive unchanged.
TEST(EditorMeters, ValuesCrossWithSilenceAsAFloor) {
  fixed_meters_t source;
  const json body = meters_body(source);
  const std::string line = encode_frame("meters", body);
  frame_t frame;
  std::string error;
  ASSERT_TRUE(decode_frame(std::string_view(line).substr(0, line.size() - 1), frame, error)) << error;
  remote_meter_data_t received;
  ASSERT_TRUE(received.update(frame.body));
  std::vector<float> out;
  received.metal_load_meters(out, 1, false);
  EXPECT_EQ(out, (std::vector<float>{-12.0f, -1000.0f}));
  received.metal_load_meters(out, 0, true);
  EXPECT_EQ(out, (std::vector<float>{-6.0f, 0.0f}));
  // A malformed update keeps what was there.
  EXPECT_FALSE(received.update({{"pre", "x"}}));
  received.metal_load_meters(out, 0, true);
  EXPECT_EQ(out, (std::vector<float>{-6.0f, 0.0f}));
  // A set index with no data (7) yields an empty vector rather than an error.
  received.metal_load_meters(out, 7, true);
  EXPECT_TRUE(out.empty());
}

TEST(EditorWaveform, BatchesRoundTripAndMalformedOnesAreRefusedWhole) {
  // Two channels times two pixels means each of min and max holds four values. The timestamp needs
  // more than 32 bits, so a narrowing conversion would show up here.
  waveform_batch_t b{123456789012ull, 2, 2, {-0.5f, -0.25f, 0.0f, -1.0f}, {0.5f, 0.25f, 0.0f, 1.0f}};
  const json body = waveform_body({b, b});
  std::vector<waveform_batch_t> got;
  std::string error;
  // The body goes through dump and parse so that the reader sees real text, as it would after the
  // socket.
  ASSERT_TRUE(read_waveform_body(json::parse(body.dump()), got, error)) << error;
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].timestamp_us, b.timestamp_us);
  EXPECT_EQ(got[1].max_values, b.max_values);

  struct case_t {
    const char* why;
    json body;
  } bad[] = {
      {"no batches", json::object()},
      {"not an array", {{"batches", 1}}},
      {"count mismatch", {{"batches", {{{"ts", 1}, {"channels", 2}, {"pixels", 2}, {"min", {0.0}}, {"max", {0.0}}}}}}},
      {"too many channels", {{"batches", {{{"ts", 1}, {"channels", 17}, {"pixels", 0}, {"min", json::array()}, {"max", json::array()}}}}}},
      {"negative pixels", {{"batches", {{{"ts", 1}, {"channels", 1}, {"pixels", -1}, {"min", json::array()}, {"max", json::array()}}}}}},
      {"string values", {{"batches", {{{"ts", 1}, {"channels", 1}, {"pixels", 1}, {"min", {"a"}}, {"max", {0.0}}}}}}},
  };
  for (auto& c : bad) {
    // Filling the output with one batch beforehand shows that a refusal clears it, instead of
    // leaving old or partial batches.
    got.assign(1, b);
    EXPECT_FALSE(read_waveform_body(c.body, got, error)) << c.why;
    EXPECT_TRUE(got.empty()) << c.why;
  }
}

namespace {

// What one side made of a frame: true when it was taken, false when it was refused.
using consumer_fn = std::function<bool(const frame_t&)>;

}  // namespace

// Frames a faulty or hostile peer could write, sent as raw text through the real socket
// (numbers such as 1e300 have no C++ value to build them from) and handed to the reader the
// receiving side uses for that kind. Each is refused without an exception and changes nothing.
TEST_F(split_web_view_test, MalformedFieldsInEitherDirectionAreRefusedWithoutHarm) {
  // The first pump gets past the initial load, so the snapshot below already includes it.
  pump();
  const recording_backend_t::record_t before = rec;
  remote_meter_data_t meters;
  // Seeds each meter set with -6, so the checks below can see whether a bad update overwrote it.
  ASSERT_TRUE(meters.update({{"pre", {-6.0}}, {"pre_peaks", {-6.0}}, {"post", {-6.0}}, {"post_peaks", {-6.0}}}));

  // The host must claim each engine frame and yet leave the recorded engine state as it was. The
  // returned value is true only if something changed, so a refusal reads as false.
  const consumer_fn page_engine = [&](const frame_t& f) {
    EXPECT_TRUE(host->apply(f));  // an engine frame, taken by the host and dropped there
    return rec.loaded_path != before.loaded_path || rec.width != before.width || rec.height != before.height ||
           rec.calls != before.calls || rec.size_w != before.size_w || rec.x != before.x || rec.visible != before.visible;
  };
  // Taken only when update accepts the frame; whatever the result, the seeded -6 must survive.
  const consumer_fn meter_values = [&](const frame_t& f) {
    const bool taken = meters.update(f.body);
    std::vector<float> out;
    meters.metal_load_meters(out, 0, false);
    EXPECT_EQ(out, std::vector<float>{-6.0f});
    return taken;
  };
  const consumer_fn waveform = [](const frame_t& f) {
    std::vector<waveform_batch_t> batches;
    waveform_timing_fields_t timing;
    std::string error;
    // The timing is optional: absent it leaves `error` empty.
    return read_waveform_body(f.body, batches, error) && (read_waveform_timing(f.body, timing, error) || error.empty());
  };
  const consumer_fn meter_layout = [](const frame_t& f) {
    meter_layout_t layout;
    std::string error;
    return read_meter_layout(f.body, layout, error);
  };
  const consumer_fn meter_visible = [](const frame_t& f) {
    bool visible = false;
    std::string error;
    return read_visible(f.body, visible, error);
  };
  // error_reason gives back the fallback when there is no string reason, so any other result
  // counts as taken.
  const consumer_fn editor_error = [](const frame_t& f) { return error_reason(f.body, "fallback") != "fallback"; };

  struct case_t {
    const char* line;  // without the newline
    bool to_helper;
    const consumer_fn* consumer;
  } cases[] = {
      {R"({"t":"load","path":"/p","width":1e300,"height":800})", true, &page_engine},
      {R"({"t":"load","path":"/p","width":500,"height":-3})", true, &page_engine},
      {R"({"t":"load","path":7,"width":500,"height":800})", true, &page_engine},
      {R"({"t":"load","path":"/p","width":500,"height":800,"transparent_background":"yes"})", true, &page_engine},
      {R"({"t":"call","fn":"f","body":"","arg":{}})", true, &page_engine},
      {R"({"t":"view_size","width":1e300,"height":10})", true, &page_engine},
      {R"({"t":"view_top_left","x":"1","y":2})", true, &page_engine},
      {R"({"t":"view_visible","visible":0})", true, &page_engine},
      {R"({"t":"meters","pre":[1e300],"pre_peaks":[],"post":[],"post_peaks":[]})", true, &meter_values},
      {R"({"t":"meters","pre":[true],"pre_peaks":[],"post":[],"post_peaks":[]})", true, &meter_values},
      {R"({"t":"waveform","batches":[{"ts":-1.5,"channels":1,"pixels":1,"min":[0],"max":[0]}]})", true, &waveform},
      {R"({"t":"waveform","batches":[{"ts":1,"channels":3e9,"pixels":1,"min":[0],"max":[0]}]})", true, &waveform},
      {R"({"t":"waveform","batches":[{"ts":1,"channels":1,"pixels":3e9,"min":[0],"max":[0]}]})", true, &waveform},
      {R"({"t":"waveform","batches":[{"ts":1,"channels":1,"pixels":1,"min":[1e300],"max":[0]}]})", true, &waveform},
      {R"({"t":"waveform","batches":[7]})", true, &waveform},
      {R"({"t":"waveform","batches":[],"timing":{"sample_rate":48000,"block_size":1e300,"channels":2,"generation":1}})",
       true, &waveform},
      {R"({"t":"waveform","batches":[],"timing":{"sample_rate":48000,"block_size":512,"channels":2,"generation":-1}})",
       true, &waveform},
      {R"({"t":"meter_layout","channels":1e300,"left":0,"top":0})", true, &meter_layout},
      {R"({"t":"meter_layout","channels":2,"left":1e300,"top":0})", true, &meter_layout},
      {R"({"t":"meter_layout","channels":2,"left":"0","top":0})", true, &meter_layout},
      {R"({"t":"meter_visible","visible":"yes"})", true, &meter_visible},
      {R"({"t":"meter_visible"})", true, &meter_visible},
      {R"({"t":"error","reason":42})", false, &editor_error},
      {R"({"t":"error","reason":{"text":"x"}})", false, &editor_error},
      {R"({"t":"error"})", false, &editor_error},
  };
  // Each line is written raw into the sender's descriptor and read by the other end, so every case
  // crosses a real socket. Each must still decode into exactly one frame. The refusal comes only
  // from the consumer that reads the fields.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string line = std::string(c.line) + "\n";
    const int fd = c.to_helper ? s.editor->fd() : s.helper->fd();
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    const auto frames = (c.to_helper ? s.helper : s.editor)->receive();
    ASSERT_EQ(frames.size(), 1u);
    bool taken = true;
    // taken starts as true, so a consumer that throws also fails the EXPECT_FALSE that follows.
    EXPECT_NO_THROW(taken = (*c.consumer)(frames[0]));
    EXPECT_FALSE(taken);
  }

  // The same kinds well formed are taken: the refusals above are about the bad members.
  EXPECT_EQ(error_reason({{"reason", "No display"}}, "fallback"), "No display");
  meter_layout_t layout;
  std::string error;
  // The third value of meter_layout_body comes back as top, 300.
  EXPECT_TRUE(read_meter_layout(meter_layout_body({12, 20, 300, 0, 120}), layout, error)) << error;
  EXPECT_EQ(layout.top, 300.0f);
}
