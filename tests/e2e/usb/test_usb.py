"""The updater on a real USB path: libusb under umockdev's preload library, against the simulated
instrument's USB front-end (cendra-sim --usb), driven through the accessibility tree.
CENDRA_E2E_VARIANT picks the case: "frames-1024" and "frames-65558" (a whole update with frames
of that size, then a fresh start that finds the new version), "unplug" (unplugged while the update
is sending, plugged in again, then a second update that completes), "busy" (the instrument's
interface held by another handle) and "held" (held by a second copy of the updater)."""

import os
import pathlib
import re
import signal
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97, CURRENT_98, ROAD, folded

DATA = re.compile(r"CReqXfrData (\d+) bytes")



class UsbSim(cendra_e2e.Simulator):
    """cendra-sim --usb in the session: its emulated bus besides what every simulator has."""

    starts = 0

    def __init__(self, session, args, flash):
        # One log per start, kept as an artefact.
        UsbSim.starts += 1
        what = "cendra-sim-%d" % UsbSim.starts
        log = session.artifacts / ("%s-%s.log" % (session.name, what))
        process = session.start(
            what, [os.environ["CENDRA_SIM"], "--usb", "--restart-delay", "0",
                   "--flash", str(flash), *args])
        super().__init__(session, process, log, flash)
        self.root = cendra_e2e._wait_until(self._root, 20, "the emulated USB bus")
        self.wait_plugged(1)

    def _root(self):
        if self.process.poll() is not None:
            raise cendra_e2e.HarnessError("cendra-sim ended with %d; see %s"
                                          % (self.process.returncode, self.log))
        for line in self.lines():
            if line.startswith("usb: emulated bus ready, UMOCKDEV_DIR="):
                return line.split("=", 1)[1]
        return None

    def count(self, prefix):
        return sum(1 for line in self.lines() if line.startswith(prefix))

    def wait_plugged(self, times, timeout=20):
        cendra_e2e._wait_until(lambda: self.count("usb: plugged in at ") >= times, timeout,
                               "the instrument plugged in %d times" % times)

    def env(self):
        """What the updater needs to see this bus."""
        return {"UMOCKDEV_DIR": self.root, "LD_PRELOAD": os.environ["CENDRA_USB_PRELOAD"]}

    def stop(self, timeout=15):
        return super().stop(timeout)


