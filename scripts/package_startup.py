"""The installed programs as a user starts them: the updater from the package, with the driver
record that the package made, against the packaged simulated instrument, under a private X server.
Run by package-check.sh."""

import time
import unittest

import cendra_e2e

REGISTRY = "/etc/harrik/registry"


class InstalledPrograms(unittest.TestCase):
    def test_start_up_texts_and_no_driver_question(self):
        # The session's own registry tree stays empty: the updater reads the machine's.
        with cendra_e2e.Session("package", driver_version=None) as session:
            session.start_sim("--frame-size", "4096")
            # The trace of a bug report works in the packaged (release) build too.
            app = session.start_updater(env={"HARRIK_REGISTRY_DIR": REGISTRY,
                                             "WXTRACE": "cendra-app"})
            self.assertEqual(app.title(), "Cendra OS Update")
            app.wait_for_status("Your current OS is v0.97, build 5.")
            self.assertEqual(app.os_text(), "v0.98")
            self.assertEqual(app.build_text(), "b212")
            self.assertEqual(app.button(), ("Update", True))
            # The driver check runs half a second after the start; the package's record answers it.
            time.sleep(1)
            with self.assertRaises(cendra_e2e.HarnessError):
                app.wait_for_alert(timeout=1)
            print("screenshot:", session.screenshot("installed"))
            self.assertEqual(app.close(), 0)
            trace = (session.artifacts / "package-cendra-os-update.log").read_text()
            self.assertIn('Trace: (cendra-app) driver check: recorded "3.02_4", required "3.02_4"',
                          trace)


if __name__ == "__main__":
    unittest.main(verbosity=2)
