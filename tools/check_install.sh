#!/bin/bash
# Installs each shipped package alone from a build directory, with the packages it requires
# (their install components), into PREFIX/<package>, and compiles one translation unit of
# every header installed there with the package's pkg-config flags.
#   tools/check_install.sh BUILD_DIR PREFIX
set -euo pipefail
build=$1
prefix=$2
pcdir="$build/pkgconfig"

# The package and, depth first, those of ours it requires.
closure() {
  echo "$1"
  local r
  for r in $(PKG_CONFIG_PATH="$pcdir" pkg-config --print-requires "$1" | awk '{print $1}'); do
    if [ -f "$pcdir/$r.pc" ]; then closure "$r"; fi
  done
}

for pc in "$pcdir"/*.pc; do
  pkg=$(basename "$pc" .pc)
  dest="$prefix/$pkg"
  for component in $(closure "$pkg" | sort -u); do
    cmake --install "$build" --prefix "$dest" --component "$component" >/dev/null
  done
  (cd "$dest/include/kvor" && find . -name '*.h' | sort | sed 's|^\./\(.*\)$|#include "\1"|') >"$dest/headers.cpp"
  libdir=$(dirname "$(find "$dest" -name "$pkg.pc")")
  # shellcheck disable=SC2046  # the flags are words
  g++ -std=c++20 -fsyntax-only -Wall -Wextra -Werror "$dest/headers.cpp" \
    $(PKG_CONFIG_PATH="$libdir" pkg-config --cflags "$pkg")
  echo "$pkg alone: $(grep -c include "$dest/headers.cpp") headers compile"
done
