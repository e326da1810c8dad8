"""The updater used without a mouse and through a screen reader: the built updater against the
built simulated instrument, driven with real key presses and read through the accessibility tree.
All cases share one session (one per process)."""

import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97, ROAD, folded

CONNECT = "Please connect your Cendra to the USB port."
CLOSE_QUESTION = "Update is in progress. Are you sure you want to quit?"
CLOSE_CAPTION = "Tolvan Update Tool"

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

        # The button took the focus when it became enabled; Tab keeps it there, as the window's
        # only control, and space presses it.
        cendra_e2e._wait_until(app.button_focused, 5, "the button to take the focus")
        app.type_keys("Tab")
        self.assertTrue(app.button_focused())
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

        # The button lost the focus while it was disabled and took it back as Done; Return
        # presses it, which ends the program.
        cendra_e2e._wait_until(app.button_focused, 5, "the Done button to take the focus")
        app.type_keys("Return")
        self.assertEqual(app.wait_for_exit(label="done"), 0)

    def test_screen_reader_speaks_the_update(self):
        # The instrument's default frames of 1,024 bytes: one update sends some 4,000 blocks.
        reader = session.start_screen_reader()
        try:
            self.app = session.start_updater()
            self.app.wait_for_status(CONNECT)
            # Switching to the window has it read out, with its status line.
            self.app.activate()
            heard = reader.wait_to_say(CONNECT)
            self.sim = session.start_sim(flash=session.home / "spoken.flash")
            heard = reader.wait_to_say(ROAD[0], since=heard + 1)
            self.app.wait_for_button("Update")
            # The button has taken the focus: Return presses it.
            self.app.type_keys("Return")
            self.app.wait_for_status(ROAD[-1], timeout=180)
            self.app.wait_for_button("Done")
            for text in ROAD[1:]:
                heard = reader.wait_to_say(text, since=heard + 1)
            reader.wait_to_say("Done", since=heard)
        finally:
            reader.stop()
            print("the screen reader said:", *("  " + line for line in reader.spoken()),
                  sep="\n")
        # The gauge told of its value only when it changed: it runs from 0 to 30 (or 50) while
        # the instrument erases and from 30 to 100 while the update is sent, in whole percent.
        reports = self.app.gauge_reports()
        print("the gauge told of a new value %d times" % reports)
        self.assertLessEqual(reports, 2 * 101)
        self.app.type_keys("Return")
        self.assertEqual(self.app.wait_for_exit(label="done"), 0)

    def test_close_question_is_answered_with_the_keyboard(self):
        # Slow erases keep the update going through all three questions.
        sim, app = self.start("--erase-delay", "100", flash="close.flash")
        app.type_keys("Return")
        app.wait_for_status("Freeing space for update...")
        # Return, which presses the default No, and Escape both keep the update going.
        for key in ("Return", "Escape"):
            with self.subTest(key):
                app.request_close()
                box = app.wait_for_alert()
                self.assertEqual(box.texts(), [CLOSE_QUESTION])
                self.assertEqual(sorted(box.buttons()), ["No", "Yes"])
                if key == "Return":
                    print("screenshot:", session.screenshot("close-question"))
                app.type_keys(key, window=CLOSE_CAPTION)
                cendra_e2e._wait_until(lambda: app.find_alert() is None, 10,
                                       "the question to go after %s" % key)
                self.assertIsNone(app.process.poll(), "the updater ended after %s" % key)
                self.assertEqual(app.x_window_titles(), [cendra_e2e.WINDOW_TITLE])
                erased = app.progress()
                cendra_e2e._wait_until(lambda: app.progress() > erased, 10,
                                       "the erasing to go on after %s" % key)
        # Only Yes, reached with Tab and pressed with space, ends it.
        app.request_close()
        box = app.wait_for_alert()
        for _ in range(3):
            if box.focused_button() == "Yes":
                break
            app.type_keys("Tab", window=CLOSE_CAPTION)
            cendra_e2e._wait_until(box.focused_button, 5, "a button of the question to take "
                                   "the focus")
        self.assertEqual(box.focused_button(), "Yes")
        self.assertEqual(app.status_text(), "Freeing space for update...")
        app.type_keys("space", window=CLOSE_CAPTION)
        self.assertEqual(app.wait_for_exit(label="yes"), 0)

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
        # The value is the control's at once; the screen shows it after the next redraw, which a
        # busy machine may hold back for a moment.
        def drawn_at_position():
            drawn = app.progress_drawn()
            return drawn is not None and abs(drawn - position) <= 1

        cendra_e2e._wait_until(drawn_at_position, 5, "the gauge drawn at %d%%" % position)
        print("screenshot:", session.screenshot("gauge-" + name))


def last_percent(sim):
    """The last progress value that the instrument's display showed."""
    for line in reversed(sim.display_lines()):
        if line.endswith("%"):
            return int(line.rsplit(" ", 1)[1].rstrip("%"))
    return None


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
