/*
 * Renders speaker channels to two ears. A control thread, holding build_mutex_, builds for each
 * non-LFE speaker an impulse-response pair: the HRIR for its direction plus first-order room
 * reflections made from shortened, low-passed HRIRs. The pairs go into a partitioned filter set
 * that sets_ publishes. On the audio thread, process takes up the newest set, cross-fades between
 * two convolver slots when a set asks for a fade, and adds each room profile's diffuse reverb. It
 * then adds the low-passed LFE sum to both ears and applies a ramped output gain. prepare must run
 * before process produces sound, and every setter rebuilds under the same mutex.
 */
#include "mixer/binaural_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace mixer {

namespace {
// Only a non-LFE speaker straight ahead at exactly 0° azimuth and 0° elevation gets the dialogue
// scales.
bool is_dialogue(const speaker_t& s) { return !s.lfe && s.azimuth_deg == 0.0f && s.elevation_deg == 0.0f; }

// The half-cosine fade-out that ends a shortened reflection, last tap first (towards zero).
std::vector<float> reflection_fade(double rate) {
  const size_t fade = static_cast<size_t>(std::lround(binaural_engine_t::c_reflection_fade_s * rate));
  std::vector<float> w(fade);
  for (size_t i = 0; i < fade; ++i) {
    // x runs over (i+1)/(fade+1), strictly inside (0, 1): with fade = 3, x = 0.25, 0.5, 0.75 gives
    // w ≈ 0.146, 0.5, 0.854. w[0], the smallest, is applied to the very last tap.
    const double x = (static_cast<double>(i) + 1.0) / static_cast<double>(fade + 1);
    w[i] = static_cast<float>(0.5 - 0.5 * std::cos(3.14159265358979 * x));
  }
  return w;
}

// The reflections' low-pass: a Kaiser-windowed sinc with c_reflection_stopband_db of
// attenuation (Kaiser's design formulas for the window's β and the length).
constexpr double c_reflection_stopband_db = 100;

// The delay of the reflections' low-pass at `rate`, in samples: half its length less one.
int reflection_lowpass_delay(double rate) {
  constexpr double c_pi = 3.14159265358979323846;
  const double transition_rad = 2 * c_pi *
      (binaural_engine_t::c_reflection_stopband_hz - binaural_engine_t::c_reflection_lowpass_hz) / rate;
  // Kaiser's length estimate (A - 8) / (2.285 Δω), halved and rounded up, is the half-length; the
  // filter has 2·half + 1 taps, so this is also its group delay.
  return static_cast<int>(std::ceil((c_reflection_stopband_db - 8) / (2.285 * transition_rad) / 2));
}

std::vector<float> reflection_lowpass(double rate) {
  constexpr double c_pi = 3.14159265358979323846;
  const int half = reflection_lowpass_delay(rate);
  // Kaiser's β for attenuation above 50 dB: 0.1102 x 91.3 ≈ 10.06 here.
  const double beta = 0.1102 * (c_reflection_stopband_db - 8.7);
  // The cutoff is the middle of the transition band, in cycles per sample. The centre tap takes
  // the sinc's limit 2·cutoff instead of 0/0.
  const double cutoff = (binaural_engine_t::c_reflection_lowpass_hz + binaural_engine_t::c_reflection_stopband_hz) / 2 / rate;
  std::vector<float> taps(static_cast<size_t>(2 * half + 1));
  for (int i = -half; i <= half; ++i) {
    const double u = static_cast<double>(i) / half;
    const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(1 - u * u)) / std::cyl_bessel_i(0.0, beta);
    const double sinc = i == 0 ? 2 * cutoff : std::sin(2 * c_pi * cutoff * i) / (c_pi * i);
    taps[static_cast<size_t>(i + half)] = static_cast<float>(sinc * window);
  }
  return taps;
}

