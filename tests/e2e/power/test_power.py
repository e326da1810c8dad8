"""Suspend and resume during an update, end to end: logind, mocked on the session's private system
bus, announces a suspend and then the resume, as it does around a sleep of the machine. Before
the machine sleeps the updater lets go of every instrument, so that each one arrives anew after the
resume. While the image is being sent, that ends the update ("Lost contact"); the instrument is
found anew after the resume, as after a re-plug, and one press of Update completes the update.
While the updater waits for the instrument to restart, the update goes on after the resume."""

import os
import pathlib
import re
import signal
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import ROAD, folded

IMAGE = pathlib.Path(os.environ["CENDRA_OS_IMAGE_FILE"]).read_bytes()
DONE = "Update completed successfully."
LOST = "ERROR: Lost contact with instrument"
UNKNOWN_OS = "Connected, but unable to get OS version and build."
PLEASE_CONNECT = "Please connect your Cendra to the USB port."
# The updater's own account of what it heard and did (WXTRACE=cendra-usb).
SUSPENDING = "(cendra-usb) power: suspending"
RESUMED = "(cendra-usb) power: resumed"
ARRIVAL = re.compile(r"\(cendra-usb\) arrival .* in slot 0: supported")
REMOVAL = re.compile(r"\(cendra-usb\) removal .* from slot 0, open")
# The keep-awake request while an update runs: logind's inhibitor against going idle.
KEEP_AWAKE = ("idle", "cendra-os-update", "An update is in progress", "block")


class SuspendAndResume(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.session = cendra_e2e.Session("power", logind=True).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.session.stop()

    def setUp(self):
        self.sim = None
        self.app = None

    def tearDown(self):
        if self.app and self.app.process.poll() is None:
            self.app.process.kill()
            self.app.process.wait()
        if self.sim and self.sim.process.poll() is None:
            self.sim.stop()

    def start(self, *sim_args):
        """An instrument on a fresh flash and a window of their own, for each case."""
        self.tearDown()
        flash = self.session.home / "sim.flash"
        if flash.exists():
            flash.unlink()
        self.sim = self.session.start_sim(*sim_args, flash=flash)
        self.app = self.session.start_updater(env={"WXTRACE": "cendra-usb"})
        self.app.wait_for_status(cendra_e2e.CURRENT_97)
        self.app.wait_for_button("Update")

    def traced(self, pattern):
        """How many of the updater's trace lines match pattern (a text or an expression)."""
        test = pattern.search if hasattr(pattern, "search") else (lambda line: pattern in line)
        return sum(1 for line in self.app.log.read_text(errors="replace").splitlines()
                   if test(line))

    def sleep_and_wake(self):
        """A suspend and a resume, each heard by the updater before the next step."""
        self.session.prepare_for_sleep(True)
        cendra_e2e._wait_until(lambda: self.traced(SUSPENDING), 10, "the suspend heard")
        self.session.prepare_for_sleep(False)
        cendra_e2e._wait_until(lambda: self.traced(RESUMED), 10, "the resume heard")

    def test_while_sending_the_instrument_is_lost_and_one_press_after_the_resume_completes(self):
        # The instrument is found anew after the resume, as if plugged in again: Update is
        # offered again at once, and after a real re-plug too.
        for replug in (False, True):
            with self.subTest(replug=replug):
                # The instrument holds back its answer to one block, so the sleep comes while
                # the updater waits in the middle of sending.
                self.start("--no-reply", "CAckXfrData@40")
                self.app.press_update()
                cendra_e2e._wait_until(lambda: any("fault: reply never sent" in line
                                                   for line in self.sim.lines()), 60,
                                       "block 40 sent")
                self.assertEqual(self.app.status_text(), "Sending update...")
                self.assertEqual(self.session.inhibitors(), [KEEP_AWAKE])

                self.session.prepare_for_sleep(True)
                self.app.wait_for_status(LOST, timeout=10)
                self.assertEqual(self.traced(REMOVAL), 2,
                                 "the restart into update mode, then the sleep")
                # A user's suspend is not held back; the keep-awake request of a failed update
                # stands until an update completes.
                self.assertEqual(self.session.inhibitors(), [KEEP_AWAKE])
                print("screenshot:", self.session.screenshot("suspended-while-sending"))
                self.assertEqual(self.traced(ARRIVAL), 2)
                self.session.prepare_for_sleep(False)
                # The instrument's node never went: the rescans after the resume, one a second,
                # find it again well before the scan at the end of their 10 s. The half-written
                # OS does not start: it is in update mode, its OS unknown.
                self.app.wait_for_status(UNKNOWN_OS, timeout=5)
                self.app.wait_for_button("Update")
                self.assertEqual(self.traced(ARRIVAL), 3)
                if replug:
                    seen_from = len(self.app.status_texts())
                    self.sim.process.send_signal(signal.SIGUSR2)
                    cendra_e2e._wait_until(
                        lambda: folded(self.app.status_texts()[seen_from:])
                        == [PLEASE_CONNECT, UNKNOWN_OS], 10, "the instrument gone and back")
                    self.app.wait_for_button("Update")
                self.app.press_update()
                self.app.wait_for_status(DONE, timeout=120)
                self.assertEqual(self.sim.flash()[:len(IMAGE)], IMAGE)
                self.assertEqual(self.session.inhibitors(), [])
                self.assertEqual(self.app.close(), 0)

    def test_while_waiting_for_a_restart_the_update_goes_on_after_the_resume(self):
        # The instrument stays away for 2.5 s at each restart: the sleep and the resume both come
        # while the updater waits for it.
        for waiting in ("Rebooting to update mode...", "Waiting for reboot to complete..."):
            with self.subTest(waiting=waiting):
                self.start("--restart-delay", "2500")
                seen_from = len(self.app.status_texts())
                self.app.press_update()
                self.app.wait_for_status(waiting, timeout=60)
                self.sleep_and_wake()
                self.assertEqual(self.app.status_text(), waiting)
                self.app.wait_for_status(DONE, timeout=120)
                self.assertEqual(folded(self.app.status_texts()[seen_from:]), ROAD[1:])
                # The instrument was away during the sleep: nothing to let go of, and each of
                # its returns (update mode, the new OS) found once.
                self.assertEqual(self.traced(REMOVAL), 2)
                self.assertEqual(self.traced(ARRIVAL), 3)
                self.assertEqual(self.sim.flash()[:len(IMAGE)], IMAGE)
                self.assertEqual(self.session.inhibitors(), [])
                self.assertEqual(self.app.close(), 0)


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
