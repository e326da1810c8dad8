#!/usr/bin/env bash
# Builds the Debian packages from a clean copy of the tree with dpkg-buildpackage, lints them,
# validates the desktop entry and the AppStream metainfo, installs them with apt-get, starts the
# installed updater against the installed simulated instrument under Xvfb and checks its start-up
# texts, then removes the packages again. Needs root (or sudo) for apt-get. The packages and the
# logs are kept in artifacts/package/.
# Packages of ours that the machine had before are left as they were: the check then installs
# nothing and removes nothing, says so and exits 77 after the build and the lint.
#   CENDRA_PACKAGE_JOBS  parallel jobs of the package build (default 2)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/deps.sh

sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
packages=(cendra-os-update cendra-sim)
# Installed, or removed with its configuration files kept: either way not ours to touch.
present=()
for package in "${packages[@]}"; do
  state=$(dpkg-query -W -f='${db:Status-Status} ${Version}' "$package" 2>/dev/null || true)
  if [ -n "$state" ] && [ "${state%% *}" != not-installed ]; then
    present+=("$package ${state#* } (${state%% *})")
  fi
done

out=$root/artifacts/package
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d /tmp/cendra-package-XXXXXX)
installed=
cleanup() {
  if [ -n "$installed" ]; then
    $sudo apt-get purge -y -qq "${packages[@]}" >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== copying the tree (tracked and new files, no build output) to $work/src"
mkdir "$work/src"
git ls-files -z --cached --others --exclude-standard |
  (while IFS= read -r -d '' file; do [ -e "$file" ] && printf '%s\0' "$file"; done) |
  tar -cf - --null -T - | tar -xf - -C "$work/src"

echo "== dpkg-buildpackage -us -uc -b (log: $out/build.log)"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/cendra-ccache}
export CCACHE_BASEDIR="$work/src" CCACHE_NOHASHDIR=1
if ! (cd "$work/src" &&
  DEB_BUILD_OPTIONS="parallel=${CENDRA_PACKAGE_JOBS:-2}" dpkg-buildpackage -us -uc -b) \
  >"$out/build.log" 2>&1; then
  tail -40 "$out/build.log" >&2
  echo "The package build failed; see $out/build.log" >&2
  exit 1
fi
cp "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
ls -l "$out"/*.deb
for deb in "$out"/*.deb; do
  echo "-- $(basename "$deb")"
  dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ {print "  " $6}'
done

echo "== lintian"
lintian --fail-on error --info "$out"/*.changes | tee "$out/lintian.log"

echo "== desktop entry and AppStream metainfo, as packaged"
dpkg-deb -x "$out"/cendra-os-update_*.deb "$work/unpacked"
desktop-file-validate "$work/unpacked/usr/share/applications/cendra-os-update.desktop"
appstreamcli validate --no-net "$work"/unpacked/usr/share/metainfo/*.metainfo.xml |
  tee "$out/appstream.log"

if ((${#present[@]})); then
  echo "== apt-get install: SKIPPED, the machine has packages of ours, which stay as they were:"
  printf '   %s\n' "${present[@]}"
  echo "   Remove them (apt-get purge ${packages[*]}) to have the packages installed, started and"
  echo "   removed again."
  exit 77
fi

echo "== apt-get install"
installed=yes
$sudo apt-get install -y -qq "$out"/cendra-os-update_*.deb "$out"/cendra-sim_*.deb
for file in /usr/bin/cendra-os-update /usr/bin/cendra-update /usr/bin/cendra-sim \
  /usr/bin/cendra-mkimage /usr/lib/udev/rules.d/70-harrik-usb.rules \
  "/etc/harrik/registry/HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver/Version"; do
  [ -e "$file" ] || { echo "missing after installation: $file" >&2; exit 1; }
done
cmp /usr/lib/udev/rules.d/70-harrik-usb.rules app/res/70-harrik-usb.rules

echo "== the installed updater against the installed simulator"
# The start-up texts are compared as written: in the C locale.
LC_ALL=C LANGUAGE= CENDRA_ARTIFACTS="$out" PYTHONPATH="$root/tests/e2e/harness" \
  PYTHONDONTWRITEBYTECODE=1 PYTHONWARNINGS=ignore \
  CENDRA_OS_UPDATE=/usr/bin/cendra-os-update CENDRA_SIM=/usr/bin/cendra-sim \
  /usr/bin/python3 "$root/scripts/package_startup.py"

echo "== apt-get purge"
$sudo apt-get purge -y -qq "${packages[@]}"
installed=
for file in /usr/bin/cendra-os-update /usr/bin/cendra-update /usr/bin/cendra-sim \
  /usr/lib/udev/rules.d/70-harrik-usb.rules \
  "/etc/harrik/registry/HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver/Version"; do
  if [ -e "$file" ]; then
    echo "left behind after removal: $file" >&2
    exit 1
  fi
done
echo "Package check passed; packages and logs in $out"
