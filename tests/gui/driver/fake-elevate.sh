#!/bin/sh
# Stands in for pkexec in the driver tests (named by HARRIK_ELEVATE): notes in the test's journal
# ($CENDRA_TEST_JOURNAL) how it was started and what it was given, keeps a copy of the program,
# then either refuses, as a user who declines does, or runs the program as root, as pkexec does (in
# a user namespace of its own when the test is not root itself), and notes its end.
# "$CENDRA_TEST_JOURNAL.refuse" existing makes it refuse.
journal=${CENDRA_TEST_JOURNAL:?}
program=$1
{
    printf 'launcher: started %s\n' "$*"
    printf 'launcher: in %s\n' "$PWD"
    printf 'launcher: mode %s\n' "$(stat -c %a -- "$program")"
} >>"$journal"
cp -- "$program" "$journal.installer"
if [ -e "$journal.refuse" ]; then
    echo "launcher: refused" >>"$journal"
    exit 126
fi
# "$CENDRA_TEST_JOURNAL.hold" existing holds the installer back until it is removed, as a user who
# reads the installer's pages does; 20 s at most, so that a stuck test still ends.
waited=0
while [ -e "$journal.hold" ] && [ $waited -lt 200 ]; do
    sleep 0.1
    waited=$((waited + 1))
done
# Long enough for a window that did not wait to show its next texts first.
sleep 0.3
if [ "$(id -u)" -eq 0 ]; then
    "$@" >/dev/null
else
    unshare -r "$@" >/dev/null
fi
status=$?
echo "launcher: ended with $status" >>"$journal"
exit $status
