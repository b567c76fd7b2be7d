#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks, the
# fuzzers and the demo need. Idempotent: safe to run again.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  qtbase5-dev qtbase5-dev-tools qttools5-dev-tools libqt5svg5-dev
  libprotobuf-dev protobuf-compiler
  libtomcrypt-dev libtommath-dev
  zlib1g-dev liblzma-dev libdivsufsort-dev
  # https: Qt's network module loads OpenSSL 3 at run time; system authorities
  libssl3 ca-certificates
  # tests, benchmarks, fuzzing
  libgtest-dev libgmock-dev libbenchmark-dev
  clang lld lld-13 libclang-rt-14-dev
  xz-utils curl python3 valgrind openssl clang-format
  # reference tools the patch benchmark compares against
  bsdiff xdelta3 zstd
  # cross compilers that build executable fixtures at test time
  lib32gcc-12-dev libc6-dev-i386 gcc-arm-linux-gnueabihf mingw-w64
  # demo and end-to-end tests: the servers, a display without a screen, its
  # window tools and screenshots, and a font for the window
  nginx-light xvfb xauth x11-utils imagemagick fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
