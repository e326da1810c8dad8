"""The updater at start-up, as a user sees it: the built program in a private X server and
session, read through the accessibility tree."""

import unittest

import cendra_e2e
import cendra_unittest


class StartUp(unittest.TestCase):
    def test_window_shows_the_embedded_image_and_ends_when_closed(self):
        with cendra_e2e.Session("startup") as session:
            # Arguments change nothing: the program takes no options at all.
            app = session.start_updater(args=["--help", "image.bin"])
            self.assertEqual(app.title(), "Cendra OS Update")
            self.assertEqual(app.labels(), [
                "v0.98", "Please connect your Cendra to the USB port.", "b212"])
            self.assertEqual(app.os_text(), "v0.98")
            self.assertEqual(app.status_text(), "Please connect your Cendra to the USB port.")
            self.assertEqual(app.build_text(), "b212")
            self.assertEqual(app.button(), ("Update", False))
            self.assertEqual(app.progress(), 0)
            with self.assertRaises(cendra_e2e.HarnessError):
                app.press_update()
            # Nothing changes on the status line while no instrument is connected.
            self.assertEqual(app.status_texts(), [])
            shot = session.screenshot("window")
            print("screenshot:", shot)

            self.assertEqual(app.close(), 0)
            self.assertIn("window:destroy", [event.type for event in session.events()])


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
