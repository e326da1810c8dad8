"""The USB driver check as a user meets it (all cases share one session, one per process): the built updater started with no driver version
recorded asks whether to install the driver; Yes runs the installer that the program carries
(through the tests' stand-in for pkexec), which installs the udev rule into the session's own rules
folder, reloads udev through a stand-in for udevadm and records its version; a second start asks
nothing. Without the elevation's launcher the status line says that the installer could not be
started."""

import os
import pathlib
import time
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97

QUESTION = ("It is recommended that you install the latest version of the Harrik USB Driver."
            "\n\nDo you want to start the installation now?")
# What the status line says when the installer cannot be started.
NOT_STARTED = ("The driver installer could not be started. Install the Harrik USB Driver by hand, "
               "as the README says.")
RULE = "70-harrik-usb.rules"
TRIGGER = "trigger --action=add --subsystem-match=usb --attr-match=idVendor=c3da"


def installer_env(session):
    """The stand-ins for pkexec and udevadm, noting their calls in the session's journal, and a
    private udev rules folder."""
    rules = session.home / "rules.d"
    rules.mkdir(exist_ok=True)
    journal = session.home / "journal"
    return {"HARRIK_ELEVATE": os.environ["CENDRA_FAKE_ELEVATE"],
            "HARRIK_UDEVADM": os.environ["CENDRA_UDEVADM_STAND_IN"],
            "HARRIK_UDEV_RULES_DIR": str(rules),
            "CENDRA_TEST_JOURNAL": str(journal), "CENDRA_UDEVADM_LOG": str(journal)}


session = None


def setUpModule():
    global session
    session = cendra_e2e.Session("driver", driver_version=None).__enter__()


def tearDownModule():
    session.stop()


class DriverCheck(unittest.TestCase):
    def setUp(self):
        session.record_driver(None)
        self.started = []

    def tearDown(self):
        # Whatever a case left running goes, so that the next one starts from a bare session.
        for process in self.started:
            if process.poll() is None:
                process.terminate()
                process.wait(timeout=10)

    def start_updater(self, env):
        app = session.start_updater(env=env)
        self.started.append(app.process)
        return app

    def test_question_installation_and_no_second_question(self):
        self.assertIsNone(session.recorded_driver())
        sim = session.start_sim("--frame-size", "4096")
        self.started.append(sim.process)
        env = installer_env(session)
        app = self.start_updater(env)
        question = app.wait_for_alert()
        self.assertEqual(question.texts(), [QUESTION])
        self.assertEqual(sorted(question.buttons()), ["No", "Yes"])
        self.assertEqual(app.x_window_titles(), ["Cendra OS Update", "Cendra OS Update"])
        print("screenshot:", session.screenshot("question"))
        question.press("Yes")

        # The installer has run and the instrument is found through the new USB objects.
        app.wait_for_status(CURRENT_97)
        self.assertEqual(session.recorded_driver(), cendra_e2e.REQUIRED_DRIVER + "\n")
        installer = session.home / "run" / "Harrik USB Driver v3.02_4 Setup.exe"
        self.assertTrue(installer.is_file(), "the installer is left in the temp folder")
        self.assertEqual(installer.stat().st_mode & 0o7777, 0o700)
        self.assertEqual(app.x_window_titles(), ["Cendra OS Update"])
        rules = pathlib.Path(env["HARRIK_UDEV_RULES_DIR"])
        self.assertEqual([entry.name for entry in rules.iterdir()], [RULE])
        self.assertEqual((rules / RULE).read_bytes(),
                         pathlib.Path(os.environ["CENDRA_UDEV_RULE"]).read_bytes())
        journal = pathlib.Path(env["CENDRA_TEST_JOURNAL"]).read_text().splitlines()
        state = " (rule present, version absent)"
        self.assertEqual([line for line in journal if line.startswith("udevadm: ")],
                         ["udevadm: control --reload" + state, "udevadm: " + TRIGGER + state])
        self.assertEqual(journal[-1], "launcher: ended with 0")
        self.assertEqual(app.close(), 0)

        # A second start: nothing is asked.
        app = self.start_updater(env)
        app.wait_for_status(CURRENT_97)
        time.sleep(1)
        with self.assertRaises(cendra_e2e.HarnessError):
            app.wait_for_alert(timeout=1)
        self.assertEqual(app.x_window_titles(), ["Cendra OS Update"])
        self.assertEqual(app.close(), 0)

    def test_an_installer_that_cannot_start_is_told(self):
        env = installer_env(session)
        env["HARRIK_ELEVATE"] = str(session.home / "no-such-launcher")
        app = self.start_updater(env)
        app.wait_for_alert()
        # Return answers the question's default, Yes.
        app.type_keys("Return")
        # After the texts of the rebuilt USB side; with no instrument to be found, it stays.
        app.wait_for_status(NOT_STARTED)
        time.sleep(1)
        self.assertEqual(app.status_text(), NOT_STARTED)
        self.assertEqual(app.status_texts()[-1:], [NOT_STARTED])
        self.assertIsNone(session.recorded_driver())
        print("screenshot:", session.screenshot("not-started"))
        self.assertEqual(app.close(), 0)


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