// Keeps a reflection's HRIR pair up to c_reflection_hrir_s after its onset (the first tap
// within 20 dB of the pair's peak), the end faded out with `fade` (from reflection_fade()).
// What follows is the HRIR's low-level decay, which a diffuse wall reflection does not need;
// shorter reflections leave whole partitions of the filter empty, and the convolver skips those.
void shorten_reflection(hrir_pair_t& pair, double rate, const std::vector<float>& fade) {
  float peak = 0;
  for (const auto* ear : {&pair.left, &pair.right}) {
    for (float v : *ear) peak = std::max(peak, std::fabs(v));
  }
  // An all-zero pair has no onset, so it is left as it is.
  if (peak == 0) return;
  size_t onset = std::numeric_limits<size_t>::max();
  for (const auto* ear : {&pair.left, &pair.right}) {
    for (size_t i = 0; i < ear->size() && i < onset; ++i) {
      // Onset is the earliest tap in either ear within 20 dB of the peak (amplitude 0.1). The i <
      // onset bound stops the second ear's scan at the first ear's onset.
      if (std::fabs((*ear)[i]) >= 0.1f * peak) onset = i;
    }
  }
  const size_t keep = onset + static_cast<size_t>(std::lround(binaural_engine_t::c_reflection_hrir_s * rate));
  for (auto* ear : {&pair.left, &pair.right}) {
    // Ears already no longer than keep are neither cut nor faded.
    if (ear->size() <= keep) continue;
    ear->resize(keep);
    for (size_t i = 0; i < fade.size() && i < keep; ++i) (*ear)[keep - 1 - i] *= fade[i];
  }
}
}  // namespace

binaural_engine_t::~binaural_engine_t() = default;

void binaural_engine_t::prepare(double sample_rate, int max_frames, const std::vector<speaker_t>& speakers,
                                std::shared_ptr<hrtf_source_t> hrtf, int profile, const orientation_t& orientation) {
  std::lock_guard lock(build_mutex_);
  // Everything published is dropped, and the filters are rebuilt from scratch for the new layout.
  sets_.reset();
  current_ = next_ = nullptr;

  sample_rate_ = sample_rate;
  max_frames_ = std::max(max_frames, 1);
  speakers_ = speakers;
  spatial_channels_.clear();
  lfe_channels_.clear();
  // Channel indices are split in input order; the convolver's input i is speaker
  // spatial_channels_[i].
  for (int c = 0; c < static_cast<int>(speakers.size()); ++c) {
    (speakers[static_cast<size_t>(c)].lfe ? lfe_channels_ : spatial_channels_).push_back(c);
  }
  hrtf_ = std::move(hrtf);
  reflection_cache_.clear();
  reflection_fade_ = reflection_fade(sample_rate);
  reflection_lowpass_ = reflection_lowpass(sample_rate);
  profile_ = std::clamp(profile, 0, c_num_profiles - 1);
  orientation_ = orientation;

  // The partitioning fits the longest filter any profile could need, so a later profile switch
  // needs no new layout.
  parts_ = partitioning_t::for_limits(max_frames_, max_filter_taps(*hrtf_));
  convolver_.prepare(static_cast<int>(spatial_channels_.size()), parts_);
  for (int p = 0; p < c_num_profiles; ++p) {
    // Dry profiles get no reverb; each ring counter starts at zero, so a reverb runs only after
    // something feeds it.
    if (!room_for_profile(p).dry) reverb_[p].prepare(room_for_profile(p), sample_rate);
    reverb_ring_samples_[p] = 0;
  }
  spatial_in_.assign(spatial_channels_.size(), nullptr);
  for (auto& slot : out_) {
    for (auto& ear : slot) ear = aligned_floats_t(static_cast<size_t>(max_frames_));
  }
  reverb_in_ = aligned_floats_t(static_cast<size_t>(max_frames_));
  lfe_mix_ = aligned_floats_t(static_cast<size_t>(max_frames_));

  // The first process call snaps the gain to whatever target is stored then, instead of ramping
  // from this value.
  gain_ = gain_target_.load();
  gain_starts_at_target_ = true;
  // At least one sample, so the ramp step never divides by zero.
  ramp_samples_ = std::max(1, static_cast<int>(std::lround(c_gain_ramp_s * sample_rate)));

  // Q of 1/√2 is a Butterworth response. Scaling only the b coefficients scales the whole filter's
  // output by c_lfe_gain.
  biquad_coefficients_t lfe = biquad_coefficients_t::low_pass(c_lfe_cutoff_hz, sample_rate, 0.70710678);
  for (double* b : {&lfe.b0, &lfe.b1, &lfe.b2}) *b *= c_lfe_gain;  // the −3 dB into each ear
  lfe_filter_.set(lfe);

  // Calibration comes first because build_locked reads loudness_gain_.
  calibrate_locked();
  publish_locked(0);
  prepared_ = true;
}

