"""The include checker on small trees: each case is one file with one include."""

import os
import pathlib
import subprocess
import sys
import tempfile
import unittest

import cendra_unittest

CHECKER = pathlib.Path(os.environ["CENDRA_SOURCE_DIR"]) / "scripts" / "check_layers.py"

# (file, include line, whether the checker must refuse it)
CASES = [
    ("platform/linux/A.cpp", '#include "platform/B.h"', False),
    ("platform/A.h", '#include "protocol/B.h"', True),
    ("protocol/ctrl/A.h", '#include "protocol/B.h"', False),
    ("protocol/A.cpp", '#include "platform/B.h"', True),
    ("protocol/A.cpp", '#include "usb/B.h"', True),
    ("protocol/A.cpp", "#include <wx/string.h>", False),
    ("protocol/A.cpp", "#include <wx/timer.h>", False),
    ("protocol/A.cpp", "#include <wx/window.h>", True),
    ("protocol/A.cpp", "#include <unistd.h>", True),
    ("protocol/A.cpp", "#include <cstdint>", False),
    ("protocol/A.cpp", "#include <immintrin.h>", False),
    ("usb/A.cpp", '#include "platform/B.h"', False),
    ("usb/A.cpp", '#include "engine/B.h"', True),
    ("usb/A.cpp", "#include <pthread.h>", False),
    ("engine/A.cpp", '#include "usb/B.h"', False),
    ("engine/A.cpp", '#include "platform/B.h"', True),
    ("engine/A.cpp", '#include "app/B.h"', True),
    ("engine/A.cpp", "#include <wx/app.h>", True),
    ("engine/A.cpp", "#  include <libusb.h>", True),
    ("engine/A.cpp", '#include "tests/support/B.h"', True),
    ("app/A.cpp", '#include "platform/B.h"', False),
    ("app/A.cpp", "#include <wx/frame.h>", False),
    ("app/A.cpp", '#include "tools/sim/B.h"', True),
    ("tools/sim/A.cpp", '#include "app/B.h"', False),
    ("tests/unit/A.cpp", '#include "app/B.h"', False),
    ("bench/A.cpp", "#include <wx/frame.h>", False),
]


def run_checker(root):
    return subprocess.run([sys.executable, str(CHECKER), str(root)], capture_output=True,
                          text=True, check=False)


class LayerRule(unittest.TestCase):
    def test_cases(self):
        for file, line, refused in CASES:
            with self.subTest(file=file, include=line), tempfile.TemporaryDirectory() as root:
                path = pathlib.Path(root) / file
                path.parent.mkdir(parents=True)
                path.write_text(f"// one include\n{line}\n", encoding="utf-8")
                result = run_checker(root)
                self.assertEqual(1 if refused else 0, result.returncode, result.stdout)
                if refused:
                    self.assertIn(f"{file}:2:", result.stdout)

    def test_every_breach_is_listed(self):
        with tempfile.TemporaryDirectory() as root:
            path = pathlib.Path(root) / "engine" / "A.cpp"
            path.parent.mkdir(parents=True)
            path.write_text('#include "usb/B.h"\n#include "platform/B.h"\n#include "app/C.h"\n',
                            encoding="utf-8")
            result = run_checker(root)
            self.assertEqual(1, result.returncode)
            self.assertEqual(["engine/A.cpp:2:", "engine/A.cpp:3:"],
                             [line.split(" ")[0] for line in result.stdout.splitlines()])


if __name__ == "__main__":
    cendra_unittest.main()
