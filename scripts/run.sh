#!/usr/bin/env bash
# Installs dependencies, builds the offline renderer, and runs it. Without arguments it renders
# the built-in 7.1.4 channel-walk demo and prints what each ear receives; with arguments it
# passes them on (tavlin-render IN OUT [options], see --help).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
cmake -S "$root" -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVLIN_BUILD_TESTS=OFF -DTAVLIN_BUILD_BENCH=OFF >/dev/null
cmake --build build --target tavlin_render_app --parallel "$(nproc)"
exec build/apps/tavlin-render "$@"
