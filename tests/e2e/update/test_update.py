"""A whole update as a user sees it: the built updater against the built simulated instrument,
read and driven through the accessibility tree. CENDRA_E2E_VARIANT picks the instrument: "text"
(a display with a text line, 1,024-byte frames), "progress-only" (a display without text) or
"frames-4096" (4,096-byte frames) or "frames-65558" (the largest frames: 61 blocks of up to 65,536
bytes); one variant per process, since a process has one session."""

import os
import pathlib
import re
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97, CURRENT_98, ROAD, folded


VARIANTS = {
    "text": {"args": [], "texts": True},
    "progress-only": {"args": ["--progress-only"], "texts": False},
    "frames-4096": {"args": ["--frame-size", "4096"], "texts": True},
    "frames-65558": {"args": ["--frame-size", "65558"], "texts": True, "blocks": 61},
}

# One line of the simulator's display: its text, then, when it shows progress, a bar (if asked for)
# and the percentage.
DISPLAY_LINE = re.compile(r"^(?P<text>.*?)(?:\s*(?:\[[#.]{20}\] )?(?P<percent>\d+)%)?$")



class WholeUpdate(unittest.TestCase):
    def check_display(self, lines, texts):
        """The simulator's display during the update: a session opened and closed around the
        erasing (0 to 29 %) and the sending (from 30 to 100 %), with their texts when it can
        show text."""
        lines = folded(lines)
        shown = [DISPLAY_LINE.match(line).groupdict() for line in lines]
        self.assertEqual(lines[0], "update mode")
        self.assertEqual(lines[-1], "Cendra", "the display session was closed")
        progress = [(item["text"], int(item["percent"])) for item in shown
                    if item["percent"] is not None]
        if texts:
            self.assertEqual(folded(text for text, _ in progress), ["Erasing...", "Receiving..."])
            erasing = [percent for text, percent in progress if text == "Erasing..."]
            # The text changes before the first progress value of the sending.
            sending = [percent for text, percent in progress if text == "Receiving..."][1:]
        else:
            self.assertEqual([item["text"] for item in shown if item["percent"] is not None],
                             [""] * len(progress), "no text is sent to a progress-only display")
            percents = [percent for _, percent in progress]
            start = percents.index(30)
            erasing, sending = percents[:start], percents[start:]
        self.maxDiff = 2000
        self.assertEqual(erasing[0], 0)
        self.assertEqual(max(erasing), 29)
        self.assertEqual(erasing, sorted(erasing))
        self.assertEqual(sending[0], 30)
        self.assertEqual(sending[-1], 100)
        self.assertEqual(sending, sorted(sending))

    def test_whole_update(self):
        name = os.environ.get("CENDRA_E2E_VARIANT", "text")
        variant = VARIANTS[name]
        image = pathlib.Path(os.environ["CENDRA_OS_IMAGE_FILE"]).read_bytes()
        with cendra_e2e.Session("update-" + name) as session:
            sim = session.start_sim(*variant["args"])
            app = session.start_updater()
            app.wait_for_status(CURRENT_97)
            app.wait_for_button("Update")
            self.assertEqual(app.os_text(), "v0.98")

            app.press_update()
            # Large frames send the image in a fraction of a second: the sending may be over
            # before the status line is looked at (the texts shown are checked below).
            app.wait_for_status(lambda text: text in ROAD[ROAD.index("Sending update..."):])
            print("screenshot:", session.screenshot("sending"))
            app.wait_for_status("Update completed successfully.", timeout=120)
            app.wait_for_button("Done")
            print("screenshot:", session.screenshot("done"))
            self.assertEqual(folded(app.status_texts()), ROAD)
            self.assertEqual(app.progress(), 100)

            flash = sim.flash()
            self.assertEqual(len(flash), 64 * 65536)
            self.assertEqual(flash[:len(image)], image, "the flash holds the embedded container")
            self.check_display(sim.display_lines(), variant["texts"])
            if "blocks" in variant:
                blocks = [line for line in sim.lines() if "it CReqXfrData " in line]
                self.assertEqual(len(blocks), variant["blocks"])
                self.assertEqual([line for line in sim.lines() if "dropped" in line], [])

            # Done ends the program.
            app.press_update()
            self.assertEqual(app.wait_for_exit(label="done"), 0)

            # Run again, with the instrument unplugged and plugged in: it reports the new OS.
            self.assertEqual(sim.stop(), 0)
            sim = session.start_sim(*variant["args"])
            app = session.start_updater()
            app.wait_for_status(CURRENT_98)
            self.assertEqual(app.close(), 0)


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