int binaural_engine_t::max_filter_taps(const hrtf_source_t& hrtf) const {
  float longest_s = 0;
  // Scans every profile and speaker, so the result bounds whichever profile is later selected.
  for (int p = 0; p < c_num_profiles; ++p) {
    for (const auto& s : speakers_) {
      float v[3];
      angles_to_direction(s.azimuth_deg, s.elevation_deg, v);
      for (const auto& r : first_order_reflections(room_for_profile(p), v[0], v[1], v[2])) {
        longest_s = std::max(longest_s, r.delay_s);
      }
    }
  }
  // A low-passed reflection ends its filter's delay after the shortened pair would.
  return hrtf.max_hrir_length() + static_cast<int>(std::ceil(longest_s * sample_rate_)) + 1 +
         reflection_lowpass_delay(sample_rate_);
}

const hrir_pair_t& binaural_engine_t::reflection_hrir(float azimuth_deg, float elevation_deg) const {
  // The cache is mutable and filled lazily, one entry per measurement index. It is only reached
  // from calls made under build_mutex_.
  if (reflection_cache_.empty()) {  // emptied whenever hrtf_ changes
    reflection_cache_.assign(static_cast<size_t>(hrtf_->measurement_count()), hrir_pair_t{});
    reflection_cached_.assign(reflection_cache_.size(), 0);
  }
  const auto index = static_cast<size_t>(hrtf_->nearest_measurement(azimuth_deg, elevation_deg));
  if (!reflection_cached_[index]) {
    hrir_pair_t pair = hrtf_->measurement(static_cast<int>(index));
    shorten_reflection(pair, sample_rate_, reflection_fade_);
    const std::vector<float>& lowpass = reflection_lowpass_;
    for (auto* ear : {&pair.left, &pair.right}) {
      // Full convolution: each ear grows by the low-pass's length less one.
      if (!ear->empty()) *ear = convolve_reference(*ear, lowpass, ear->size() + lowpass.size() - 1);
    }
    reflection_cache_[index] = std::move(pair);
    reflection_cached_[index] = 1;
  }
  // The reference stays valid until the cache is next cleared, by prepare or set_hrtf.
  return reflection_cache_[index];
}

