"""The trace for a bug report: the built updater started with WXTRACE prints, on standard error,
one line per event at the seams of its layers, and nothing at all without it."""

import re
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import folded

ALL_MASKS = "cendra-usb,cendra-protocol,cendra-engine,cendra-app"
LINE = re.compile(r"^\d\d:\d\d:\d\d\.\d{3}: Trace: \((?P<mask>cendra-[a-z]+)\) (?P<text>.*)$")
NODE = r"/usb/CN46A0001\.\d+\.\d+#\{CB3ED981-6125-4047-BC2A-292E370CC89A\}"
FRAME_SIZE = 4096

# The engine's road through one update, as its states (the numbers of its texts) change: the four
# version queries, the reboot into the update image, the transfer, the restart into the OS.
ENGINE_ROAD = ["0 -> 7", "7 -> 5", "5 -> 6", "6 -> 8", "8 -> 0",
               "0 -> 9", "9 -> 11", "11 -> 10", "10 -> 9", "9 -> 12", "12 -> 13", "13 -> 14",
               "14 -> 17", "17 -> 18", "18 -> 0"]



class Trace(unittest.TestCase):
    def traced(self, session, app):
        """The updater's standard error as (mask, text) pairs; every line must be a trace line."""
        lines = (session.artifacts / ("%s-cendra-os-update.log" % session.name)).read_text()
        parsed = []
        for line in lines.splitlines():
            match = LINE.match(line)
            self.assertIsNotNone(match, "not a trace line: %r" % line)
            parsed.append((match["mask"], match["text"]))
        return parsed

    def assertSeen(self, lines, mask, pattern):
        """The texts of that mask that match pattern, at least one."""
        found = [text for seen, text in lines if seen == mask and re.fullmatch(pattern, text)]
        self.assertTrue(found, "no %s line %r" % (mask, pattern))
        return found

    def test_trace_of_an_update(self):
        with cendra_e2e.Session("trace") as session:
            sim = session.start_sim("--frame-size", str(FRAME_SIZE))

            # Every mask on: one whole update.
            app = session.start_updater(env={"WXTRACE": ALL_MASKS})
            app.wait_for_button("Update")
            app.press_update()
            app.wait_for_status("Update completed successfully.", timeout=120)
            app.wait_for_button("Done")
            # Traces go to standard error only: no window of the toolkit's log pops up.
            self.assertEqual(app.x_window_titles(), ["Cendra OS Update"])
            app.press_update()
            self.assertEqual(app.wait_for_exit(label="done"), 0)
            lines = self.traced(session, app)
            self.assertEqual({mask for mask, _ in lines}, set(ALL_MASKS.split(",")))

            # The USB side: the instrument arrives three times (OS, update image, new OS) with
            # what its capability query answered, and leaves twice while open.
            arrivals = self.assertSeen(
                lines, "cendra-usb",
                r"arrival .*%s in slot 0: supported, product type 46 role 0, image kind \d, "
                r"OS \d+ build \d+, frames up to %d bytes" % (NODE, FRAME_SIZE))
            self.assertEqual([re.search(r"image kind \d, OS \d+ build \d+", text)[0]
                              for text in arrivals],
                             ["image kind 0, OS 97 build 5", "image kind 4, OS 97 build 5",
                              "image kind 0, OS 98 build 6"])
            self.assertEqual(len(self.assertSeen(lines, "cendra-usb",
                                                 r"removal .*%s from slot 0, open" % NODE)), 2)
            self.assertEqual(len(self.assertSeen(lines, "cendra-usb", "opened slot 0")), 3)
            self.assertEqual(len(self.assertSeen(lines, "cendra-usb", "closed slot 0")), 3)

            # The frames in short form: the first version query and its reply, and one line per
            # data block each way, as many as the instrument saw.
            self.assertSeen(lines, "cendra-protocol", "frame out: protocol 7 id 6, 19 bytes")
            self.assertSeen(lines, "cendra-protocol", "frame in: protocol 7 version 0 id 7, 23 bytes")
            blocks = len([line for line in sim.lines() if line.startswith("it CReqXfrData ")])
            self.assertGreater(blocks, 900)
            sent = self.assertSeen(lines, "cendra-protocol",
                                   r"frame out: protocol 2 id 4, \d+ bytes")
            self.assertEqual(len(sent), blocks)
            self.assertEqual(sent[0], "frame out: protocol 2 id 4, %d bytes" % FRAME_SIZE)
            acks = self.assertSeen(lines, "cendra-protocol",
                                   "frame in: protocol 2 version 3 id 5, 20 bytes")
            self.assertEqual(len(acks), blocks)

            # The engine's and the transfer driver's states.
            engine = [text[len("engine: state "):] for mask, text in lines
                      if mask == "cendra-engine" and text.startswith("engine: state ")]
            self.assertEqual(engine, ENGINE_ROAD)
            transfer = [text for mask, text in lines
                        if mask == "cendra-engine" and text.startswith("transfer: state ")]
            self.assertEqual(transfer[0], "transfer: state 0 -> 3")
            self.assertEqual(transfer[-1], "transfer: state 15 -> 1")

            # The window: its texts and the user's presses, in order.
            window = [text for mask, text in lines if mask == "cendra-app"
                      and not text.startswith(("driver check: ", "gauge "))]
            self.assertEqual(folded(window), cendra_e2e.WINDOW_TRACE)
            self.assertSeen(lines, "cendra-app",
                            'driver check: recorded "3.02_4", required "3.02_4"')
            cendra_e2e.check_gauge(self, [int(text.split()[1]) for text in
                                          self.assertSeen(lines, "cendra-app", r"gauge \d+")])

            # One mask alone: only its layer speaks.
            app = session.start_updater(env={"WXTRACE": "cendra-usb"})
            app.wait_for_status("Your current OS is v0.98.")
            self.assertEqual(app.close(), 0)
            lines = self.traced(session, app)
            self.assertEqual({mask for mask, _ in lines}, {"cendra-usb"})
            self.assertSeen(lines, "cendra-usb",
                            r"arrival .* image kind 0, OS 98 build 6, frames up to %d bytes"
                            % FRAME_SIZE)

            # Without WXTRACE: not a line.
            app = session.start_updater()
            app.wait_for_status("Your current OS is v0.98.")
            self.assertEqual(app.close(), 0)
            self.assertEqual(self.traced(session, app), [])


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
