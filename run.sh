#!/usr/bin/env bash
# Installs what is missing, builds and starts CorvaneZyle.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/setup-deps.sh
BUILD=${CORVANE_BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD" -j "$(bash scripts/usable-cores.sh)" --target CorvaneZyle
exec "$BUILD/src/CorvaneZyle" "$@"