std::vector<hrir_pair_t> binaural_engine_t::channel_irs(int profile, const orientation_t& orientation,
                                                        int max_taps) const {
  const room_design_t& room = room_for_profile(profile);
  std::vector<hrir_pair_t> irs;
  irs.reserve(spatial_channels_.size());
  // Room directions are turned into head-relative angles, so both the direct sound and the
  // reflections follow the orientation.
  auto angles = [&](const float room_dir[3], float& az, float& el) {
    float head[3];
    orientation.to_head(room_dir, head);
    direction_to_angles(head, az, el);
  };
  const long lowpass_delay = reflection_lowpass_delay(sample_rate_);
  for (int c : spatial_channels_) {
    const speaker_t& s = speakers_[static_cast<size_t>(c)];
    float v[3], az, el;
    angles_to_direction(s.azimuth_deg, s.elevation_deg, v);
    angles(v, az, el);
    hrir_pair_t ir = hrtf_->hrir(az, el, max_taps);
    const float scale = is_dialogue(s) ? room.dialogue_reflection_scale : 1.0f;
    for (const auto& r : first_order_reflections(room, v[0], v[1], v[2])) {
      const float dir[3] = {r.x, r.y, r.z};
      // Placed earlier by the low-pass's delay, so that it arrives when the room says.
      const long at = std::lround(r.delay_s * sample_rate_) - lowpass_delay;
      const size_t offset = static_cast<size_t>(std::max(at, 0L));
      // A negative position is handled by dropping the reflection's first -at taps instead.
      const size_t skip = static_cast<size_t>(std::max(-at, 0L));
      // A max_taps of zero or less means no cap. Otherwise a reflection that starts past the cap
      // contributes nothing and is skipped before its HRIR is looked up.
      if (max_taps > 0 && offset >= static_cast<size_t>(max_taps)) continue;
      angles(dir, az, el);
      const hrir_pair_t& reflected = reflection_hrir(az, el);
      auto add = [&](std::vector<float>& dest, const std::vector<float>& src) {
        if (src.size() <= skip) return;
        size_t end = offset + src.size() - skip;
        if (max_taps > 0) end = std::min(end, static_cast<size_t>(max_taps));
        // dest grows with zeros when a reflection reaches past the direct HRIR.
        if (dest.size() < end) dest.resize(end, 0.0f);
        for (size_t i = offset; i < end; ++i) dest[i] += r.gain * scale * src[i - offset + skip];
      };
      add(ir.left, reflected.left);
      add(ir.right, reflected.right);
    }
    irs.push_back(std::move(ir));
  }
  return irs;
}

void binaural_engine_t::calibrate_locked() {
  // Energies are summed with pink_energy over both ears of every channel.
  auto energy = [](const std::vector<hrir_pair_t>& irs) {
    double e = 0;
    for (const auto& ir : irs) e += pink_energy(ir.left) + pink_energy(ir.right);
    return e;
  };
  const orientation_t front;
  // Profile 0's filters, facing front, are the reference every other profile is matched to.
  const double dry = energy(channel_irs(0, front));
  for (int p = 0; p < c_num_profiles; ++p) {
    const room_design_t& room = room_for_profile(p);
    if (room.dry) {
      loudness_gain_[p] = 1.0f;
      continue;
    }
    double e = energy(channel_irs(p, front));
    fdn_reverb_t tail;
    tail.prepare(room, sample_rate_);
    // A tail of predelay + 1.5·T60 is rendered from a unit impulse to measure the reverb's energy.
    const size_t length = static_cast<size_t>((room.predelay_s + 1.5 * room.t60_s) * sample_rate_);
    std::vector<float> impulse(length, 0.0f), left(length, 0.0f), right(length, 0.0f);
    impulse[0] = 1.0f;
    tail.process(impulse.data(), static_cast<int>(length), left.data(), right.data());
    const double tail_energy = pink_energy(left) + pink_energy(right);
    for (int c : spatial_channels_) {
      const float send = room.reverb_send * (is_dialogue(speakers_[static_cast<size_t>(c)]) ? room.dialogue_reverb_scale : 1.0f);
      // Each channel's reverb contributes send² times the tail's energy.
      e += static_cast<double>(send) * send * tail_energy;
    }
    // The gain is sqrt(reference / room): a room with four times the reference energy gets 0.5. A
    // zero energy on either side leaves 1.
    loudness_gain_[p] = e > 0 && dry > 0 ? static_cast<float>(std::sqrt(dry / e)) : 1.0f;
  }
}

