#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, when any is missing.
set -euo pipefail
packages=(
  build-essential cmake ninja-build ccache pkg-config
  libwxgtk3.2-dev wx-common libglib2.0-dev
  # the window names its controls for screen readers through the toolkit's own GTK widgets
  libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format clang-tidy
  xvfb xauth dbus dbus-x11 at-spi2-core libatk-adaptor python3 python3-pyatspi python3-dbusmock python3-gi
  python3-xlib
  imagemagick pkexec gdb
  # the instruction counts of the per-block benchmark (callgrind)
  valgrind
  # the screen reader whose speech the accessibility tests read from its debug output
  orca
  # the message catalogs (msgfmt, xgettext), the locales of the catalogs' languages for the tests
  # (generated below; the decimal-comma test compiles one of its own from their sources) and a
  # font for the Japanese texts
  gettext locales fonts-ipafont-gothic
  # the toolkit's own message catalogs, which the program loads beside its own
  wx3.2-i18n
  libusb-1.0-0-dev libudev-dev udev umockdev libumockdev-dev
  debhelper devscripts lintian appstream desktop-file-utils
)
# Given package names, it sees to those instead.
(($# == 0)) || packages=("$@")
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The locales in which the tests show the window in each catalog's language.
wanted=(de_DE fr_FR es_ES it_IT sv_SE ja_JP)
have=$(locale -a)
for name in "${wanted[@]}"; do
  grep -qix "$name.utf-\?8" <<<"$have" && continue
  echo "Generating the locale $name.UTF-8"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo localedef -i "$name" -f UTF-8 "$name.UTF-8"
done
