// The personal HRTF set: where it lives (the place every mixer of this user looks, so the
// plug-in and the application find the same set) and putting a set the user chose there.
#pragma once

#include <string>

namespace mixer {

/// Control threads: the personal set's path in force: config.json's "personal_sofa_file",
/// else <config folder>/personal.sofa (the config folder follows XDG_CONFIG_HOME), as the
/// mixer reads it.
std::string personal_sofa_path();

/// Worker thread (never the audio thread, and not a UI thread: a set takes long to read and
/// check): checks `source` as a render at `sample_rate` would use it (check_sofa_file) and, if
/// it can be used, copies it to `target` through a temporary file in the same folder that is
/// flushed to disk and renamed over `target`, so that readers see the old set or the new one,
/// never a part. The folder is created when missing. Beside the set it notes the chosen file's
/// name (see personal_sofa_display_name). False with the reason in `error`; `target` is then
/// as it was.
bool install_personal_sofa(const std::string& source, const std::string& target, double sample_rate,
                           std::string* error);

/// Any control thread: the name to show for the set at `target`: the name of the file it was
/// installed from while the set is still the one installed, else the set's own file name; ""
/// when there is no set.
std::string personal_sofa_display_name(const std::string& target);

}  // namespace mixer