std::shared_ptr<filter_set_t> binaural_engine_t::build_locked(int profile, bool may_share_tail) {
  auto set = std::make_shared<filter_set_t>();
  set->profile = profile;
  set->hrtf = hrtf_;
  const float gain = loudness_gain_[profile];
  // The tail is reused only for the same profile and the same HRTF object, with the orientation
  // within c_tail_reuse_deg of the last full build.
  const bool share = may_share_tail && shared_tail_.tail && shared_tail_.profile == profile &&
                     shared_tail_.hrtf == hrtf_.get() &&
                     orientation_.angle_to_deg(shared_tail_.orientation) < c_tail_reuse_deg;
  if (share) {
    // With a shared tail, only the first tail_block taps are computed; the rest comes from the
    // earlier build.
    set->filters = std::make_unique<partitioned_filters_t>(
        parts_, channel_irs(profile, orientation_, parts_.tail_block), gain, shared_tail_.tail);
  } else {
    set->filters = std::make_unique<partitioned_filters_t>(parts_, channel_irs(profile, orientation_), gain);
    // Each full build records its tail and orientation for later reuse.
    shared_tail_ = {profile, hrtf_.get(), orientation_, set->filters->tail()};
  }
  const room_design_t& room = room_for_profile(profile);
  for (int c : spatial_channels_) {
    const bool dialogue = is_dialogue(speakers_[static_cast<size_t>(c)]);
    // The loudness gain is folded into each send, so the reverb is matched along with the filters.
    set->reverb_send.push_back(room.dry ? 0.0f : gain * room.reverb_send * (dialogue ? room.dialogue_reverb_scale : 1.0f));
  }
  return set;
}

void binaural_engine_t::publish_locked(int fade_samples, bool for_orientation, bool may_share_tail) {
  auto set = build_locked(profile_, may_share_tail);
  set->fade_samples = fade_samples;
  set->fade_within_block = for_orientation;
  // A set replaced before the audio thread took it goes at once, so sets cannot pile up while
  // nothing renders (a stopped device, a head tracker still sending); sets the audio thread
  // has left are released here, on this control thread.
  sets_.publish(std::move(set));
}

size_t binaural_engine_t::retained_sets() const {
  std::lock_guard lock(build_mutex_);
  return sets_.retained();
}

void binaural_engine_t::set_profile(int profile) {
  std::lock_guard lock(build_mutex_);
  profile_ = std::clamp(profile, 0, c_num_profiles - 1);
  // Before prepare, only the stored profile changes; prepare builds with it later.
  if (prepared_) publish_locked(static_cast<int>(c_profile_fade_s * sample_rate_));
}

void binaural_engine_t::set_hrtf(std::shared_ptr<hrtf_source_t> hrtf) {
  std::lock_guard lock(build_mutex_);
  hrtf_ = std::move(hrtf);
  // Cached indices belong to the old HRTF's measurements. Calibration is redone because the
  // energies change.
  reflection_cache_.clear();
  if (!prepared_) return;
  calibrate_locked();
  publish_locked(static_cast<int>(c_profile_fade_s * sample_rate_));
}

void binaural_engine_t::set_orientation(const orientation_t& orientation, bool share_reflections) {
  std::lock_guard lock(build_mutex_);
  orientation_ = orientation;
  if (prepared_) publish_locked(c_min_orientation_fade_samples, true, share_reflections);
}

bool binaural_engine_t::settle_orientation() {
  std::lock_guard lock(build_mutex_);
  constexpr float c_same_deg = 0.01f;
  // shared_tail_ always describes the newest full build, whatever changed since.
  if (!prepared_ || orientation_.angle_to_deg(shared_tail_.orientation) < c_same_deg) return false;
  publish_locked(c_min_orientation_fade_samples, true, false);
  return true;
}

int binaural_engine_t::profile() const {
  std::lock_guard lock(build_mutex_);
  return profile_;
}

orientation_t binaural_engine_t::orientation() const {
  std::lock_guard lock(build_mutex_);
  return orientation_;
}

std::shared_ptr<hrtf_source_t> binaural_engine_t::hrtf() const {
  std::lock_guard lock(build_mutex_);
  return hrtf_;
}

float binaural_engine_t::loudness_gain(int profile) const {
  std::lock_guard lock(build_mutex_);
  return loudness_gain_[std::clamp(profile, 0, c_num_profiles - 1)];
}

void binaural_engine_t::set_gain_db(float gain_db) {
  // dB to linear amplitude: -6 dB gives ≈ 0.501. Relaxed order is enough, since only the value is
  // read once per block.
  gain_target_.store(std::pow(10.0f, gain_db / 20.0f), std::memory_order_relaxed);
}

