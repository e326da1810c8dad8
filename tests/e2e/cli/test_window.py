"""Several instruments and two programs: the window follows the instrument that it restarts past
another that arrives meanwhile, and cendra-update meets the window holding the instrument, before
it starts and while it restarts it. The window runs under the session's X server and is driven
through the accessibility tree. One session per process: CENDRA_E2E_VARIANT picks the case,
"follow", "holds", "takes" or "awake" (the keep-awake inhibitor, with logind mocked on a private
system bus)."""

import hashlib
import os
import signal
import subprocess
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97
from cli_world import PROTOCOL_PREFIXES

COMPLETED = "Update completed successfully."


def start_sim(session, serial, *args, restart_delay=0):
    """A simulator of its own serial number, flash file and log in the session's device folder."""
    what = "cendra-sim-%s" % serial
    flash = session.home / ("%s.flash" % serial)
    process = session.start(what, [os.environ["CENDRA_SIM"], "--serial", serial,
                                   "--restart-delay", str(restart_delay), "--flash", str(flash),
                                   *args])
    sim = cendra_e2e.Simulator(session, process, session.artifacts
                               / ("%s-%s.log" % (session.name, what)), flash)
    cendra_e2e._wait_until(lambda: any(line.startswith("up: ") for line in sim.lines()), 20,
                           "cendra-sim %s to plug itself in" % serial)
    return sim


def count(sim, prefix):
    return sum(1 for line in sim.lines() if line.startswith(prefix))


def requests(sim):
    return [line for line in sim.lines() if line.startswith(PROTOCOL_PREFIXES)]


def digest(sim):
    return hashlib.sha256(sim.flash()).hexdigest()


class CommandLine:
    """cendra-update run in the session, its output in the artefacts folder."""

    runs = 0

    def __init__(self, session, *args):
        CommandLine.runs += 1
        stem = session.artifacts / ("%s-cendra-update-%d" % (session.name, CommandLine.runs))
        self.out_path = stem.with_suffix(".out")
        self.err_path = stem.with_suffix(".err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([os.environ["CENDRA_UPDATE"], *args],
                                            env=session.env, stdout=out, stderr=err)

    def wait(self, timeout=240):
        return self.process.wait(timeout=timeout)

    @property
    def text(self):
        return self.out_path.read_text() + self.err_path.read_text()


class WindowTest(unittest.TestCase):
    def setUp(self):
        self.image = open(os.environ["CENDRA_OS_IMAGE_FILE"], "rb").read()

    def has_image(self, sim):
        return sim.flash()[:len(self.image)] == self.image

    def test_follow(self):
        """The window follows its instrument past another that arrives at each restart."""
        with cendra_e2e.Session("window-follow") as session:
            updated = start_sim(session, "CN46A0001", restart_delay=1500)
            app = session.start_updater()
            app.wait_for_status(CURRENT_97, timeout=60)
            app.wait_for_button("Update")
            app.press_update()
            cendra_e2e._wait_until(
                lambda: count(updated, "leaving: restart into the Update image") == 1, 60,
                "the restart into the update image")
            other = start_sim(session, "CN46B0002")
            before = digest(other)
            cendra_e2e._wait_until(
                lambda: count(updated, "leaving: restart into the OS image") == 1, 240,
                "the restart into the OS")
            # Unplugged and plugged in again at once: it arrives while the first is away.
            other.process.send_signal(signal.SIGUSR2)
            app.wait_for_status(COMPLETED, timeout=120)
            self.assertTrue(self.has_image(updated))
            self.assertEqual([], requests(other))
            self.assertEqual(before, digest(other))
            self.assertEqual(0, app.close())

    def test_holds(self):
        """An instrument that the window holds gets the busy code, and nothing is sent."""
        with cendra_e2e.Session("window-holds") as session:
            sim = start_sim(session, "CN46A0001")
            app = session.start_updater()
            app.wait_for_status(CURRENT_97, timeout=60)
            sent = len(requests(sim))
            run = CommandLine(session, "update")
            self.assertEqual(4, run.wait(60), run.text)
            self.assertIn("in use by another program", run.text)
            self.assertEqual(1, len(run.text.splitlines()), run.text)
            self.assertEqual(sent, len(requests(sim)))
            self.assertEqual(0, app.close())

    def test_takes(self):
        """The window takes the instrument while cendra-update restarts it: the run ends as
        busy, and a second one after the window has closed completes."""
        with cendra_e2e.Session("window-takes") as session:
            sim = start_sim(session, "CN46A0001", restart_delay=1000)
            run = CommandLine(session, "update")
            cendra_e2e._wait_until(
                lambda: count(sim, "leaving: restart into the Update image") == 1
                or run.process.poll() is not None, 60, "the restart into the update image")
            # Held still until the window has taken the instrument back: the window is then
            # the faster of the two, as it is when it happens to scan first.
            run.process.send_signal(signal.SIGSTOP)
            try:
                opened = count(sim, "host opened the device")
                app = session.start_updater()
                cendra_e2e._wait_until(
                    lambda: count(sim, "up: ") == 2
                    and count(sim, "host opened the device") > opened + 1, 60,
                    "the window to open the instrument in its update image")
            finally:
                run.process.send_signal(signal.SIGCONT)
            self.assertEqual(4, run.wait(60), run.text)
            self.assertIn("another program took the Cendra while it restarted", run.text)
            self.assertEqual(0, app.close())

            again = CommandLine(session, "update")
            self.assertEqual(0, again.wait(240), again.text)
            self.assertEqual(COMPLETED, again.text.splitlines()[-1])
            self.assertTrue(self.has_image(sim))

    def test_awake(self):
        """The system is kept awake while cendra-update updates, and let sleep again after."""
        with cendra_e2e.Session("cli-awake", logind=True) as session:
            start_sim(session, "CN46A0001", "--erase-delay", "30")
            self.assertEqual([], session.inhibitors())
            run = CommandLine(session, "update")
            cendra_e2e._wait_until(lambda: "Freeing space for update..." in run.text
                                   or run.process.poll() is not None, 60, "the erase")
            self.assertEqual([("idle", "cendra-update", "An update is in progress", "block")],
                             session.inhibitors())
            self.assertEqual(0, run.wait(240), run.text)
            self.assertEqual([], session.inhibitors())


if __name__ == "__main__":
    cendra_unittest.main(defaultTest="WindowTest.test_" + os.environ["CENDRA_E2E_VARIANT"])
