#!/usr/bin/env bash
# Redraws agent/resources/images/*.png from make_artwork.cpp.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
c++ -std=c++17 -fPIC -o "$tmp/make_artwork" "$here/make_artwork.cpp" $(pkg-config --cflags --libs Qt5Gui)
QT_QPA_PLATFORM=offscreen "$tmp/make_artwork" "$here/../images"
