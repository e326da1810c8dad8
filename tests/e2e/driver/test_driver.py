"""The USB driver check as a user meets it: the built updater started with no driver version
recorded asks whether to install the driver; Yes runs the installer that the program carries
(through the tests' stand-in for pkexec), which installs the udev rule into the session's own rules
folder, reloads udev through a stand-in for udevadm and records its version; a second start asks
nothing."""

import os
import pathlib
import time
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97

QUESTION = ("It is recommended that you install the latest version of the Harrik USB Driver."
            "\n\nDo you want to start the installation now?")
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


class DriverCheck(unittest.TestCase):
    def test_question_installation_and_no_second_question(self):
        with cendra_e2e.Session("driver", driver_version=None) as session:
            self.assertIsNone(session.recorded_driver())
            session.start_sim("--frame-size", "4096")
            env = installer_env(session)
            app = session.start_updater(env=env)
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
            app = session.start_updater(env=env)
            app.wait_for_status(CURRENT_97)
            time.sleep(1)
            with self.assertRaises(cendra_e2e.HarnessError):
                app.wait_for_alert(timeout=1)
            self.assertEqual(app.x_window_titles(), ["Cendra OS Update"])
            self.assertEqual(app.close(), 0)


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
