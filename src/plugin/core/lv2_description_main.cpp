// tavlin_lv2_description BUNDLE_DIR: corrects the LV2 description JUCE's wrapper wrote into
// the bundle (see lv2_description.h). Run by the build after the wrapper's own step; a
// failure fails the build, since a bundle with wrong controls must not ship.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/atomic_file.h"
#include "plugin/core/channel_layout2.h"
#include "plugin/core/lv2_description.h"

namespace {

bool read(const std::filesystem::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  text = all.str();
  return true;
}

// A failed write leaves the old file.
bool write(const std::filesystem::path& path, const std::string& text) {
  return shared::replace_file_atomically(path.string(), text);
}

int fail(const std::string& message) {
  std::fprintf(stderr, "tavlin_lv2_description: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: tavlin_lv2_description BUNDLE_DIR");
  const std::filesystem::path bundle = argv[1];
  std::string dsp, manifest;
  if (!read(bundle / "dsp.ttl", dsp)) return fail("cannot read " + (bundle / "dsp.ttl").string());
  if (!read(bundle / "manifest.ttl", manifest)) return fail("cannot read " + (bundle / "manifest.ttl").string());

  // The LV2 build's input bus is a 7.1.4 bed in the plug-in's channel order.
  chl2::initialise();
  const chl2::ParsedChannelLayoutDescriptor* d =
      chl2::best_descriptor(chl2::no_family, chl2::wrapper_lv2, plugin_params::c_max_channels);
  if (d == nullptr) return fail("the layout catalogue has no 12-channel bed");

  std::string error;
  if (!lv2_description::rewrite_dsp(dsp, plugin_params::parameter_table(), d->plugin, &error)) return fail(error);
  lv2_description::drop_presets(manifest);
  if (!write(bundle / "dsp.ttl", dsp) || !write(bundle / "manifest.ttl", manifest)) {
    return fail("cannot write the corrected description into " + bundle.string());
  }
  return 0;
}
