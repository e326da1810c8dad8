"""The whole update on Windows, under Wine: the cross-built updater against cendra-sim.exe, carried
through by update_probe from inside the same prefix (AT-SPI does not see Wine's windows). The
probe prints what the window shows as it changes; polling can miss a short-lived text, so the
order of the texts and the gauge's values are read from the updater's trace (WXTRACE, on the
probe's error output) and the instrument's road from the simulator's log. CENDRA_E2E_VARIANT picks the instrument of the
whole update: "text" (a display with a text line, 1,024-byte frames) or "frames-65558" (the
largest frames, 61 blocks, a display without text). The instrument unplugged while sending, and
held by a second copy of the updater, are tests of their own. Run by CTest in the Windows build,
under the Xvfb and the wineserver of scripts/build-windows.sh.
Arguments: <wine.sh> <prefix> <wine> <cendra-sim.exe> <update_probe.exe> <cendra-os-update.exe>
<OS image container> [test name]."""

import getpass
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time
import unittest

import cendra_unittest
import test_update
from cendra_e2e import CURRENT_97, WINDOW_TRACE, check_gauge, folded

WINE = sys.argv[1:4]
PREFIX = sys.argv[2]
SIM, PROBE, PROGRAM, IMAGE = sys.argv[4:8]
del sys.argv[1:8]

# The erasing slowed in one variant, so that the window is seen in it between two polls.
VARIANTS = {
    "text": {"args": ["--erase-delay", "20"], "texts": True},
    "frames-65558": {"args": ["--frame-size", "65558", "--progress-only"], "texts": False,
                     "blocks": 61},
}


