"""The fault matrix end to end: the built updater against the built simulated instrument, each
case a fault of the instrument or of the machine in one phase of the update. Every case checks the
status texts that the fault leaves, that the window still answers a close request in time, and
then that one re-plug of the instrument (a power cycle, or the simulator started again on the same
flash without the fault) followed by a press of Update completes the update.

CENDRA_E2E_GROUP picks the group of cases that this process runs (one session per process). Each
case prints one row: fault, phase, texts seen, whether one re-plug recovered the instrument.
"""

import math
import os
import pathlib
import re
import signal
import time
import unittest

import cendra_e2e
import cendra_unittest
from cendra_e2e import CURRENT_97, CURRENT_98

FRAME_SIZE = 65558
IMAGE = pathlib.Path(os.environ["CENDRA_OS_IMAGE_FILE"]).read_bytes()
# The blocks of the image in frames of FRAME_SIZE (22 bytes of each frame are not data).
BLOCKS = math.ceil(len(IMAGE) / (FRAME_SIZE - 22))

DONE = "Update completed successfully."
# Whether the instrument's name is still known depends on how it went.
LOST = re.compile(r"^ERROR: Lost contact with (Cendra\.|instrument)$")
TIMEOUT = "ERROR: Timeout: No reply from synth"
NOT_BACK = "The Cendra has not come back yet. If it does not, unplug it and plug it in again."

# The button when an update may be started: "Send" once an earlier one has completed.
OFFERED = (("Update", True), ("Send", True))

# The close request must be answered within this long.
ANSWER = 2.0
# ... and within this long while the fault itself goes on: the faults asked this way used to hold
# the window for 2 s and more.
ANSWER_DURING = 1.5
# Frames this small make a transfer last long enough to be asked during it.
SMALL_FRAMES = ["--frame-size", "256"]


def stalled(reply):
    return "no %s (fault: reply never sent)" % reply


class Case:
    """One row of the matrix.

    args: the simulator's fault options; press: Update is pressed before the trigger;
    trigger: a part of a line of the simulator's output, or a test on all its lines, that says
    that the phase has come; act: what happens then ("kill", "leave", "close-yes", "close-no",
    or None); expect: the status texts (or patterns) that the fault may leave; replug: "cycle"
    (SIGUSR1 to the same simulator) or "restart" (a new simulator on the same flash without the
    fault options); during: the window is also asked to close (and answered No) as soon as the
    phase has come, while the fault goes on."""

    def __init__(self, fault, phase, args=(), press=True, trigger=None, act=None, expect=(),
                 replug="restart", during=False, alert=None, second_copy=False):
        self.fault = fault
        self.phase = phase
        self.args = list(args)
        self.press = press
        self.trigger = trigger
        self.act = act
        self.expect = list(expect)
        self.replug = replug
        self.during = during
        self.alert = alert
        self.second_copy = second_copy


def phases(act):
    """The instrument killed or leaving in each phase of an update, held there by a reply that is
    never sent (or a restart that takes long) until it goes."""
    away = ["Cendra disconnected.", "Please connect your Cendra to the USB port.", LOST]
    return [
        Case(act, "version queries", ["--no-reply", "CRpyVersionSpec@2"], press=False,
             trigger=stalled("CRpyVersionSpec"), act=act, expect=away),
        Case(act, "image kind", ["--no-reply", "CRpyVersion@1"],
             trigger=stalled("CRpyVersion"), act=act, expect=[LOST]),
        Case(act, "restart into update mode", ["--restart-delay", "4000"],
             trigger="leaving: restart into the Update image", act=act,
             expect=["Rebooting to update mode..."]),
        Case(act, "erasing", ["--no-reply", "CAckErase@3"], trigger=stalled("CAckErase"),
             act=act, expect=[LOST]),
        Case(act, "sending (early)", ["--no-reply", "CAckXfrData@2"],
             trigger=stalled("CAckXfrData"), act=act, expect=[LOST]),
        Case(act, "sending (late)", ["--no-reply", "CAckXfrData@%d" % (BLOCKS - 1)],
             trigger=stalled("CAckXfrData"), act=act, expect=[LOST]),
        Case(act, "restart into the OS", ["--no-return=0"], trigger="it never comes back",
             act=act, expect=["Restarting...", "Waiting for reboot to complete..."]),
    ]


ON_ERROR = re.compile(r"^(CtrlProtocol|CITProtocol)::OnError \d+ \(.*\)$")
BROKEN = re.compile(r".*State seems broken \(\d+\)\.$")


