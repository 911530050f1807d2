#!/usr/bin/env bash
# Builds the Debian package into build/ (tavlin_VERSION_ARCH.deb) from the same install rules
# as `cmake --install`: installs what is needed, builds what is not built yet, runs CPack.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
# An existing build folder keeps its options (tests stay configured); a new one builds only
# what the package holds.
if [[ -f build/CMakeCache.txt ]]; then
  scripts/build.sh build -DTAVLIN_BUILD_PLUGIN=ON
else
  scripts/build.sh build -DTAVLIN_BUILD_PLUGIN=ON -DTAVLIN_BUILD_TESTS=OFF -DTAVLIN_BUILD_BENCH=OFF
fi
(cd build && cpack -G DEB)
ls -l build/tavlin_*.deb
