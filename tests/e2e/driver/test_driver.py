"""The USB driver check as a user meets it: the built updater started with no driver version
recorded asks whether to install the driver; Yes runs the stand-in installer that the program
carries (started as it is: HARRIK_ELEVATE is set empty for the test), which records its version,
and a second start asks nothing."""

import time
import unittest

import cendra_e2e

QUESTION = ("It is recommended that you install the latest version of the Harrik USB Driver."
            "\n\nDo you want to start the installation now?")
CURRENT = "Your current OS is v0.97, build 5."
NO_ELEVATION = {"HARRIK_ELEVATE": ""}


class DriverCheck(unittest.TestCase):
    def test_question_installation_and_no_second_question(self):
        with cendra_e2e.Session("driver", driver_version=None) as session:
            self.assertIsNone(session.recorded_driver())
            session.start_sim("--frame-size", "4096")
            app = session.start_updater(env=NO_ELEVATION)
            question = app.wait_for_alert()
            self.assertEqual(question.texts(), [QUESTION])
            self.assertEqual(sorted(question.buttons()), ["No", "Yes"])
            self.assertEqual(app.x_window_titles(), ["Cendra OS Update", "Cendra OS Update"])
            print("screenshot:", session.screenshot("question"))
            question.press("Yes")

            # The installer has run and the instrument is found through the new USB objects.
            app.wait_for_status(CURRENT)
            self.assertEqual(session.recorded_driver(), cendra_e2e.REQUIRED_DRIVER + "\n")
            installer = session.home / "run" / "Harrik USB Driver v3.02_4 Setup.exe"
            self.assertTrue(installer.is_file(), "the installer is left in the temp folder")
            self.assertEqual(installer.stat().st_mode & 0o7777, 0o700)
            self.assertEqual(app.x_window_titles(), ["Cendra OS Update"])
            self.assertEqual(app.close(), 0)

            # A second start: nothing is asked.
            app = session.start_updater(env=NO_ELEVATION)
            app.wait_for_status(CURRENT)
            time.sleep(1)
            with self.assertRaises(cendra_e2e.HarnessError):
                app.wait_for_alert(timeout=1)
            self.assertEqual(app.x_window_titles(), ["Cendra OS Update"])
            self.assertEqual(app.close(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
