// Headphone compensation: the parametric equaliser settings that headphone-measurement databases
// publish for equaliser software, designed as biquads at the render rate and run on the
// binaural stereo pair (both ears alike).
//
// Typical use: read_eq_file() on a control thread, hand the settings to an eq_processor_t,
// prepare() it at the start of playback, process() each rendered stereo block on the audio thread.
#pragma once

#include "headphone_eq/biquad.h"
#include "headphone_eq/eq_chain.h"
#include "headphone_eq/eq_parser.h"
#include "headphone_eq/eq_processor.h"
#include "headphone_eq/eq_settings.h"
