"""cendra-update end to end, against several simulated instruments at once in one device
directory (different serials, OS versions and faults): list, update by serial and of all, bad
input, instruments held elsewhere, an unplug while sending, Ctrl-C, and another instrument that
arrives while the one being updated restarts."""

import os
import signal
import time
import unittest

import cendra_unittest
from cli_world import World, wait_until

COMPLETED = "Update completed successfully."


class ListTest(unittest.TestCase):
    def test_list_shows_every_instrument_with_the_versions_of_its_images(self):
        with World("cli-list") as world:
            world.sim("CN46A0001")
            world.sim("CN46B0002", "--seed-version", "95", "--seed-build", "3", "--image", "4")
            world.sim("CN46C0003", "--seed-version", "93", "--seed-build", "1", "--unknown", "1")
            run = world.run("list")
            self.assertEqual(0, run.code, run.err)
            rows = {line.split()[0]: line.split()[1:] for line in run.out.splitlines()[1:4]}
            self.assertEqual(["OS", "v0.97", "b5", "v1.00", "b3", "v1.02", "b4", "v1.10", "b2"],
                             rows["CN46A0001"])
            self.assertEqual(["Update", "v0.95", "b3"], rows["CN46B0002"][:3])
            self.assertEqual(["OS", "v0.93", "b1"], rows["CN46C0003"][:3])
            self.assertEqual("n/a", rows["CN46C0003"][-1])
            self.assertIn("3 Cendras connected.", run.out)
            self.assertEqual("", run.err)

            listed = world.run("list", "--json")
            self.assertEqual(0, listed.code, listed.err)
            found = {each["serial"]: each for each in listed.json()["instruments"]}
            self.assertEqual(["CN46A0001", "CN46B0002", "CN46C0003"], sorted(found))
            self.assertEqual({"version": "0.95", "build": 3}, found["CN46B0002"]["os"])
            self.assertEqual("Update", found["CN46B0002"]["image"])
            self.assertEqual({"version": "1.00", "build": 3}, found["CN46A0001"]["boot"])
            self.assertIsNone(found["CN46C0003"]["tp"])
            self.assertEqual(0, listed.json()["not_listed"])
            # Listing restarts nothing and sends nothing but the version queries.
            for sim in world.sims:
                self.assertFalse([r for r in sim.requests()
                                  if not r.startswith(("ctrl CQryVersionSpec", "ctrl CQryVersion"))])

    def test_instruments_beyond_the_slots_are_said_to_be_connected(self):
        with World("cli-list-many") as world:
            for number in range(21):
                world.sim("CN46M%04d" % number)
            run = world.run("list", "--json", "--trace")
            self.assertEqual(0, run.code, run.err)
            self.assertEqual(20, len(run.json()["instruments"]))
            self.assertEqual(1, run.json()["not_listed"])
            # The trace went to the error output.
            self.assertIn("(cendra-usb) arrival", run.err)
            text = world.run("list")
            self.assertIn("20 Cendras connected.\n1 more connected, beyond the 20 that can be "
                          "listed at once", text.out)

    def test_instrument_held_by_another_program_is_listed_as_busy(self):
        with World("cli-list-busy") as world:
            world.sim("CN46A0001")
            world.sim("CN46B0002", "--busy")
            run = world.run("list", "--json")
            self.assertEqual(0, run.code, run.err)
            instruments = run.json()["instruments"]
            self.assertEqual([False, True], [each["busy"] for each in instruments])
            self.assertEqual("CN46A0001", instruments[0]["serial"])


