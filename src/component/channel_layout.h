// Channel layout tags understood by the spatial mixer. A tag's high 16 bits number the
// layout, its low 16 bits give the channel count.
#pragma once

#include <cstdint>

namespace au {

constexpr uint32_t layout_tag_stereo = 0x00650002;       // L R
constexpr uint32_t layout_tag_mpeg_5_0_a = 0x00750005;   // L R C Ls Rs
constexpr uint32_t layout_tag_mpeg_5_1_a = 0x00790006;   // L R C LFE Ls Rs
constexpr uint32_t layout_tag_wave_7_1 = 0x00BD0008;     // L R C LFE Rls Rrs Lss Rss
constexpr uint32_t layout_tag_atmos_7_1_2 = 0x00C4000A;  // 7.1.2
constexpr uint32_t layout_tag_atmos_7_1_4 = 0x00C0000C;  // L R C LFE Lss Rss Rls Rrs Ltf Rtf Ltr Rtr
constexpr uint32_t layout_tag_layout_203 = 0x00CB000E;   // 14 channels
constexpr uint32_t layout_tag_atmos_9_1_6 = 0x00C10010;  // 16 channels
constexpr uint32_t layout_tag_unknown = 0xFFFF0000;
constexpr uint32_t layout_tag_discrete_in_order = 147u << 16;  // low 16 bits: channel count

constexpr uint32_t layout_tag_channel_count(uint32_t tag) { return tag & 0xFFFFu; }

}  // namespace au
