#!/usr/bin/env bash
# build.sh BUILD_DIR [cmake options...] [--target TARGET...]: configures (once) and builds with
# Ninja: everything, or only the named targets.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$1"; shift
options=()
targets=()
while (($#)); do
  if [[ "$1" == "--target" ]]; then
    shift
    targets=("$@")
    break
  fi
  options+=("$1")
  shift
done
cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${options[@]}" >/dev/null
cmake --build "$build_dir" --parallel "$(nproc)" ${targets[@]+--target "${targets[@]}"}