class UpdateTest(unittest.TestCase):
    def test_update_by_serial_changes_that_flash_and_leaves_the_others_untouched(self):
        with World("cli-serial") as world:
            first = world.sim("CN46A0001")
            chosen = world.sim("CN46B0002", "--seed-version", "95", "--seed-build", "3")
            third = world.sim("CN46C0003", "--image", "4")
            before = {sim.serial: sim.digest() for sim in (first, third)}
            run = world.run("update", "--serial", "CN46B0002")
            self.assertEqual(0, run.code, run.out + run.err)
            self.assertIn("Updating Cendra CN46B0002 (OS, OS v0.95 b3) to OS v0.98 b6", run.out)
            self.assertEqual(COMPLETED, run.out.splitlines()[-1])
            self.assertTrue(world.has_image(chosen))
            for sim in (first, third):
                self.assertEqual(before[sim.serial], sim.digest())
                self.assertFalse([r for r in sim.requests() if r.startswith(("it ", "ui "))
                                  or "CReqReboot" in r], sim.serial)

    def test_all_updates_each_and_reports_the_one_failure_with_its_code(self):
        with World("cli-all") as world:
            first = world.sim("CN46A0001")
            failing = world.sim("CN46B0002", "--fail-erase", "3")
            third = world.sim("CN46C0003", "--seed-version", "93", "--seed-build", "1")
            run = world.run("update", "--all", "--json")
            self.assertEqual(1, run.code, run.out + run.err)
            report = run.json()
            self.assertEqual(1, report["exit_code"])
            self.assertEqual({"version": "0.98", "build": 6}, report["image"])
            results = {each["serial"]: each for each in report["results"]}
            self.assertEqual("updated", results["CN46A0001"]["result"])
            self.assertEqual("failed", results["CN46B0002"]["result"])
            self.assertEqual("Erase sector 3 failed", results["CN46B0002"]["message"])
            self.assertEqual("updated", results["CN46C0003"]["result"])
            self.assertEqual(COMPLETED, results["CN46C0003"]["message"])
            self.assertTrue(world.has_image(first))
            self.assertTrue(world.has_image(third))
            self.assertFalse(world.has_image(failing))
            # The progress went to the error output, each line with the serial it is about.
            self.assertIn("CN46B0002: ", run.err)

    def test_unplug_while_sending_is_told_and_a_second_run_completes(self):
        with World("cli-unplug") as world:
            sim = world.sim("CN46A0001")
            run = world.start("update")
            wait_until(lambda: sim.count("it CReqXfrData") >= 50 or not run.running(), 120,
                       "the transfer under way")
            sim.stop()
            self.assertEqual(1, run.wait(60), run.out + run.err)
            self.assertIn("Cendra CN46A0001: the Cendra went away during the update", run.out)
            sim.start()
            again = world.run("update")
            self.assertEqual(0, again.code, again.out + again.err)
            self.assertEqual(COMPLETED, again.out.splitlines()[-1])
            self.assertTrue(world.has_image(sim))

    def test_instrument_that_restarts_is_followed_past_another_that_arrives_meanwhile(self):
        with World("cli-follow") as world:
            updated = world.sim("CN46A0001", restart_delay=1500)
            run = world.start("update")
            wait_until(lambda: updated.count("leaving: restart into the Update image") == 1,
                       60, "the restart into the update image")
            other = world.sim("CN46B0002")
            before = other.digest()
            wait_until(lambda: updated.count("leaving: restart into the OS image") == 1
                       or not run.running(), 240, "the restart into the OS")
            # Unplugged and plugged in again at once: it arrives while the first is away.
            other.process.send_signal(signal.SIGUSR2)
            self.assertEqual(0, run.wait(120), run.out + run.err)
            self.assertEqual(COMPLETED, run.out.splitlines()[-1])
            self.assertTrue(world.has_image(updated))
            self.assertEqual([], other.requests())
            self.assertEqual(before, other.digest())


class EmulatedUsbTest(unittest.TestCase):
    def test_list_and_update_over_the_emulated_usb_bus(self):
        with World("cli-usb") as world:
            sim = world.sim("CN46U0001", "--usb", up="usb: plugged in at ")
            root = [line.split("=", 1)[1] for line in sim.lines()
                    if line.startswith("usb: emulated bus ready, UMOCKDEV_DIR=")][0]
            env = {"UMOCKDEV_DIR": root, "LD_PRELOAD": os.environ["CENDRA_USB_PRELOAD"]}
            # No device node: only the bus leads to it.
            self.assertEqual([], list(world.device_dir.iterdir()))
            listed = world.run("list", "--json", env=env)
            self.assertEqual(0, listed.code, listed.err)
            self.assertEqual(["CN46U0001"],
                             [each["serial"] for each in listed.json()["instruments"]])
            run = world.run("update", env=env)
            self.assertEqual(0, run.code, run.out + run.err)
            self.assertEqual(COMPLETED, run.out.splitlines()[-1])
            self.assertTrue(world.has_image(sim))


