"""The driver question's Yes path on emulated USB, as a user with a real instrument meets it: the
simulated instrument (cendra-sim --usb) is plugged in, but without the udev rule its interface
carries no class and the updater does not list it. Yes runs the installer that the program carries
(through the tests' stand-in for pkexec), which installs the rule into the session's rules folder,
reloads udev and re-triggers the maker's devices through a stand-in for udevadm; the trigger plugs
the instrument in again, now classed, and the same running updater finds it."""

import os
import pathlib
import sys
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97
from test_driver import QUESTION, RULE, TRIGGER, installer_env

sys.path.insert(0, os.environ["CENDRA_E2E_USB_DIR"])
import test_usb  # noqa: E402  (the simulator's USB front-end as its own tests drive it)

CONNECT = "Please connect your Cendra to the USB port."


class DriverOverUsb(unittest.TestCase):
    def test_yes_installs_the_rule_and_the_instrument_is_found_without_a_restart(self):
        with cendra_e2e.Session("driver-usb", driver_version=None) as session:
            env = installer_env(session)
            rules = pathlib.Path(env["HARRIK_UDEV_RULES_DIR"])
            sim = test_usb.UsbSim(session, ["--udev-rules", str(rules), "--frame-size", "4096"],
                                  session.home / "sim.flash")
            env.update(sim.env(), CENDRA_UDEVADM_REPLUG_PID=str(sim.process.pid))
            app = session.start_updater(env=env)

            # Plugged in, but not classed: not listed, exactly as without the driver.
            question = app.wait_for_alert()
            self.assertEqual(question.texts(), [QUESTION])
            self.assertEqual(app.status_text(), CONNECT)
            self.assertEqual(app.button(), ("Update", False))
            self.assertEqual(sim.count("usb: plugged in at "), 1)
            question.press("Yes")

            app.wait_for_status(CURRENT_97, timeout=60)
            app.wait_for_button("Update", enabled=True)
            self.assertIsNone(app.process.poll(), "the same updater found it")
            self.assertEqual(sim.count("usb: plugged in at "), 2, "plugged in again by the trigger")
            self.assertEqual([entry.name for entry in rules.iterdir()], [RULE])
            self.assertEqual((rules / RULE).read_bytes(),
                             pathlib.Path(os.environ["CENDRA_UDEV_RULE"]).read_bytes())
            self.assertEqual(session.recorded_driver(), cendra_e2e.REQUIRED_DRIVER + "\n")
            journal = pathlib.Path(env["CENDRA_TEST_JOURNAL"]).read_text().splitlines()
            state = " (rule present, version absent)"
            self.assertEqual([line for line in journal if line.startswith("udevadm: ")],
                             ["udevadm: control --reload" + state, "udevadm: " + TRIGGER + state])
            self.assertEqual(journal[-1], "launcher: ended with 0")
            # Only the status texts of finding it: nothing about the installation itself.
            self.assertEqual(app.status_texts()[-1], CURRENT_97)
            print("screenshot:", session.screenshot("found"))
            self.assertEqual(app.close(), 0)


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
