"""The whole update on Windows, under Wine: the cross-built updater against cendra-sim.exe, carried
through by update_probe from inside the same prefix (AT-SPI does not see Wine's windows). The
probe prints what the window shows as it changes; polling can miss a short-lived text, so the
whole road is also read from the simulator's log. CENDRA_E2E_VARIANT picks the instrument: "text"
(a display with a text line, 1,024-byte frames) or "frames-65558" (the largest frames, 61 blocks,
a display without text). Run by CTest in the Windows build, under the Xvfb and the wineserver of
scripts/build-windows.sh.
Arguments: <wine.sh> <prefix> <wine> <cendra-sim.exe> <update_probe.exe> <cendra-os-update.exe>
<OS image container>."""

import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

import cendra_unittest
import test_update
from cendra_e2e import CURRENT_97, ROAD

WINE = sys.argv[1:4]
SIM, PROBE, PROGRAM, IMAGE = sys.argv[4:8]
del sys.argv[1:8]

VARIANTS = {
    "text": {"args": [], "texts": True},
    "frames-65558": {"args": ["--frame-size", "65558", "--progress-only"], "texts": False,
                     "blocks": 61},
}


def windows_path(path):
    """The path as Wine's Windows programs name it: the Unix root is drive Z:."""
    return "Z:" + str(path).replace("/", "\\")


class WholeUpdateUnderWine(unittest.TestCase):
    def start_sim(self, folder, args):
        log = (folder / "sim.log").open("wb")
        self.addCleanup(log.close)
        sim = subprocess.Popen(WINE + [SIM, "--flash", windows_path(folder / "flash")] + args,
                               stdin=subprocess.PIPE, stdout=log, stderr=subprocess.STDOUT,
                               env=self.env)
        deadline = time.monotonic() + 30
        while not any((folder / "usb").iterdir()):
            self.assertIsNone(sim.poll(), "the simulator ended")
            self.assertLess(time.monotonic(), deadline, "no device node appeared")
            time.sleep(0.05)
        return sim

    def stop_sim(self, sim):
        sim.stdin.write(b"quit\n")
        sim.stdin.close()
        self.assertEqual(sim.wait(timeout=30), 0)

    def test_whole_update(self):
        name = os.environ.get("CENDRA_E2E_VARIANT", "text")
        variant = VARIANTS[name]
        folder = pathlib.Path(tempfile.mkdtemp(prefix="cendra-wine-update-"))
        (folder / "usb").mkdir()
        self.env = dict(os.environ, HARRIK_USB_DIR=windows_path(folder / "usb"))
        sim = self.start_sim(folder, variant["args"])
        try:
            probe = subprocess.run(WINE + [PROBE, PROGRAM], capture_output=True, text=True,
                                   env=self.env, timeout=300)
        finally:
            self.stop_sim(sim)
        print(probe.stdout, probe.stderr, sep="\n")
        self.assertEqual(probe.returncode, 0, probe.stderr)
        seen = probe.stdout.splitlines()

        # The window: the road's texts in its order, from the version found to the end; the
        # gauge rising to 100; Done, pressed, ends the program with 0.
        texts = [line[len("text "):] for line in seen if line.startswith("text ")]
        road = [text for text in texts if text in ROAD]
        self.assertEqual(road, sorted(road, key=ROAD.index))
        self.assertEqual(road[0], CURRENT_97)
        self.assertEqual(road[-1], "Update completed successfully.")
        gauge = [int(line.split()[1]) for line in seen if line.startswith("gauge ")]
        self.assertEqual(gauge, sorted(gauge))
        self.assertEqual(gauge[-1], 100)
        self.assertIn("button Done enabled", seen)
        self.assertEqual(seen[-2:], ["press Done", "ended 0"])

        # The instrument: the whole road, 61 erases, every block, the end with its sum checked,
        # the display session, and the container in the flash byte for byte.
        lines = (folder / "sim.log").read_text(errors="replace").splitlines()
        requests = [line for line in lines if line.startswith(("ctrl CReqReboot", "it CReq"))]
        self.assertTrue(requests[0].startswith("ctrl CReqReboot image=4"), requests[0])
        self.assertTrue(requests[-1].startswith("ctrl CReqReboot image=0"), requests[-1])
        self.assertEqual(len([line for line in lines if line.startswith("it CReqErase ")]), 61)
        blocks = [line for line in lines if line.startswith("it CReqXfrData ")]
        self.assertTrue(all("CAckXfrData result=0" in line for line in blocks), blocks[:3])
        if "blocks" in variant:
            self.assertEqual(len(blocks), variant["blocks"])
        ends = [line for line in lines if line.startswith("it CReqXfrEnd ")]
        self.assertEqual(len(ends), 1)
        self.assertIn("CAckXfrEnd result=0", ends[0])
        self.assertEqual([line for line in lines if "dropped" in line], [])
        display = [line[len("display | "):] for line in lines if line.startswith("display | ")]
        test_update.WholeUpdate.check_display(self, display, variant["texts"])
        image = pathlib.Path(IMAGE).read_bytes()
        flash = (folder / "flash").read_bytes()
        self.assertEqual(len(flash), 64 * 65536)
        self.assertEqual(flash[:len(image)], image, "the flash holds the embedded container")


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