def reply_cases():
    cases = []
    for kind, option, replies in (
            ("corrupted frame", "--bad-crc", ["CRpyVersionSpec@1", "CAckErase@2",
                                              "CAckXfrData@3"]),
            ("wrong length", "--bad-length", ["CRpyVersion@1", "CAckXfrBegin@1"])):
        for reply in replies:
            cases.append(Case(kind, reply.split("@")[0], [option, reply],
                              press=not reply.startswith("CRpyVersionSpec"),
                              trigger="fault: ", expect=[ON_ERROR], replug="cycle"))
    for reply in ["CRpyVersion", "CRpyVersionSpec", "CRpyProtocol", "it.CRpyInfo", "CAckErase",
                  "CAckXfrBegin", "CAckXfrData", "CAckXfrEnd", "ui.CAckBegin", "ui.CAckEnd",
                  "ui.CRpyInfo"]:
        at_start = reply == "CRpyVersionSpec"
        cases.append(Case("unexpected reply", "waiting for " + reply,
                          ["--unexpected", reply + "@1"], press=not at_start,
                          trigger="fault: unexpected reply", expect=[ON_ERROR, BROKEN, re.compile(".")],
                          replug="cycle"))
    # An acknowledgement that the driver takes for the next block's: from then on the instrument is
    # always one block behind, until the end finds the driver waiting for something else.
    cases.append(Case("acknowledgement sent twice", "sending",
                      SMALL_FRAMES + ["--duplicate", "CAckXfrData@3"],
                      trigger="(fault: sent twice)", during=True, expect=[BROKEN]))
    cases.append(Case("acknowledgement of a block not yet sent", "sending",
                      SMALL_FRAMES + ["--stray", "CAckXfrData=CAckXfrBegin"],
                      trigger="(fault: stray reply)", during=True, expect=[BROKEN]))
    for request, reply in (("begin", "CAckBegin"), ("end", "CAckEnd"), ("info", "ui.CRpyInfo")):
        cases.append(Case("display never answers", "display " + request,
                          ["--silent-display", request], trigger=stalled(reply),
                          expect=[re.compile(".")]))
    return cases


def refusal_cases():
    return [
        Case("erase refused", "erasing", ["--fail-erase", "3=4"], trigger="does not erase",
             expect=["Erase sector 3 failed"]),
        Case("begin refused", "sending", ["--fail", "CAckXfrBegin=2"], trigger="(fault)",
             expect=["ERROR: Unable to initiate data transfer."]),
        Case("data refused", "sending", ["--fail", "CAckXfrData@3=5"], trigger="(fault)",
             expect=["ERROR: The Cendra refused update data (result 5)."], replug="cycle"),
        Case("end refused", "sending", ["--fail", "CAckXfrEnd=6"], trigger="(fault)",
             expect=["ERROR: The Cendra refused the end of the update (result 6)."]),
        Case("flash too small", "memory layout", ["--sectors", "32"], trigger="CQryInfo",
             expect=["Error: File is too big! Memory is only 2048 KB."]),
        Case("not in update mode after the restart", "restart into update mode",
             ["--restart-delay", "4000"], trigger="leaving: restart into the Update image",
             act="kill-and-return",
             expect=["ERROR: Synth is still not in update mode after reboot."]),
        Case("wrong version after the update", "final check", ["--wrong-version"],
             trigger="the OS reports version",
             expect=[re.compile(r"^ERROR: Update seems to have failed\. Cendra has version 97")]),
        Case("restart back late", "restart into update mode", ["--restart-delay", "8000"],
             trigger="leaving: restart into the Update image", act="late",
             expect=["Rebooting to update mode..."], replug=None),
        Case("restart never comes back", "restart into the OS", ["--no-return=0"],
             trigger="it never comes back",
             expect=["Restarting...", "Waiting for reboot to complete..."], replug="cycle"),
    ]


def machine_cases():
    return [
        Case("held by another program", "start-up", ["--busy"], press=False,
             trigger="another handle holds the device", alert="Unable to contact the Cendra",
             expect=[re.compile(".*")]),
        Case("held by another program", "after the restart", ["--busy", "--busy-from", "2"],
             trigger=lambda lines: sum("another handle holds" in line for line in lines) >= 1,
             alert="Unable to contact the Cendra", expect=[re.compile(".*")]),
        Case("second copy of the updater", "start-up", [], press=False, trigger="host opened",
             second_copy=True, expect=[CURRENT_97], replug="cycle"),
        Case("bulk IN flood", "sending", ["--flood=12"], trigger="flood",
             expect=[re.compile(".")]),
        Case("writes never confirmed", "sending", ["--never-confirm=12"],
             trigger="neither confirmed", during=True, expect=[re.compile(".")], replug="cycle"),
        # Each capability query waits out the driver's limit; the window is closed (no update
        # runs) while it does, and started again.
        Case("I/O controls never answered", "arrival", ["--silent-controls"], press=False,
             trigger="never answered", during=True,
             expect=["Please connect your Cendra to the USB port."]),
    ]


