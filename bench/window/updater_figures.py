"""The updater as a user meets it, measured: how long its window takes to come up, and its peak
memory during a whole update against the simulated instrument. Run with the system python3 (the
end-to-end harness's modules), with CENDRA_OS_UPDATE, CENDRA_SIM and PYTHONPATH (the harness's
folder) set, as the bench_window target does.

    window up   process start to the main window mapped (MapNotify on the X root), 5 runs
    peak RSS    VmHWM of the updater once a whole update has completed (1,024-byte frames)
"""

import os
import select
import statistics
import sys
import time

import cendra_e2e
from Xlib import X, Xatom, display as xdisplay

RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 5


def window_up(session, extra_env=None):
    """Seconds from the start of the updater's process to its main window being mapped."""
    x = xdisplay.Display(session.env["DISPLAY"])
    root = x.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    x.sync()
    program = os.environ["CENDRA_OS_UPDATE"]
    start = time.monotonic()
    process = session.start("updater", [program], env=extra_env)
    deadline = start + 20
    mapped = None
    pid_atom = x.intern_atom("_NET_WM_PID")
    while mapped is None and time.monotonic() < deadline:
        if x.pending_events() == 0:
            select.select([x.fileno()], [], [], max(0.0, deadline - time.monotonic()))
            if x.pending_events() == 0:
                continue
        event = x.next_event()
        if event.type == X.MapNotify and not event.override:
            now = time.monotonic()
            pid = event.window.get_full_property(pid_atom, Xatom.CARDINAL)
            if pid and pid.value[0] == process.pid:
                mapped = now
    x.close()
    process.terminate()
    process.wait(timeout=10)
    if mapped is None:
        raise cendra_e2e.HarnessError("the main window was not mapped")
    return mapped - start


def peak_rss(session):
    """VmHWM of the updater, in MB, after a whole update."""
    session.start_sim()
    app = session.start_updater()
    app.wait_for_status("Your current OS is v0.97, build 5.")
    app.wait_for_button("Update")
    app.press_update()
    app.wait_for_status("Update completed successfully.", timeout=120)
    with open("/proc/%d/status" % app.process.pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                kilobytes = int(line.split()[1])
    app.close()
    return kilobytes / 1024


def main():
    # One session: the accessibility client binds to the first session bus that it sees.
    with cendra_e2e.Session("bench-window") as session:
        times = [window_up(session) for _ in range(RUNS)]
        print("window up   %s ms, median %.0f ms"
              % (", ".join("%.0f" % (t * 1000) for t in times), statistics.median(times) * 1000))
        print("peak RSS    %.1f MB during a whole update" % peak_rss(session))


if __name__ == "__main__":
    main()
