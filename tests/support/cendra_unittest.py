"""The main of the Python test scripts that CTest runs: unittest's, but a run that skipped a test
and failed none ends with the exit code that CTest shows as skipped (the tests' SKIP_RETURN_CODE,
CENDRA_SKIP_EXIT_CODE in cmake/cendra.cmake); unittest alone ends it as it ends one that passed."""

import sys
import unittest

SKIP_EXIT_CODE = 77


def main(**arguments):
    """Runs the tests of the calling script (unittest.main's arguments) and exits."""
    result = unittest.main(module="__main__", exit=False, **arguments).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP_EXIT_CODE if result.skipped else 0)
