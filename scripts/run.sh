#!/usr/bin/env bash
# Installs dependencies, builds, and runs the main job on its built-in default.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
scripts/build.sh build -DTAVLIN_BUILD_TESTS=OFF -DTAVLIN_BUILD_BENCH=OFF
if [[ -x build/apps/tavlin-render ]]; then
  exec build/apps/tavlin-render "$@"
fi
echo "run.sh: built the render core; the offline binaural renderer (the main job) is not part of this build yet."