class OverUsb(unittest.TestCase):
    def setUp(self):
        self.image = pathlib.Path(os.environ["CENDRA_OS_IMAGE_FILE"]).read_bytes()

    def start(self, session, *args, flash=None):
        sim = UsbSim(session, args, flash or session.home / "sim.flash")
        # No device node in the session's directory: the updater can only reach it over USB.
        self.assertEqual(list(session.device_dir.iterdir()), [])
        app = session.start_updater(env=sim.env())
        return sim, app

    def whole_update(self, session, sim, app, frame):
        app.wait_for_status(CURRENT_97, timeout=60)
        app.wait_for_button("Update")
        app.press_update()
        app.wait_for_status("Sending update...", timeout=60)
        print("screenshot:", session.screenshot("sending"))
        app.wait_for_status("Update completed successfully.", timeout=240)
        app.wait_for_button("Done")
        # The change events may still be on their way when the line already reads the text.
        cendra_e2e._wait_until(lambda: folded(app.status_texts())[-1:] == ROAD[-1:], 10,
                               "the last status change event")
        self.assertEqual(folded(app.status_texts()), ROAD)
        self.assertEqual(app.progress(), 100)
        lines = sim.lines()
        self.assertEqual(sum("CReqErase" in line for line in lines), 61, "61 sectors erased")
        blocks = [int(m.group(1)) for m in map(DATA.search, lines) if m]
        self.assertEqual(sum(blocks), len(self.image), "every block of the container arrived")
        if frame == 65558:
            self.assertEqual(len(blocks), 61)
        ends = [line for line in lines if "CReqXfrEnd" in line]
        self.assertEqual(len(ends), 1)
        self.assertNotIn("abandoned", ends[0], "the end sum matched")
        flash = sim.flash()
        self.assertEqual(flash[:len(self.image)], self.image, "the flash holds the container")
        display = folded(sim.display_lines())
        self.assertEqual(display[0], "update mode")
        self.assertEqual(display[-1], "Cendra", "the display session was closed")
        # Back on the new version, found again over USB at a new address.
        self.assertGreaterEqual(sim.count("usb: plugged in at "), 3)
        dropped = [line for line in lines if "dropped" in line]
        self.assertEqual(dropped, [], "no frame lost or cut on the way")
        return lines

    def test_usb(self):
        variant = os.environ.get("CENDRA_E2E_VARIANT", "frames-1024")
        with cendra_e2e.Session("usb-" + variant) as session:
            if variant.startswith("frames-"):
                frame = variant.split("-")[1]
                sim, app = self.start(session, "--frame-size", frame)
                self.whole_update(session, sim, app, int(frame))
                app.press_update()
                self.assertEqual(app.wait_for_exit(label="done"), 0)
                self.assertEqual(sim.stop(), 0)
                sim, app = self.start(session, "--frame-size", frame)
                app.wait_for_status(CURRENT_98, timeout=60)
                self.assertEqual(app.close(), 0)
            elif variant == "unplug":
                sim, app = self.start(session)
                app.wait_for_status(CURRENT_97, timeout=60)
                app.press_update()
                app.wait_for_status("Sending update...", timeout=60)
                # Unplugged with transfers in flight, and plugged in again.
                sim.process.send_signal(signal.SIGUSR2)
                # The transfers in flight end as the device's going away (ENODEV).
                app.wait_for_status(lambda text: "No such device" in text
                                    or text.startswith("ERROR: Lost contact"), timeout=90)
                print("screenshot:", session.screenshot("unplugged"))
                sim.wait_plugged(3)
                # The half-written OS does not start: the instrument comes up in update mode,
                # and a second press of Update completes the update.
                app.wait_for_button("Update", timeout=60)
                app.press_update()
                app.wait_for_status("Update completed successfully.", timeout=240)
                self.assertEqual(sim.flash()[:len(self.image)], self.image)
                self.assertEqual(app.close(), 0)
            elif variant == "busy":
                sim, app = self.start(session, "--busy")
                alert = app.wait_for_alert(timeout=60)
                self.assertIn("in use by another application", " ".join(alert.texts()))
                print("screenshot:", session.screenshot("busy"))
                alert.press("OK")
                self.assertEqual(app.close(), 0)
            elif variant == "held":
                # Another process, a second copy of the updater, finds the interface claimed.
                sim, app = self.start(session)
                app.wait_for_status(CURRENT_97, timeout=60)
                # umockdev names each process's uevent socket after its descriptor number, so two
                # copies of one program would take each other's: the second starts with its
                # descriptors moved up (real udev has no such limit).
                # The shell itself runs without the preload.
                shift = ('for fd in $(seq 3 102); do eval "exec $fd</dev/null"; done; '
                         'exec env LD_PRELOAD="$1" UMOCKDEV_DIR="$2" "$0"')
                second = session.start_updater(
                    program="/bin/bash", args=["-c", shift, os.environ["CENDRA_OS_UPDATE"],
                                               sim.env()["LD_PRELOAD"], sim.root])
                alert = second.wait_for_alert(timeout=60)
                self.assertIn("in use by another application", " ".join(alert.texts()))
                print("screenshot:", session.screenshot("held"))
                alert.press("OK")
                self.assertEqual(second.close(), 0)
                # The first copy still has the instrument and updates it.
                app.press_update()
                app.wait_for_status("Update completed successfully.", timeout=240)
                self.assertEqual(app.close(), 0)
            else:
                self.fail("unknown variant " + variant)


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
