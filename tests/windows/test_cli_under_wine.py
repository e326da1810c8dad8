"""cendra-update.exe under Wine against cendra-sim.exe: the command-line program's own end-to-end
tests (tests/e2e/cli/test_cli.py), their worlds started through Wine. Those that need Linux alone
(the emulated USB bus, an instrument unplugged and plugged in again by a signal) stay there.
Run by CTest in the Windows build, under the Xvfb and the wineserver of scripts/build-windows.sh.
Arguments: <wine.sh> <prefix> <wine> <cendra-sim.exe> <cendra-update.exe> <OS image container>
[test name]..."""

import os
import sys

import cendra_unittest
import cli_world

cli_world.run_under_wine(sys.argv[1:4])
os.environ.update(CENDRA_SIM=sys.argv[4], CENDRA_UPDATE=sys.argv[5],
                  CENDRA_OS_IMAGE_FILE=sys.argv[6])
del sys.argv[1:7]

from test_cli import BadInputTest, InterruptTest, ListTest, UpdateTest  # noqa: E402,F401

if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
