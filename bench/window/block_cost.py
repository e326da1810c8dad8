"""The updater's instructions per data block, counted by callgrind: the real window under the
end-to-end harness, a whole update against the simulated instrument with its display for each
frame size given (default 1,024 bytes and 65,558, the frame of the largest block). Run with
the system python3 (the end-to-end harness's modules), with CENDRA_OS_UPDATE, CENDRA_SIM and
PYTHONPATH (the harness's folder) set, as the bench_block_cost target does; valgrind must be
installed. A release build is what it is meant to measure.

Callgrind counts every thread of the updater from the transfer driver's handling of CAckXfrBegin,
which sends the first block, to its handling of CAckXfrEnd (a profile is dumped as each begins):
one block after another and nothing else. The count divided by the blocks that the instrument
received is the cost per block:

    per block         all the updater's instructions
    outside repaints  less the toolkit's handling of window-system events (gtk_main_do_event),
                      which during a transfer are the redraws of the gauge as it moves
    where they go     the inclusive cost of the steps of a block, and the functions that cost
                      most on their own

The transfer's profile stays in the artefacts folder (callgrind_annotate reads it).
"""

import collections
import os
import re
import sys
import time

import cendra_e2e

FRAMES = (1024, 65558)
BEGIN = "CITProtocol::OnAckXfrBegin"
END = "CITProtocol::OnAckXfrEnd"
REPAINT = "gtk_main_do_event"

# The steps of a block, each the inclusive cost of one function, named as callgrind names it.
STEPS = (
    ("the USB driver thread", "Platform::Linux::CDriverThread::Run()"),
    ("  the completions handed on", "Platform::CCompletionHandOver::Hand()"),
    ("events posted (any thread)", "wxEvtHandler::QueueEvent(wxEvent*)"),
    ("event loop: prepare", "g_main_context_prepare"),
    ("event loop: check", "g_main_context_check"),
    ("event loop: dispatch", "g_main_context_dispatch"),
    ("  posted events handled", "wxAppConsoleBase::ProcessPendingEvents()"),
    ("    a received frame", "Kelm::Port::CPortUSB::OnStreamRead(Kelm::USB::CIOEvent&)"),
    ("      the transfer driver's step",
     "CITProtocol::OnAckXfrData(Tarn::Protocol::IT::CAckXfrData const&)"),
    ("        the gauge", "non-virtual thunk to CImageTransferFrame::SetProgress(int)"),
    ("        the display's progress", "Kelm::Protocol::UI::CUIProtocol::Progress(unsigned int)"),
    ("        the next block sent", "CITProtocol::SendNextData()"),
    ("          the block after it written", "CITProtocol::WriteNextBlock()"),
    ("    a queued write started", "Kelm::USB::CUSBMan::OnWriteNext(wxThreadEvent&)"),
    ("  idle processing", "wxAppBase::ProcessIdle()"),
    ("  repaints", REPAINT),
)
TOP = 12


class Profile:
    """One part of a callgrind profile: each function's own cost and its calls' inclusive costs."""

    def __init__(self, path):
        self.total = 0
        self.trigger = ""
        self.own = collections.Counter()
        self.calls = collections.Counter()  # (caller, callee) -> inclusive cost
        names = {}
        function = callee = None
        in_call = False
        with open(path, errors="replace") as profile:
            for line in profile:
                if line[:1].isdigit() or line[:1] in "+-*":
                    fields = line.split()
                    cost = int(fields[1]) if len(fields) > 1 else 0
                    if in_call:
                        self.calls[(function, callee)] += cost
                        in_call = False
                    else:
                        self.own[function] += cost
                elif line.startswith("fn="):
                    function = self._name(line[3:], names)
                elif line.startswith("cfn="):
                    callee = self._name(line[4:], names)
                elif line.startswith("calls="):
                    in_call = True
                elif line.startswith("summary:"):
                    self.total = int(line.split()[1])
                elif line.startswith("desc: Trigger:"):
                    self.trigger = line.split(":", 2)[2].strip()

    @staticmethod
    def _name(text, names):
        # Compressed names: "(id) name" the first time, "(id)" after.
        match = re.match(r"\((\d+)\)(?: (.*))?", text.strip())
        if not match:
            return text.strip()
        if match.group(2) is not None:
            names[match.group(1)] = match.group(2)
        return names[match.group(1)]

    def inclusive(self, function):
        return self.own[function] + sum(cost for (caller, callee), cost in self.calls.items()
                                        if caller == function and callee != function)


def measure(session, frame):
    """The transfer's profile and the number of data blocks that the instrument received."""
    out = session.artifacts / ("%s-%d.callgrind" % (session.name, frame))
    for old in session.artifacts.glob(out.name + "*"):
        old.unlink()
    # A flash of its own for each: the first update leaves its instrument up to date.
    sim = session.start_sim("--frame-size", str(frame),
                            flash=session.home / ("sim-%d.flash" % frame))
    app = session.start_updater(
        "/usr/bin/valgrind",
        ["--tool=callgrind", "--callgrind-out-file=%s" % out,
         "--dump-before=%s*" % BEGIN, "--dump-before=%s*" % END,
         os.environ["CENDRA_OS_UPDATE"]],
        timeout=120)
    app.wait_for_status(cendra_e2e.CURRENT_97, timeout=120)
    app.wait_for_button("Update", timeout=60)
    app.press_update()
    # Asking the window anything during the transfer would count as its work: the instrument's
    # lines tell when it is over.
    deadline = time.monotonic() + 600
    while not any("CReqXfrEnd" in line for line in sim.lines()):
        if time.monotonic() > deadline:
            raise cendra_e2e.HarnessError("the transfer did not end within 600 s")
        time.sleep(0.5)
    app.wait_for_status("Update completed successfully.", timeout=300)
    if app.close(timeout=60) != 0:
        raise cendra_e2e.HarnessError("the updater did not end cleanly")
    sim.stop()
    blocks = sum(1 for line in sim.lines() if "CReqXfrData" in line)
    length = next(int(m.group(1)) for m in
                  (re.search(r"CReqXfrBegin .* length=(\d+)", line) for line in sim.lines()) if m)
    part = out.with_name(out.name + ".2")
    profile = Profile(part) if part.exists() else None
    if not profile or not profile.trigger.startswith("--dump-before=" + END):
        raise cendra_e2e.HarnessError("no profile from %s to %s in %s" % (BEGIN, END, part))
    return profile, blocks, length, part


def main():
    frames = [int(frame) for frame in sys.argv[1:]] or FRAMES
    results = []
    with cendra_e2e.Session("bench-block-cost") as session:
        for frame in frames:
            results.append((frame, *measure(session, frame)))

    print("The updater's instructions per data block (callgrind), the instrument's display on\n")
    print("%-7s %9s %7s %11s %17s %9s" % ("frame", "container", "blocks", "per block",
                                          "outside repaints", "repaints"))
    for frame, profile, blocks, length, _ in results:
        repaints = profile.inclusive(REPAINT)
        print("%-7d %9d %7d %11.0f %17.0f %9.0f" % (
            frame, length, blocks, profile.total / blocks, (profile.total - repaints) / blocks,
            repaints / blocks))

    for frame, profile, blocks, _, part in results:
        print("\nframe %d, per block (inclusive):" % frame)
        for label, function in STEPS:
            print("  %-38s %9.0f" % (label, profile.inclusive(function) / blocks))
        print("the functions that cost most on their own, per block:")
        for function, cost in profile.own.most_common(TOP):
            print("  %9.0f  %s" % (cost / blocks, function[:100]))
        print("profile: %s" % part)


if __name__ == "__main__":
    main()
