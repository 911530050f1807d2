// Pages ship in an "html" folder beside the executable (build tree) or in ../share/tavlin
// (installed); the image that holds `anchor` tells which program is asking.
#include <dlfcn.h>

#include <filesystem>

#include "foundation/lgr.h"
#include "ui/web_view.h"

std::string find_html_path(const void* anchor, const char* hint, const char* relative) {
  Dl_info info{};
  if (dladdr(anchor, &info) == 0 || info.dli_fname == nullptr) {
    lgr_err(0x40, "desktop_utils, find_html_path - cannot find library for a path: %s",
            static_cast<const char*>(anchor));
    return {};
  }
  std::error_code ec;
  // The main program's dli_fname is argv[0] as given; the kernel's link is always absolute.
  std::filesystem::path image = std::filesystem::canonical(info.dli_fname, ec);
  if (ec) image = std::filesystem::canonical("/proc/self/exe", ec);
  const std::filesystem::path folder = image.parent_path();
  for (const auto& candidate : {folder / relative, folder / ".." / "share" / "tavlin" / relative}) {
    if (std::filesystem::is_regular_file(candidate, ec)) return std::filesystem::weakly_canonical(candidate, ec).string();
  }
  lgr_err(0x2010, "desktop_utils, find_html_path - cannot find bundle for %s %s %s", static_cast<const char*>(anchor),
          hint != nullptr ? hint : "", relative);
  return {};
}
