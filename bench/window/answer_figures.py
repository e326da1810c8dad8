"""How long the updater's window keeps a user waiting while an instrument misbehaves: the slowest
round trip of an accessibility request to the window (a fresh read of its status line, which the
GUI thread answers) while each fault goes on, against the simulated instrument. Run with the
system python3 (the end-to-end harness's modules), with CENDRA_OS_UPDATE, CENDRA_SIM and
PYTHONPATH (the harness's folder) set, as the bench_window_answers target does; the first
argument is the number of runs per case.

    no fault          a whole update in 1,024-byte frames, for comparison
    silent controls   an instrument that never answers its I/O controls is plugged in
    sent twice        an update whose third data acknowledgement comes twice
    not yet sent      an update whose transfer begin is followed by an acknowledgement of data
                      that was not sent yet
    unconfirmed       an update during which the instrument stops taking writes

Each run starts a fresh updater and simulator. The figure per case is the slowest round trip
of each run; the machines are shared, so the runs are shown as they came.
"""

import statistics
import sys
import time

import cendra_e2e

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
FRAMES = ["--frame-size", "1024"]
# How long the window is watched once the fault's last text is shown, and at most in all.
AFTER = 0.5
LONGEST = 120


def slowest_round_trip(app, done):
    """Reads the status line again and again until done(text) has held for AFTER seconds;
    answers the slowest read in seconds."""
    slowest = 0.0
    ended = None
    start = time.monotonic()
    while time.monotonic() - start < LONGEST:
        asked = time.monotonic()
        text = app.status_text()
        slowest = max(slowest, time.monotonic() - asked)
        if ended is None and done(text):
            ended = time.monotonic()
        if ended is not None and time.monotonic() - ended > AFTER:
            return slowest
    raise cendra_e2e.HarnessError("the fault's text never came (it reads %r)" % text)


def during_update(session, flash, fault, done):
    sim = session.start_sim(*FRAMES, *fault, flash=flash)
    app = session.start_updater()
    try:
        app.wait_for_status(cendra_e2e.CURRENT_97)
        app.wait_for_button("Update")
        app.press_update()
        return slowest_round_trip(app, done)
    finally:
        app.process.kill()
        app.process.wait()
        sim.stop()


def silent_controls(session, flash):
    app = session.start_updater()
    sim = None
    try:
        app.wait_for_status("Please connect your Cendra to the USB port.")
        sim = session.start_sim("--silent-controls", flash=flash)
        asked = time.monotonic()
        # The query waits out the driver's 2-s limit; watched for a second longer.
        return slowest_round_trip(app, lambda text: time.monotonic() - asked > 2.5)
    finally:
        app.process.kill()
        app.process.wait()
        if sim:
            sim.stop()


def broken(text):
    return text.endswith("State seems broken (2).")


CASES = [
    ("no fault", lambda s, f: during_update(s, f, [], lambda t: t == "Update completed successfully.")),
    ("silent controls", silent_controls),
    ("sent twice", lambda s, f: during_update(s, f, ["--duplicate", "CAckXfrData@3"], broken)),
    ("not yet sent",
     lambda s, f: during_update(s, f, ["--stray", "CAckXfrData=CAckXfrBegin"], broken)),
    # A write that is never confirmed fails after the write limit of 5 s.
    ("unconfirmed",
     lambda s, f: during_update(s, f, ["--never-confirm=12"],
                                lambda t: "OnError" in t or "failed" in t)),
]


def main():
    # One session: the accessibility client binds to the first session bus that it sees.
    with cendra_e2e.Session("bench-answers") as session:
        for name, case in CASES:
            slowest = []
            for run in range(RUNS):
                # A fresh flash each run: the faulty updates still write the image.
                flash = session.home / ("answers-%s-%d.flash" % (name.replace(" ", "-"), run))
                slowest.append(case(session, flash))
            print("%-16s slowest round trip %s ms, median %.0f ms"
                  % (name, ", ".join("%.0f" % (t * 1000) for t in slowest),
                     statistics.median(slowest) * 1000), flush=True)


if __name__ == "__main__":
    main()
