#!/bin/sh
# Installs the Debian packages the build and the tests need, only when missing.
# Needs root (or sudo) the first time.
set -eu
pkgs="cmake make
      g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64
      g++-mingw-w64-i686-posix mingw-w64-i686-dev binutils-mingw-w64-i686
      wine wine64 wine32:i386 googletest nsis
      clang clang-tidy clang-format cppcheck
      pulseaudio pulseaudio-utils chromium imagemagick
      lld llvm git osslsigncode openssl zip unzip socat python3"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
# Wine's 32-bit side (for the 32-bit build's tests) comes from the i386 architecture.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y $missing
