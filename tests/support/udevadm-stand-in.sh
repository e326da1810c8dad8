#!/bin/sh
# Stands in for udevadm in the driver installer's tests (named by HARRIK_UDEVADM): appends one line
# per call to $CENDRA_UDEVADM_LOG saying how it was called and whether, at that moment, the rule
# stands in the rules folder ($HARRIK_UDEV_RULES_DIR) and the driver's version in the registry tree
# ($HARRIK_REGISTRY_DIR), so that the order of the installer's steps shows. A call whose first
# argument is $CENDRA_UDEVADM_FAIL (control or trigger) fails as udevadm does when udevd is away.
# A trigger that succeeds re-plugs the simulated instrument whose process is
# $CENDRA_UDEVADM_REPLUG_PID (cendra-sim --usb: SIGUSR2), as udev's re-sent "add" events bring the
# instrument to the program anew with the rule applied.
rule=absent
[ ! -e "$HARRIK_UDEV_RULES_DIR/70-harrik-usb.rules" ] || rule=present
version=absent
[ ! -e "$HARRIK_REGISTRY_DIR/HKEY_CLASSES_ROOT/SOFTWARE/Harrik/Harrik USB Driver/Version" ] ||
    version=present
printf 'udevadm: %s (rule %s, version %s)\n' "$*" "$rule" "$version" >>"${CENDRA_UDEVADM_LOG:?}"
if [ "$1" = "${CENDRA_UDEVADM_FAIL:-}" ]; then
    echo "Failed to send reload request: No such file or directory" >&2
    exit 1
fi
if [ "$1" = trigger ] && [ -n "${CENDRA_UDEVADM_REPLUG_PID:-}" ]; then
    kill -USR2 "$CENDRA_UDEVADM_REPLUG_PID"
fi
