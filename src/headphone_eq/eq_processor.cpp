#include "headphone_eq/eq_processor.h"

#include <algorithm>
#include <cmath>

namespace headphone_eq {

eq_processor_t::eq_processor_t() = default;
eq_processor_t::~eq_processor_t() = default;

bool eq_processor_t::prepare(double sample_rate_hz, int max_block_frames, std::string* error) {
  std::lock_guard control(control_mutex_);
  sample_rate_hz_ = sample_rate_hz;
  max_block_frames_ = std::max(1, max_block_frames);
  fade_frames_ = std::max(1, static_cast<int>(std::lround(c_eq_fade_s * sample_rate_hz)));
  for (auto& bank : state_banks_) bank.assign(static_cast<size_t>(c_max_section_pairs), section_pair_state_t{});
  incoming_left_.assign(static_cast<size_t>(max_block_frames_), 0.0f);
  incoming_right_.assign(static_cast<size_t>(max_block_frames_), 0.0f);
  chains_.reset();
  current_ = incoming_ = nullptr;
  fading_ = false;
  const bool designed = publish_locked(settings_, enabled_, error);
  if (!designed) chains_.publish(nullptr);
  adopt_published();
  return designed;
}

// process() is not running: the published set is taken up directly, so playback starts with it.
void eq_processor_t::adopt_published() {
  if (const auto taken = chains_.take()) {
    current_ = taken.snapshot;
    chains_.release_before(taken.number);
  }
}

bool eq_processor_t::set_settings(std::shared_ptr<const eq_settings_t> settings, std::string* error) {
  std::lock_guard control(control_mutex_);
  if (sample_rate_hz_ > 0 && !publish_locked(settings, enabled_, error)) return false;
  settings_ = std::move(settings);
  return true;
}

void eq_processor_t::set_enabled(bool enabled) {
  std::lock_guard control(control_mutex_);
  if (enabled == enabled_) return;
  // Off always works. On designs what prepare() or set_settings() accepted at this rate; only a
  // set prepare() already refused fails here again, and then the sound stays unchanged.
  if (sample_rate_hz_ > 0) publish_locked(settings_, enabled, nullptr);
  enabled_ = enabled;
}

bool eq_processor_t::enabled() const {
  std::lock_guard control(control_mutex_);
  return enabled_;
}

void eq_processor_t::collect() { chains_.collect(); }

bool eq_processor_t::publish_locked(std::shared_ptr<const eq_settings_t> settings, bool enabled, std::string* error) {
  if (!enabled || !settings) {
    chains_.publish(nullptr);
    return true;
  }
  auto chain = design_chain(*settings, sample_rate_hz_, error);
  if (!chain) return false;
  chains_.publish(std::shared_ptr<const eq_chain_t>(std::make_shared<eq_chain_t>(std::move(*chain))));
  return true;
}

void eq_processor_t::process(float* left, float* right, int frames) {
  for (int done = 0; done < frames && max_block_frames_ > 0;) {
    const int part = std::min(frames - done, max_block_frames_);
    process_part(left + done, right + done, part);
    done += part;
  }
}

void eq_processor_t::process_part(float* left, float* right, int frames) {
  if (!fading_) begin_fade_if_changed();
  if (fading_) {
    crossfade(left, right, frames);
  } else {
    run_chain(current_, state_banks_[current_bank_].data(), left, right, frames);
  }
}

// A change published during a fade waits for its end (at most c_eq_fade_s): the audio thread
// then reads only two sets at a time and keeps just one spare bank of filter state.
void eq_processor_t::begin_fade_if_changed() {
  const auto taken = chains_.take();
  if (!taken) return;
  incoming_ = taken.snapshot;
  incoming_number_ = taken.number;
  auto& bank = state_banks_[1 - current_bank_];
  std::fill(bank.begin(), bank.end(), section_pair_state_t{});
  faded_frames_ = 0;
  fading_ = true;
}

// Both sets run on the block; the output moves linearly from the old one's to the new one's.
void eq_processor_t::crossfade(float* left, float* right, int frames) {
  std::copy(left, left + frames, incoming_left_.begin());
  std::copy(right, right + frames, incoming_right_.begin());
  run_chain(current_, state_banks_[current_bank_].data(), left, right, frames);
  run_chain(incoming_, state_banks_[1 - current_bank_].data(), incoming_left_.data(), incoming_right_.data(), frames);
  const float step = 1.0f / static_cast<float>(fade_frames_);
  for (int n = 0; n < frames; ++n) {
    const float weight = std::min(1.0f, static_cast<float>(faded_frames_ + n + 1) * step);
    left[n] += weight * (incoming_left_[static_cast<size_t>(n)] - left[n]);
    right[n] += weight * (incoming_right_[static_cast<size_t>(n)] - right[n]);
  }
  faded_frames_ += frames;
  if (faded_frames_ < fade_frames_) return;
  current_ = incoming_;
  current_bank_ = 1 - current_bank_;
  fading_ = false;
  chains_.release_before(incoming_number_);  // the old set may now be freed, on a control thread
}

}  // namespace headphone_eq