def close_cases():
    cases = []
    for answer in ("close-yes", "close-no"):
        cases += [
            Case("window closed (%s)" % answer[6:], "restart into update mode",
                 ["--restart-delay", "3000"], trigger="leaving: restart into the Update image",
                 act=answer, expect=[re.compile(".")], replug="cycle"),
            Case("window closed (%s)" % answer[6:], "erasing", ["--erase-delay", "150"],
                 trigger="CReqErase", act=answer, expect=[re.compile(".")], replug="cycle"),
            Case("window closed (%s)" % answer[6:], "sending", [], trigger="CReqXfrData",
                 act=answer, expect=[re.compile(".")], replug="cycle"),
            Case("window closed (%s)" % answer[6:], "restart into the OS",
                 ["--restart-delay", "3000"], trigger="leaving: restart into the OS image", act=answer,
                 expect=[re.compile(".")], replug="cycle"),
        ]
    return cases


GROUPS = {
    "kill": phases("kill"),
    "leave": phases("leave"),
    "replies": reply_cases(),
    "refusals": refusal_cases(),
    "machine": machine_cases(),
    "close": close_cases(),
}


def wait_until(condition, timeout, what):
    """what: a text, or a function that says what was awaited when the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise cendra_e2e.HarnessError("timed out after %.0f s waiting for %s"
                                          % (timeout, what() if callable(what) else what))
        time.sleep(0.05)


def matches(text, expected):
    return any(e.match(text) if hasattr(e, "match") else e == text for e in expected)


class Matrix(unittest.TestCase):
    def setUp(self):
        self.rows = []
        self.latency = []  # seconds from the fault to its text, per row

    def start_sim(self, case_index, flash, args, count=[0]):
        count[0] += 1
        log_name = "sim-%d-%d" % (case_index, count[0])
        argv = [os.environ["CENDRA_SIM"], "--restart-delay", "0", "--flash", str(flash),
                "--frame-size", str(FRAME_SIZE), *args]
        process = self.session.start(log_name, argv)
        log = self.session.artifacts / ("%s-%s.log" % (self.session.name, log_name))
        sim = cendra_e2e.Simulator(self.session, process, log, flash)
        wait_until(lambda: any(line.startswith("up: ") for line in sim.lines()), 10,
                   "the simulator to plug itself in")
        return sim

    def window_answers(self, app, limit, answer="No"):
        """Sends a close request: the window must ask (answered with answer) or end within limit.
        Answers what happened."""
        app.request_close()
        start = time.monotonic()
        while time.monotonic() - start < limit:
            if app.process.poll() is not None:
                return "ended"
            alert = app.find_alert()
            if alert is not None:
                alert.press(answer)
                return "asked"
            time.sleep(0.05)
        raise cendra_e2e.HarnessError("the close request was not answered within %.1f s; %s"
                                      % (limit, app.diagnose_hang("close-probe")))

    def run_case(self, index, case, seen):
        """seen receives the texts and how the window answered as the case goes on."""
        session = self.session
        flash = session.home / ("case-%d.flash" % index)
        sim = self.start_sim(index, flash, case.args)
        app = session.start_updater()
        others = []
        try:
            seen_from = len(app.status_texts())
            if case.press:
                app.wait_for_status(CURRENT_97)
                app.wait_for_button("Update")
                app.press_update()
            if case.second_copy:
                second = session.start_updater()
                others.append(second)
            if case.trigger:
                test = case.trigger if callable(case.trigger) else (
                    lambda lines: any(case.trigger in line for line in lines))
                wait_until(lambda: test(sim.lines()), 60, "the phase: %r" % (case.trigger,))
            acted = time.monotonic()
            if case.act in ("kill", "kill-and-return"):
                sim.process.send_signal(signal.SIGKILL)
                sim.process.wait()
            elif case.act == "leave":
                sim.stop()
            if case.act == "kill-and-return":
                sim = self.start_sim(index, flash, [])
            if case.alert:
                box = app.wait_for_alert(timeout=15)
                self.assertTrue(any(case.alert in text for text in box.texts()), box.texts())
                box.press("OK")
            if case.second_copy:
                # The second copy finds the instrument held; it is closed before the re-plug.
                box = second.wait_for_alert(timeout=15)
                box.press("OK")
                self.assertEqual(second.close(), 0)

            if case.during:
                seen["during"] = self.window_answers(app, ANSWER_DURING)
                if app.process.poll() is not None:
                    app = session.start_updater()
            answered = None
            if case.act in ("close-yes", "close-no"):
                answered = self.window_answers(app, ANSWER, "Yes" if case.act == "close-yes" else "No")
                if case.act == "close-yes":
                    # Yes ends the program; it is started again for the re-plug.
                    app.wait_for_exit(ANSWER, "close-yes")
                    answered = "asked; Yes ended it"
            else:
                try:
                    wait_until(lambda: matches(app.status_text(), case.expect), 60,
                               lambda: "one of the texts %r (it reads %r)"
                               % (case.expect, app.status_text()))
                finally:
                    seen["texts"] = cendra_e2e_folded(app.status_texts()[seen_from:],
                                                      app.status_text())
                seen["after"] = time.monotonic() - acted
            texts = []
            if app.process.poll() is None:
                texts = cendra_e2e_folded(app.status_texts()[seen_from:], app.status_text())
            seen["texts"] = texts
            if answered is None:
                answered = self.window_answers(app, ANSWER)
            if "during" in seen:
                answered = "%s during the fault, %s after" % (seen["during"], answered)
            seen["answered"] = answered
            if case.act == "close-no":
                # The update goes on as if the window had not been closed.
                app.wait_for_status(DONE, timeout=120)
                self.rows.append((case, cendra_e2e_folded(app.status_texts()[seen_from:]),
                                  answered, "not needed: the update went on and completed"))
                self.latency.append(None)
                return
            if case.act == "late":
                app.wait_for_status(DONE, timeout=120)
                self.rows.append((case, texts, answered, "came back late: completed"))
                self.latency.append(seen.get("after"))
                return

            # One re-plug, then Update.
            if case.replug == "cycle":
                sim.process.send_signal(signal.SIGUSR1)
                wait_until(lambda: any(line.startswith("power cycle") for line in sim.lines()), 10,
                           "the power cycle")
            elif case.replug == "restart":
                if sim.process.poll() is None:
                    sim.stop()
                sim = self.start_sim(index, flash, [])
            if app.process.poll() is not None:
                app = session.start_updater()
            # Update offered again (whatever the instrument's OS now is), or the update that was
            # under way completed by the instrument's return.
            wait_until(lambda: app.status_text() == DONE or app.button() in OFFERED, 30,
                       lambda: "Update offered after the re-plug (it reads %r, the button %r)"
                       % (app.status_text(), app.button()))
            if app.status_text() != DONE:
                app.press_update()
                app.wait_for_status(DONE, timeout=120)
            self.assertEqual(sim.flash()[:len(IMAGE)], IMAGE, "the flash holds the container")
            self.rows.append((case, texts, answered, "yes"))
            self.latency.append(seen.get("after"))
        finally:
            for other in others:
                if other.process.poll() is None:
                    other.process.kill()
            if app.process.poll() is None:
                app.process.kill()
                app.process.wait()
            if sim.process.poll() is None:
                sim.stop()
            # Nodes left by killed simulators belong to this case only.
            for entry in session.device_dir.iterdir():
                entry.unlink()

    def test_matrix(self):
        group = os.environ["CENDRA_E2E_GROUP"]
        failures = []
        with cendra_e2e.Session("matrix-" + group) as session:
            self.session = session
            for index, case in enumerate(GROUPS[group]):
                started = time.monotonic()
                seen = {"texts": [], "answered": "?"}
                try:
                    self.run_case(index, case, seen)
                except Exception as error:  # every case runs; the failures are listed at the end
                    failures.append("%s / %s: %s" % (case.fault, case.phase, error))
                    self.rows.append((case, seen["texts"], seen["answered"],
                                      "no: %s" % str(error).splitlines()[0][:160]))
                    self.latency.append(seen.get("after"))
                print("case %d took %.1f s" % (index, time.monotonic() - started), flush=True)
        table = ["| fault | phase | texts seen | text after | window | recovered with one re-plug |",
                 "|---|---|---|---|---|---|"]
        for (case, texts, answered, recovered), after in zip(self.rows, self.latency):
            table.append("| %s | %s | %s | %s | %s | %s |" % (
                case.fault, case.phase, shown(texts),
                "%.1f s" % after if after is not None else "-", answered, recovered))
        report = "\n".join(table)
        print(report)
        (session.artifacts / ("matrix-%s.md" % group)).write_text(report + "\n")
        self.assertEqual(failures, [], "\n".join(failures))


def shown(texts, most=8):
    """The texts for the table; a long run of them (a flood of errors) is cut in the middle."""
    if len(texts) <= most:
        return " / ".join(texts)
    return " / ".join(texts[:most // 2] + ["... %d more ..." % (len(texts) - most)]
                      + texts[-(most // 2):])


def cendra_e2e_folded(items, now=None):
    """The items with repeats in a row folded into one, and the text shown now at the end when
    its change has not been reported yet."""
    result = []
    for item in list(items) + ([now] if now is not None else []):
        if not result or result[-1] != item:
            result.append(item)
    return result


if __name__ == "__main__":
    cendra_unittest.main(verbosity=2)
