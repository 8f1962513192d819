#!/usr/bin/env bash
# Prints the prefix of zlib built for the Windows target (include/, lib/libz.a),
# building it first when it is missing: from Debian's source package into
# ~/.cache/brasswick-windows/zlib-<upstream version>/, marked done by a ".built"
# file, the same place and mark scripts/build-windows uses, so either reuses the
# other's build.
#
#   tests/windows/setup_zlib.sh
set -euo pipefail
cache="${XDG_CACHE_HOME:-$HOME/.cache}/brasswick-windows"
mapfile -t versions < <(apt-cache showsrc --only-source zlib 2>/dev/null |
  awk '/^Version:/ {print $2}' | sort -rV)
((${#versions[@]})) || { echo "setup_zlib: no zlib source package (deb-src missing?)" >&2; exit 1; }
upstream="${versions[0]#*:}"
upstream="${upstream%-*}"
prefix="$cache/zlib-$upstream"
if [[ ! -f "$prefix/.built" ]]; then
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  # Any Debian revision of the upstream version serves (a mirror may lack the
  # newest one); only its upstream tarball is used.
  tarball=""
  for v in "${versions[@]}"; do
    [[ "$v" == *"$upstream"* ]] || continue
    (cd "$work" && apt-get source --download-only -qq "zlib=$v" >/dev/null 2>&1) || true
    tarball="$(find "$work" -maxdepth 1 -name "zlib_$upstream.orig.tar.*" ! -name '*.asc' | head -n1)"
    [[ -z "$tarball" ]] || break
  done
  [[ -n "$tarball" ]] || { echo "setup_zlib: cannot fetch the zlib source" >&2; exit 1; }
  tar -xf "$tarball" -C "$work"
  src="$(find "$work" -mindepth 1 -maxdepth 1 -type d | head -n1)"
  rm -rf "$prefix"
  mkdir -p "$prefix/include" "$prefix/lib"
  for c in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do
    nice -n 10 x86_64-w64-mingw32-gcc-posix -O2 -g0 -DNDEBUG -c "$src/$c.c" -o "$work/$c.o"
  done
  x86_64-w64-mingw32-gcc-ar-posix rcs "$prefix/lib/libz.a" "$work"/*.o
  cp "$src/zlib.h" "$src/zconf.h" "$prefix/include/"
  touch "$prefix/.built"
fi
echo "$prefix"
