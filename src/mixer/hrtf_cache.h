// The on-disk cache of HRTF sets at the render rate, so that a process does not read and
// resample the same SOFA file again on every start. One file per set and rate under
// ${XDG_CACHE_HOME:-$HOME/.cache}/com.kelvadorine.tavlin/, named after the SOFA file's path,
// size and modification time and the render rate; a changed file gets a new entry. Entries are
// written through a temporary file and renamed, and checked (sizes, checksum, values) when
// read: a damaged entry is ignored and the SOFA file read instead. Control threads only.
#pragma once

#include <sys/stat.h>

#include <string>

namespace mixer {

class hrtf_source_t;

/// What identifies a set at a rate: the path, the file's size and modification time, the rate.
std::string hrtf_cache_key(const std::string& path, const struct stat& st, double sample_rate);
/// Fills `source` from the cache entry for `key`; false when there is none or it is unusable.
bool hrtf_cache_read(const std::string& key, hrtf_source_t& source);
/// Stores `source` under `key`; failures only cost the next start the time to read the file.
void hrtf_cache_write(const std::string& key, const hrtf_source_t& source);
/// The folder of the cache entries.
std::string mixer_cache_folder();

}  // namespace mixer