void binaural_engine_t::adopt_published(int frames) {
  if (next_ != nullptr) return;  // the next set waits until the cross-fade ends
  const auto taken = sets_.take();
  // At most one new set is adopted per block.
  const filter_set_t* p = taken.snapshot;
  if (p == nullptr) return;
  // Without a current set, or with no fade asked for, the set goes straight into slot 0 with no
  // cross-fade.
  if (current_ == nullptr || p->fade_samples <= 0) {
    current_ = p;
    current_number_ = taken.number;
    convolver_.set_filters(0, p->filters.get());
  } else {
    next_ = p;
    next_number_ = taken.number;
    fade_pos_ = 0;
    // A new orientation that also brings another room or HRTF (published before the audio
    // thread took up that change) fades like one.
    const bool same_room = p->profile == current_->profile && p->hrtf == current_->hrtf;
    if (p->fade_within_block && same_room) {
      // An orientation-only fade lasts at least a whole block: with 256 frames and 64 fade
      // samples, it is 256.
      fade_len_ = std::max(frames, p->fade_samples);
    } else {
      fade_len_ = p->fade_within_block ? static_cast<int>(c_profile_fade_s * sample_rate_) : p->fade_samples;
    }
    convolver_.set_filters(1, p->filters.get());
  }
  // Marks the sets numbered before the current one as left by the audio thread.
  sets_.release_before(current_number_);
}

void binaural_engine_t::mix_reverb(const float* const* in, int frames, const filter_set_t* from,
                                   const filter_set_t* to) {
  const size_t channels = spatial_channels_.size();
  for (int p = 0; p < c_num_profiles; ++p) {
    // Every prepared reverb is visited, including ones no longer fed, so their tails can ring out.
    if (!reverb_[p].prepared()) continue;
    const bool feeds_from = from->profile == p;
    const bool feeds_to = to != nullptr && to->profile == p;
    if (!feeds_from && !feeds_to) {
      if (reverb_ring_samples_[p] <= 0) continue;
      // A reverb no longer fed keeps rendering its tail until the counter runs out, then is reset.
      reverb_ring_samples_[p] -= frames;
      if (reverb_ring_samples_[p] <= 0) {
        reverb_[p].reset();
        continue;
      }
    } else {
      const room_design_t& room = room_for_profile(p);
      // For example, 20 ms predelay and a 0.5 s T60 at 48 kHz give 1.02 x 48000 = 48960 samples of
      // ring-out.
      reverb_ring_samples_[p] = static_cast<int>((room.predelay_s + 2.0 * room.t60_s) * sample_rate_);
    }
    float* mix = reverb_in_.data();
    std::fill_n(mix, frames, 0.0f);
    for (size_t c = 0; c < channels; ++c) {
      const float* x = in[c];
      if (x == nullptr) continue;
      // A profile fed by only one side fades its send from or to zero.
      const float a = feeds_from ? from->reverb_send[c] : 0.0f;
      const float b = feeds_to ? to->reverb_send[c] : 0.0f;
      if (to == nullptr || a == b) {
        for (int n = 0; n < frames; ++n) mix[n] += a * x[n];
      } else {
        const float len = static_cast<float>(fade_len_);
        for (int n = 0; n < frames; ++n) {
          // Uses the same weight as the filter cross-fade: with len 256 at fade_pos 0, n = 0 gives
          // 1/256, and the last sample of the fade gives 1.
          const float w = std::min(1.0f, static_cast<float>(fade_pos_ + n + 1) / len);
          mix[n] += (a + w * (b - a)) * x[n];
        }
      }
    }
    // The tail is diffuse: it does not follow the head.
    float* left = out_[0][0].data();
    float* right = out_[0][1].data();
    reverb_[p].process(mix, frames, left, right);
  }
}