class BadInputTest(unittest.TestCase):
    def test_each_is_one_line_and_its_code_and_nothing_is_sent(self):
        cases = [
            ([], 2, "no command given"),
            (["frobnicate"], 2, "unknown command 'frobnicate'"),
            (["list", "--bogus"], 2, "unknown option '--bogus'"),
            (["update", "--serial"], 2, "--serial needs"),
            (["list", "--serial", "CN46A0001"], 2, "goes with update only"),
            (["update", "--serial", "CN46A0001", "--all"], 2, "exclude each other"),
            (["update"], 2, "2 Cendras are connected (CN46A0001, CN46B0002)"),
            (["update", "--serial", "NOSUCH"], 3, "no Cendra with serial NOSUCH"),
        ]
        with World("cli-bad-input") as world:
            world.sim("CN46A0001")
            world.sim("CN46B0002")
            for args, code, text in cases:
                with self.subTest(args=args):
                    run = world.run(*args)
                    self.assertEqual(code, run.code, run.err)
                    self.assertEqual(1, len(run.err.splitlines()), run.err)
                    self.assertIn(text, run.err)
                    self.assertEqual("", run.out)
            for sim in world.sims:
                self.assertEqual([], sim.requests(), sim.serial)

    def test_json_error_is_an_object_with_the_code(self):
        with World("cli-json-error") as world:
            world.sim("CN46A0001")
            world.sim("CN46B0002")
            run = world.run("update", "--json")
            self.assertEqual(2, run.code)
            self.assertEqual(2, run.json()["exit_code"])
            self.assertIn("--serial", run.json()["error"])

    def test_nothing_connected_and_the_driver_missing_have_codes_of_their_own(self):
        with World("cli-none") as world:
            for args in (["list"], ["update"]):
                with self.subTest(args=args):
                    world.record_driver("3.02_4")
                    run = world.run(*args)
                    self.assertEqual(3, run.code, run.err)
                    self.assertEqual("cendra-update: no Cendra is connected\n", run.err)
                    for recorded in (None, "3.01_9"):
                        world.record_driver(recorded)
                        run = world.run(*args)
                        self.assertEqual(5, run.code, run.err)
                        self.assertIn("USB driver is missing or older than 3.02_4", run.err)

    def test_instrument_held_by_another_program_gets_the_busy_code(self):
        with World("cli-busy") as world:
            sim = world.sim("CN46A0001", "--busy")
            for args in (["update"], ["update", "--serial", "CN46A0001"]):
                with self.subTest(args=args):
                    run = world.run(*args)
                    self.assertEqual(4, run.code, run.out + run.err)
                    self.assertEqual(1, len(run.err.splitlines()), run.err)
                    self.assertIn("in use by another program", run.err)
            self.assertEqual([], sim.requests())

    def test_instrument_that_a_running_update_holds_gets_the_busy_code(self):
        with World("cli-held") as world:
            sim = world.sim("CN46A0001", "--erase-delay", "100")
            first = world.start("update")
            first.wait_for_output("Freeing space for update...")
            second = world.run("update", "--serial", "CN46A0001")
            self.assertTrue(first.running(), first.out + first.err)
            self.assertEqual(4, second.code, second.out + second.err)
            self.assertEqual(1, len(second.err.splitlines()), second.err)
            self.assertIn("in use by another program", second.err)
            self.assertEqual(0, first.wait(240), first.out + first.err)
            self.assertTrue(world.has_image(sim))


class ImageTest(unittest.TestCase):
    def test_check_prints_the_carried_version(self):
        with World("cli-check") as world:
            run = world.run("check")
            self.assertEqual(0, run.code, run.err)
            self.assertEqual("The carried Cendra OS image is whole: v0.98 b6 (%d bytes).\n"
                             % len(world.image), run.out)
            checked = world.run("check", "--json")
            self.assertEqual({"image": {"version": "0.98", "build": 6}, "size": len(world.image),
                              "exit_code": 0}, checked.json())

    def test_broken_image_is_refused_before_any_instrument_is_opened(self):
        with World("cli-broken-image") as world:
            sim = world.sim("CN46A0001")
            before = sim.digest()
            for args in (["check"], ["update"], ["update", "--json"]):
                with self.subTest(args=args):
                    run = world.run(*args, program=os.environ["CENDRA_UPDATE_BROKEN_IMAGE"])
                    self.assertEqual(6, run.code, run.err)
                    self.assertEqual("cendra-update: the carried OS image is broken: ERROR: OS "
                                     "BinFile seems broken. Checksum does not match.\n", run.err)
            self.assertEqual(6, run.json()["exit_code"])
            self.assertEqual([], sim.requests())
            self.assertEqual(0, sim.count("host opened the device"))
            self.assertEqual(before, sim.digest())


class InterruptTest(unittest.TestCase):
    def test_ctrl_c_during_the_transfer_is_refused_and_the_update_completes(self):
        with World("cli-ctrl-c") as world:
            sim = world.sim("CN46A0001", "--erase-delay", "40")
            run = world.start("update")
            run.wait_for_output("Freeing space for update...")
            run.interrupt()
            run.wait_for_output("Ctrl-C refused")
            self.assertEqual(0, run.wait(240), run.out + run.err)
            self.assertIn("without an OS", run.out)
            self.assertEqual(COMPLETED, run.out.splitlines()[-1])
            self.assertTrue(world.has_image(sim))

    def test_second_ctrl_c_within_3_seconds_stops_the_transfer(self):
        with World("cli-ctrl-c-twice") as world:
            world.sim("CN46A0001", "--erase-delay", "300")
            run = world.start("update")
            run.wait_for_output("Freeing space for update...")
            run.interrupt()
            run.wait_for_output("Ctrl-C refused")
            time.sleep(0.5)
            self.assertTrue(run.running())
            run.interrupt()
            self.assertEqual(130, run.wait(30), run.out + run.err)
            self.assertIn("Stopped during the transfer", run.out)

    def test_ctrl_c_outside_the_transfer_stops_at_once(self):
        with World("cli-ctrl-c-wait") as world:
            world.sim("CN46A0001", "--no-return=4")
            run = world.start("update")
            run.wait_for_output("Rebooting to update mode...")
            run.interrupt()
            self.assertEqual(130, run.wait(30), run.out + run.err)
            self.assertNotIn("refused", run.out)


if __name__ == "__main__":
    cendra_unittest.main()