TRACE_LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3}: Trace: \(cendra-app\) (?P<text>.*)$")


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

    def setUp(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="cendra-wine-update-"))
        (self.folder / "usb").mkdir()
        self.env = dict(os.environ, HARRIK_USB_DIR=windows_path(self.folder / "usb"))

    def probe(self, *steps, driver=True):
        """Starts a copy of the updater with the probe carrying out the steps; with driver, the
        driver version that the updater asks for is recorded first."""
        options = [] if driver else ["--no-driver"]
        self.errors = (self.folder / "probe-errors.log").open("wb")
        self.addCleanup(self.errors.close)
        return subprocess.Popen(WINE + [PROBE, *options, PROGRAM, *steps],
                                stdout=subprocess.PIPE, stderr=self.errors, text=True,
                                env=dict(self.env, WXTRACE="cendra-app"))

    def finish(self, probe):
        """What the probe saw, once it has ended with 0."""
        out, _ = probe.communicate(timeout=300)
        err = (self.folder / "probe-errors.log").read_text(errors="replace")
        print(out, err, sep="\n")
        self.assertEqual(probe.returncode, 0, err[-2000:])
        return out.splitlines()

    def traced(self):
        """The texts of the window's trace, from the last probe's error output."""
        lines = (self.folder / "probe-errors.log").read_text(errors="replace").splitlines()
        return [match["text"] for match in map(TRACE_LINE.match, lines) if match]

    def await_file(self, path, process):
        deadline = time.monotonic() + 120
        while not path.exists():
            self.assertIsNone(process.poll(), "the probe ended early")
            self.assertLess(time.monotonic(), deadline, "no " + path.name)
            time.sleep(0.05)

    def flash_holds_the_image(self):
        image = pathlib.Path(IMAGE).read_bytes()
        flash = (self.folder / "flash").read_bytes()
        self.assertEqual(len(flash), 64 * 65536)
        self.assertEqual(flash[:len(image)], image, "the flash holds the embedded container")

    def test_whole_update(self):
        name = os.environ.get("CENDRA_E2E_VARIANT", "text")
        variant = VARIANTS[name]
        folder = self.folder
        sim = self.start_sim(folder, variant["args"])
        try:
            seen = self.finish(self.probe("update", "done"))
        finally:
            self.stop_sim(sim)

        # The texts in their order, the presses and the gauge's values, from the trace.
        trace = self.traced()
        self.assertEqual(folded(text for text in trace
                                if not text.startswith(("driver check: ", "gauge "))),
                         WINDOW_TRACE)
        check_gauge(self, [int(text.split()[1]) for text in trace if text.startswith("gauge ")])

        # The window as the probe saw it: the last text, the gauge full, Done, pressed, ending the
        # program with 0. Where the erasing is slowed, the probe sees its text and the gauge
        # part-way.
        texts = [line[len("text "):] for line in seen if line.startswith("text ")]
        self.assertEqual(texts[-1], "Update completed successfully.")
        gauge = [int(line.split()[1]) for line in seen if line.startswith("gauge ")]
        self.assertEqual(gauge[-1], 100)
        if "--erase-delay" in variant["args"]:
            self.assertIn("Freeing space for update...", texts)
            self.assertTrue(any(0 < value < 30 for value in gauge), gauge)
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
        self.flash_holds_the_image()

    def test_unplugged_while_sending_then_a_second_update(self):
        sim = self.start_sim(self.folder, [])
        sending = self.folder / "sending"
        try:
            # Unplugged with transfers in flight, and plugged in again at once: the half-written
            # OS does not start, the instrument comes up in update mode, and a second press of
            # Update completes the update.
            probe = self.probe("update", "wait:Sending update...", "mark:" + str(sending),
                               "update", "done")
            self.await_file(sending, probe)
            sim.stdin.write(b"replug\n")
            sim.stdin.flush()
            seen = self.finish(probe)
        finally:
            self.stop_sim(sim)
        self.assertEqual(seen.count("press Update"), 2)
        lines = (self.folder / "sim.log").read_text(errors="replace").splitlines()
        self.assertEqual(sum(line.startswith("up: ") for line in lines), 4,
                         "plugged in, in update mode, re-plugged (still in update mode: the "
                         "half-written OS does not start), in the new OS")
        self.assertEqual(len([line for line in lines if line.startswith("it CReqXfrEnd ")]), 1)
        self.flash_holds_the_image()

    def test_held_by_a_second_copy(self):
        sim = self.start_sim(self.folder, [])
        holding = self.folder / "holding"
        release = self.folder / "release"
        try:
            first = self.probe("wait:" + CURRENT_97, "mark:" + str(holding),
                               "await:" + str(release), "update", "done")
            self.await_file(holding, first)
            second = self.finish(self.probe("alert:Unable To Contact Cendra", "close"))
            release.touch()
            self.finish(first)
        finally:
            self.stop_sim(sim)
        alert = " ".join(line for line in second if line.startswith("alert "))
        self.assertIn("in use by another application", alert)
        self.flash_holds_the_image()

    def test_driver_question_answered_yes(self):
        # With no driver version recorded the question comes; Yes writes the installer to the
        # temp folder and starts it elevated ("runas"; under Wine everything is), waiting for it
        # off the GUI thread. The stand-in installer records the version, and the USB side is
        # built anew and finds the instrument again.
        installer = (pathlib.Path(PREFIX) / "drive_c" / "users" / getpass.getuser() / "Temp" /
                     "Harrik USB Driver v3.02_4 Setup.exe")
        installer.unlink(missing_ok=True)
        sim = self.start_sim(self.folder, [])
        try:
            seen = self.finish(self.probe("answer:&Yes", "wait:" + CURRENT_97, "driver", "close",
                                          driver=False))
        finally:
            self.stop_sim(sim)
        question = " ".join(line for line in seen if line.startswith("alert "))
        self.assertIn("Harrik USB Driver", question)
        self.assertIn("driver 3.02_4", seen)
        self.assertTrue(installer.exists(), installer)
        lines = (self.folder / "sim.log").read_text(errors="replace").splitlines()
        self.assertGreaterEqual(lines.count("host opened the device"), 2,
                                "the instrument was found again once the driver was installed")


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
