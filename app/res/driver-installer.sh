#!/bin/sh
# Stand-in for the Harrik USB Driver installer, carried as the driver installer (resource BIN 105)
# by builds that are given no installer of their own. It installs no driver: it only records the
# driver's version where the updater looks for it, the "Version" value of the key
# \SOFTWARE\Harrik\Harrik USB Driver under HKEY_CLASSES_ROOT in the registry file tree (root
# /etc/harrik/registry, or $HARRIK_REGISTRY_DIR when set and not empty). Undo it by removing that
# file. Arguments are ignored.

version=3.02_4
root=${HARRIK_REGISTRY_DIR:-/etc/harrik/registry}
key="$root/HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver"
value="$key/Version"

fail() {
    printf 'Harrik USB Driver setup: %s\n' "$1" >&2
    exit 1
}

# The updater runs as an ordinary user and must be able to read what root writes here.
umask 022

mkdir -p -- "$key" || fail "cannot create the registry key $key"
# mv would put the new value inside a directory of that name instead of in its place.
if [ -d "$value" ]; then
    fail "$value is a directory, not a value"
fi
new=$(mktemp -- "$key/.Version.XXXXXX") || fail "cannot write in the registry key $key"
trap 'rm -f -- "$new"' EXIT
printf '%s\n' "$version" >"$new" || fail "cannot write $new"
chmod 644 -- "$new" || fail "cannot set the mode of $new"
mv -f -- "$new" "$value" || fail "cannot record the version in $value"
trap - EXIT
printf 'Harrik USB Driver %s is installed.\n' "$version"