void binaural_engine_t::process(const float* const* in, int frames, float* left, float* right) {
  adopt_published(frames);
  if (current_ == nullptr) {
    std::fill_n(left, frames, 0.0f);
    std::fill_n(right, frames, 0.0f);
    return;
  }
  // in must have an entry for every speaker index; null entries are skipped later by the reverb
  // send.
  for (size_t i = 0; i < spatial_channels_.size(); ++i) spatial_in_[i] = in[spatial_channels_[i]];
  float* const outs[2][2] = {{out_[0][0].data(), out_[0][1].data()}, {out_[1][0].data(), out_[1][1].data()}};
  // Both slots are convolved; slot 1 is used only while a cross-fade runs.
  convolver_.process(spatial_in_.data(), frames, outs);

  if (next_ != nullptr) {
    const float len = static_cast<float>(fade_len_);
    for (int n = 0; n < frames; ++n) {
      const float w = std::min(1.0f, static_cast<float>(fade_pos_ + n + 1) / len);
      // Slot 0 becomes the blend of old and new, so everything after reads slot 0 alone.
      outs[0][0][n] += w * (outs[1][0][n] - outs[0][0][n]);
      outs[0][1][n] += w * (outs[1][1][n] - outs[0][1][n]);
    }
  }
  mix_reverb(spatial_in_.data(), frames, current_, next_);
  if (next_ != nullptr) {
    fade_pos_ += frames;
    // Once the fade is complete, slot 1's filters become slot 0, and the next block is rendered by
    // the new set alone.
    if (fade_pos_ >= fade_len_) {
      convolver_.promote_slot1();
      current_ = next_;
      current_number_ = next_number_;
      next_ = nullptr;
      sets_.release_before(current_number_);
    }
  }

  // LFE: summed, low-passed, equal to both ears.
  float* lfe = lfe_mix_.data();
  const bool has_lfe = !lfe_channels_.empty();
  if (has_lfe) {
    std::fill_n(lfe, frames, 0.0f);
    for (int c : lfe_channels_) {
      if (in[c] == nullptr) continue;
      for (int n = 0; n < frames; ++n) lfe[n] += in[c][n];
    }
    lfe_filter_.process(lfe, frames);
  }

  const float target = gain_target_.load(std::memory_order_relaxed);
  if (gain_starts_at_target_) {
    // Front ends set their stored gain after preparing: it holds from the first sample.
    gain_ = ramp_from_ = ramp_to_ = target;
    ramp_done_ = ramp_samples_;
    gain_starts_at_target_ = false;
  }
  // A new target restarts a full-length ramp from the current gain, even partway through a ramp.
  if (target != ramp_to_) {  // a new target: ramp from wherever the gain is now
    ramp_from_ = gain_;
    ramp_to_ = target;
    ramp_done_ = 0;
  }
  const float* l = outs[0][0];
  const float* r = outs[0][1];
  // Without LFE channels, the zeroed buffer lets the same loops run unchanged.
  if (!has_lfe) std::fill_n(lfe, frames, 0.0f);
  if (ramp_done_ >= ramp_samples_) {
    gain_ = target;  // settled: a plain (vectorised) multiply
    for (int n = 0; n < frames; ++n) {
      left[n] = target * (l[n] + lfe[n]);
      right[n] = target * (r[n] + lfe[n]);
    }
    return;
  }
  // For example, 480 ramp samples from 1.0 to 0.5 step by about -0.00104 per sample.
  const float step = (ramp_to_ - ramp_from_) / static_cast<float>(ramp_samples_);
  for (int n = 0; n < frames; ++n) {
    // ramp_done_ stops at ramp_samples_, so later samples of the block hold the target.
    if (ramp_done_ < ramp_samples_) ++ramp_done_;
    // The last step lands on the target itself, not on a sum of rounded steps.
    const float gain = ramp_done_ >= ramp_samples_ ? ramp_to_ : ramp_from_ + step * static_cast<float>(ramp_done_);
    left[n] = gain * (l[n] + lfe[n]);
    right[n] = gain * (r[n] + lfe[n]);
    gain_ = gain;
  }
}

}  // namespace mixer
