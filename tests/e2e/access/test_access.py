"""The updater used without a mouse and through a screen reader: the built updater against the
built simulated instrument, driven with real key presses and read through the accessibility tree.
All cases share one session (one per process)."""

import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97, ROAD, folded

# The gauge's position at the end of the erasing, before the sending starts again from 30.
ERASED = 50

session = None


def setUpModule():
    global session
    session = cendra_e2e.Session("access").__enter__()


def tearDownModule():
    session.stop()



class Access(unittest.TestCase):
    def setUp(self):
        self.sim = None
        self.app = None

    def tearDown(self):
        # Whatever the case left running goes, so that the next one starts from a bare session.
        if self.app and self.app.process.poll() is None:
            self.app.process.terminate()
            self.app.process.wait(timeout=10)
        if self.sim and self.sim.process.poll() is None:
            self.sim.stop()

    def start(self, *sim_args, flash):
        self.sim = session.start_sim(*sim_args, flash=session.home / flash)
        self.app = session.start_updater()
        self.app.wait_for_status(CURRENT_97)
        self.app.wait_for_button("Update")
        return self.sim, self.app

    def text_of(self, label):
        """What a screen reader reads from a label: its text, which must be its name too."""
        text = label.queryText().getText(0, -1)
        self.assertEqual(text, label.name)
        return text

    def test_update_with_the_keyboard_alone(self):
        sim, app = self.start(flash="keyboard.flash")
        labels = app._all(app._pyatspi.ROLE_LABEL)
        self.assertEqual(self.text_of(labels[cendra_e2e.OS_TEXT]), "v0.98")
        self.assertEqual(self.text_of(labels[cendra_e2e.STATUS_TEXT]), CURRENT_97)

        # Tab reaches the button; space presses it.
        self.assertFalse(app.button_focused())
        app.type_keys("Tab")
        cendra_e2e._wait_until(app.button_focused, 5, "the button to take the focus")
        app.type_keys("space")
        app.wait_for_status("Update completed successfully.", timeout=120)
        app.wait_for_button("Done")

        # Every step was announced as it came: one name change of the status line per text. The
        # events travel apart from the answers to the reads above and may come a little later.
        cendra_e2e._wait_until(lambda: app.status_texts()[-1:] == ROAD[-1:], 5,
                               "the announcement of %r" % ROAD[-1])
        self.assertEqual(folded(app.status_texts()), ROAD)
        labels = app._all(app._pyatspi.ROLE_LABEL)
        self.assertEqual(self.text_of(labels[cendra_e2e.STATUS_TEXT]),
                         "Update completed successfully.")
        self.assertEqual(self.text_of(labels[cendra_e2e.OS_TEXT]), "v0.98")

        # The button lost the focus while it was disabled; Tab brings it back and Return presses
        # Done, which ends the program.
        app.type_keys("Tab")
        cendra_e2e._wait_until(app.button_focused, 5, "the Done button to take the focus")
        app.type_keys("Return")
        self.assertEqual(app.wait_for_exit(label="done"), 0)

    def test_gauge_value_is_its_position(self):
        # The update stops where the instrument keeps an answer back; the gauge then stays at the
        # last position that the updater gave it, which it gave the instrument's display too,
        # except the one at the end of the erasing.
        cases = [
            ("erasing", "CAckErase@20", None),
            ("erased", "CAckXfrBegin", ERASED),
            ("sending", "CAckXfrData@2000", None),
        ]
        for name, reply, position in cases:
            with self.subTest(name):
                try:
                    self.check_stopped_gauge(name, reply, position)
                finally:
                    self.tearDown()

    def check_stopped_gauge(self, name, reply, position):
        sim, app = self.start("--no-reply", reply, flash=name + ".flash")
        app.press_update()
        cendra_e2e._wait_until(
            lambda: any(line.endswith("(fault: reply never sent)") for line in sim.lines()), 60,
            "the instrument to keep %s back" % reply)
        position = position or last_percent(sim)
        self.assertTrue(0 < position < 100, position)
        cendra_e2e._wait_until(lambda: app.progress() == position, 5,
                               "the gauge's value %d (it reads %d)" % (position, app.progress()))
        self.assertAlmostEqual(app.progress_drawn(), position, delta=1)
        print("screenshot:", session.screenshot("gauge-" + name))


def last_percent(sim):
    """The last progress value that the instrument's display showed."""
    for line in reversed(sim.display_lines()):
        if line.endswith("%"):
            return int(line.rsplit(" ", 1)[1].rstrip("%"))
    return None


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
