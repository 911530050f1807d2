#include "mixer/speaker_layout.h"

#include "component/channel_layout.h"

namespace mixer {
namespace {

// Loudspeaker angles follow ITU-R BS.775-3 (5.1: front pair ±30°, surrounds ±110°) and
// ITU-R BS.2051-3 (System I 0+7+0: sides ±90°, rear surrounds ±135°; System J 4+7+0:
// upper front ±45°/+30°, upper rear ±135°/+30°; System H 9+10+3 for wides ±60° and the
// upper side pair ±90°/+30°). The order of each row is the mixer's channel order for the tag.
constexpr speaker_t L{30, 0}, R{-30, 0}, C{0, 0}, LFE{0, 0, true};
constexpr speaker_t Ls{110, 0}, Rs{-110, 0};       // 5.x surrounds (BS.775)
constexpr speaker_t Lss{90, 0}, Rss{-90, 0};       // side surrounds (BS.2051)
constexpr speaker_t Lrs{135, 0}, Rrs{-135, 0};     // rear surrounds (BS.2051)
constexpr speaker_t Lw{60, 0}, Rw{-60, 0};         // front wides (BS.2051 System H)
constexpr speaker_t Ltf{45, 30}, Rtf{-45, 30};     // upper front (BS.2051 U+045)
constexpr speaker_t Ltm{90, 30}, Rtm{-90, 30};     // upper side (BS.2051 U+090)
constexpr speaker_t Ltr{135, 30}, Rtr{-135, 30};   // upper rear (BS.2051 U+135)

struct table_entry_t {
  uint32_t tag;
  std::vector<speaker_t> speakers;
};

const std::vector<table_entry_t>& table() {
  static const std::vector<table_entry_t> entries{
      {au::layout_tag_stereo, {L, R}},
      {au::layout_tag_mpeg_5_0_a, {L, R, C, Ls, Rs}},
      {au::layout_tag_mpeg_5_1_a, {L, R, C, LFE, Ls, Rs}},
      {au::layout_tag_wave_7_1, {L, R, C, LFE, Lrs, Rrs, Lss, Rss}},
      {au::layout_tag_atmos_7_1_2, {L, R, C, LFE, Lss, Rss, Lrs, Rrs, Ltm, Rtm}},
      {au::layout_tag_atmos_7_1_4, {L, R, C, LFE, Lss, Rss, Lrs, Rrs, Ltf, Rtf, Ltr, Rtr}},
      // 7.1.6: 7.1.4 with the upper side pair between the front and rear height pairs.
      {au::layout_tag_layout_203, {L, R, C, LFE, Lss, Rss, Lrs, Rrs, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr}},
      {au::layout_tag_atmos_9_1_6,
       {L, R, C, LFE, Lss, Rss, Lrs, Rrs, Lw, Rw, Ltf, Rtf, Ltm, Rtm, Ltr, Rtr}},
  };
  return entries;
}

// Unknown layouts: N speakers evenly spaced on the horizontal circle, the first at the front,
// then counter-clockwise (to the left), so that nothing is lost and every channel is audible.
std::vector<speaker_t> ring(uint32_t channels) {
  std::vector<speaker_t> out(channels);
  for (uint32_t i = 0; i < channels; ++i) {
    float az = 360.0f * static_cast<float>(i) / static_cast<float>(channels);
    out[i].azimuth_deg = az > 180.0f ? az - 360.0f : az;
  }
  return out;
}

}  // namespace

speaker_layout_t speakers_for_layout(uint32_t tag, uint32_t channels) {
  for (const auto& e : table()) {
    if (e.tag == tag && e.speakers.size() == channels) return {e.speakers, true};
  }
  for (const auto& e : table()) {
    if (e.speakers.size() == channels) return {e.speakers, false};
  }
  return {ring(channels), false};
}

}  // namespace mixer
