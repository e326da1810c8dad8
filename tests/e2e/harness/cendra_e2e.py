"""End-to-end harness: the built programs under a private X server, D-Bus session and
accessibility bus, seen and driven as a user would through the accessibility tree.

Run with the system /usr/bin/python3 (pyatspi and python3-xlib are Debian packages). One Session
per process: the accessibility client binds to the first session bus that it sees.

    with Session("update") as session:
        sim = session.start_sim("--frame-size", "4096")
        app = session.start_updater()
        app.wait_for_status("Your current OS is v0.97, build 5.")
        app.press_update()
        app.wait_for_status("Update completed successfully.", timeout=120)
        session.screenshot("done")
        assert sim.display_lines()[-1] == "display | Cendra"
        assert app.close() == 0

Each session has a private device directory (HARRIK_USB_DIR) shared by the updater and the
simulators that it starts, and a private registry tree (HARRIK_REGISTRY_DIR) in which the USB
driver is recorded as installed, unless the session is told otherwise. Its programs see no system
bus, or with Session(..., logind=True) a private one on which python3-dbusmock's logind runs: the
session then announces suspends and resumes (prepare_for_sleep) and lists the keep-awake
inhibitors that logind holds (inhibitors).
"""

import os
import pathlib
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import tty
import unittest

WINDOW_TITLE = "Cendra OS Update"

# The labels of the main window, in the order in which the layout makes them.
OS_TEXT, STATUS_TEXT, BUILD_TEXT = range(3)

# Where the updater reads the installed USB driver's version, below the registry tree.
DRIVER_KEY = ("HKEY_CLASSES_ROOT", "SOFTWARE", "Harrik", "Harrik USB Driver")
# The version that the updater requires.
REQUIRED_DRIVER = "3.02_4"

LOGIND = "org.freedesktop.login1"
LOGIND_PATH = "/org/freedesktop/login1"

# The status line with the simulator's seeded OS, and with the OS of the image the updater carries.
CURRENT_97 = "Your current OS is v0.97, build 5."
CURRENT_98 = "Your current OS is v0.98."
# The status texts of a whole update, in order, from the instrument found to the end.
ROAD = [
    CURRENT_97,
    "Rebooting to update mode...",
    "Freeing space for update...",
    "Sending update...",
    "Restarting...",
    "Waiting for reboot to complete...",
    "Update completed successfully.",
]


# The accessibility events that a session records (Session.events).
_RECORDED_EVENTS = ("object:property-change:accessible-name",
                    "object:property-change:accessible-value", "object:state-changed:sensitive",
                    "window:create", "window:destroy")


def folded(items):
    """The items with repeats of the same item in a row folded into one."""
    result = []
    for item in items:
        if not result or result[-1] != item:
            result.append(item)
    return result


# The window's trace through a whole update, its texts and the user's presses, repeats folded and
# without the driver check and the gauge.
WINDOW_TRACE = [
    "OS version text: v0.98",
    "status line: Please connect your Cendra to the USB port.",
    "button Update enabled",
    "status line: " + CURRENT_97,
    "button Update pressed",
    "keep-awake requested",
    *("status line: " + text for text in ROAD[1:]),
    "update done",
    "keep-awake released",
    "button Done pressed",
]


def check_gauge(case, values):
    """The gauge's values in a whole update as the window's trace has them, each new value once:
    rising to at most 30 while erasing, 50 once the erasing is done, rising from 30 to 100 while
    sending."""
    case.assertIn(50, values)
    erased = values.index(50)
    erasing, sending = values[:erased], values[erased + 1:]
    case.assertEqual(erasing, sorted(set(erasing)), values)
    case.assertLessEqual(erasing[-1], 30, values)
    case.assertEqual(sending, sorted(set(sending)), values)
    case.assertGreaterEqual(sending[0], 30, values)
    case.assertEqual(sending[-1], 100, values)


class HarnessError(AssertionError):
    pass


def _wait_until(condition, timeout, what, pump=None):
    deadline = time.monotonic() + timeout
    while True:
        if pump:
            pump()
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise HarnessError("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(0.02)


class Session:
    """A private X server, D-Bus session bus and accessibility bus, and the programs started in
    them. Everything is stopped when the session ends; screenshots and logs stay in the
    artefacts folder ($CENDRA_ARTIFACTS/e2e, else ./e2e-artifacts)."""

    def __init__(self, name, screen="1024x768x24", driver_version=REQUIRED_DRIVER, logind=False):
        """driver_version: the USB driver version recorded in the session's registry tree at
        the start, or None for a tree without one; logind: a private system bus with a mocked
        logind on it for the session's programs."""
        self.name = name
        self.screen = screen
        self._driver_version = driver_version
        self._logind = logind
        self._system_bus = None
        base = os.environ.get("CENDRA_ARTIFACTS") or os.path.join(os.getcwd(), "e2e-artifacts")
        self.artifacts = pathlib.Path(base) / "e2e"
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self._processes = []  # (what, Popen, own process group), stopped in reverse order
        self._events = []
        self._listener = None
        self._readers = []
        self.env = None
        self.home = None
        self.device_dir = None
        self.registry = None

    # -- set-up and tear-down ------------------------------------------------------------------

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()
        return False

    def _log(self, what):
        return open(self.artifacts / ("%s-%s.log" % (self.name, what)), "w")

    def _spawn(self, what, argv, env, own_group=False, stdout=None):
        log = self._log(what)
        process = subprocess.Popen(argv, env=env, stdout=stdout or log, stderr=log,
                                   start_new_session=own_group)
        self._processes.append((what, process, own_group))
        return process

    def _start(self):
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="cendra-e2e-"))
        runtime = self.home / "run"
        runtime.mkdir(mode=0o700)
        env = {
            key: value for key, value in os.environ.items()
            if not key.startswith(("DBUS_", "AT_SPI", "XDG_", "WAYLAND"))
            and key not in ("DISPLAY", "NO_AT_BRIDGE", "GTK_A11Y", "HOME", "WXTRACE")
        }
        self.device_dir = self.home / "usb"
        self.device_dir.mkdir(mode=0o700)
        self.registry = self.home / "registry"
        self.registry.mkdir(mode=0o700)
        if self._driver_version is not None:
            self.record_driver(self._driver_version)
        env.update(HOME=str(self.home), XDG_RUNTIME_DIR=str(runtime), GDK_BACKEND="x11",
                   HARRIK_USB_DIR=str(self.device_dir), HARRIK_REGISTRY_DIR=str(self.registry),
                   # No system bus, or a private one: the programs' keep-awake and power notices
                   # never reach the machine's own logind.
                   DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s" % (self.home / "no-system-bus"))
        if self._logind:
            env["DBUS_SYSTEM_BUS_ADDRESS"] = self._start_logind(env)

        # -noreset: an X server resets when its last client leaves, and a program that connects
        # during the reset fails to start (the accessibility bus launcher comes and goes early).
        xvfb = self._spawn("xvfb", ["Xvfb", "-displayfd", "1", "-screen", "0", self.screen,
                                    "-nolisten", "tcp", "-noreset"], env, stdout=subprocess.PIPE)
        display = xvfb.stdout.readline().decode().strip()
        if not display:
            raise HarnessError("Xvfb did not start")
        env["DISPLAY"] = ":" + display

        bus = self._spawn("dbus", ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                          env, own_group=True, stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise HarnessError("the session bus did not start")
        env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.env = env

        # The accessibility client of this process reads the same session; the bus launcher
        # and the registry are started by the session bus on first use.
        for key in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "HOME"):
            os.environ[key] = env[key]
        os.environ.pop("NO_AT_BRIDGE", None)
        import pyatspi
        self._pyatspi = pyatspi
        # Listening from the start makes the programs report these changes as they happen.
        self._listener = self._events.append
        pyatspi.Registry.registerEventListener(self._listener, *_RECORDED_EVENTS)

    def _start_logind(self, env):
        """Starts a bus daemon standing in for the system bus and the logind mock on it; answers
        the bus's address once logind's name is owned."""
        bus = self._spawn("system-bus",
                          ["dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf",
                           "--nofork", "--print-address=1",
                           "--address=unix:path=%s" % (self.home / "system-bus")],
                          env, own_group=True, stdout=subprocess.PIPE)
        address = bus.stdout.readline().decode().strip()
        if not address:
            raise HarnessError("the private system bus did not start")
        self._system_bus = address
        mock = self._spawn("logind", ["/usr/bin/python3", "-m", "dbusmock", "--system",
                                      "--template", "logind"],
                           dict(env, DBUS_SYSTEM_BUS_ADDRESS=address))

        def owned():
            if mock.poll() is not None:
                raise HarnessError("the logind mock ended with %d; see %s" % (
                    mock.returncode, self.artifacts / ("%s-logind.log" % self.name)))
            return self._system_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner",
                                     ("(s)", (LOGIND,)), "(b)")[0]

        _wait_until(owned, 20, "the logind mock on the private system bus")
        return address

    def _system_call(self, name, path, interface, method, parameters=None, reply=None):
        """One call on the private system bus; parameters and reply as GVariant type strings
        (with the parameters' values)."""
        from gi.repository import Gio, GLib
        bus = Gio.DBusConnection.new_for_address_sync(
            self._system_bus, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        try:
            answer = bus.call_sync(name, path, interface, method,
                                   GLib.Variant(*parameters) if parameters else None,
                                   GLib.VariantType(reply) if reply else None,
                                   Gio.DBusCallFlags.NONE, 10000, None)
        finally:
            bus.close_sync(None)
        return answer.unpack() if answer else None

    def prepare_for_sleep(self, suspending):
        """Has logind announce to everyone on the system bus that the machine is about to
        suspend (True) or has resumed (False), as it does around a sleep."""
        from gi.repository import GLib
        self._system_call(LOGIND, LOGIND_PATH, "org.freedesktop.DBus.Mock", "EmitSignal",
                          ("(sssav)", ("org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                                       [GLib.Variant("b", suspending)])))

    def inhibitors(self):
        """The inhibitors that logind holds now: (what, who, why, mode) each."""
        listed = self._system_call(LOGIND, LOGIND_PATH, "org.freedesktop.login1.Manager",
                                   "ListInhibitors", reply="(a(ssssuu))")[0]
        return [tuple(item[:4]) for item in listed]

    def stop(self):
        """Ends every process that the session started, newest first."""
        while self._readers:
            self._readers.pop().stop()
        if self._listener:
            self._pyatspi.Registry.deregisterEventListener(self._listener, *_RECORDED_EVENTS)
            self._listener = None
        while self._processes:
            what, process, own_group = self._processes.pop()
            if process.poll() is None:
                if own_group:
                    os.killpg(process.pid, signal.SIGTERM)
                else:
                    process.terminate()
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    if own_group:
                        os.killpg(process.pid, signal.SIGKILL)
                    else:
                        process.kill()
                    process.wait()
            if process.stdout:
                process.stdout.close()
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)
            self.home = None

    # -- programs ------------------------------------------------------------------------------

    def start_updater(self, program=None, args=(), env=None, timeout=20):
        """Starts the updater (default $CENDRA_OS_UPDATE) and waits for its window."""
        program = program or os.environ.get("CENDRA_OS_UPDATE")
        if not program:
            raise HarnessError("no updater given and CENDRA_OS_UPDATE is not set")
        what = pathlib.Path(program).name
        process = self._spawn(what, [program, *args], dict(self.env, **(env or {})))
        app = Updater(self, process, self.artifacts / ("%s-%s.log" % (self.name, what)))
        app.wait_for_window(timeout)
        return app

    def start(self, what, argv, env=None):
        """Starts a helper program (a simulated instrument, say) in the session; it is ended
        with the session."""
        return self._spawn(what, argv, dict(self.env, **(env or {})))

    def start_sim(self, *args, flash=None, timeout=10):
        """Starts the simulated instrument ($CENDRA_SIM) in the session's device directory with a
        restart delay of 0 and its flash in a file of the session (or flash), followed by args,
        and waits until it has plugged itself in."""
        program = os.environ.get("CENDRA_SIM")
        if not program:
            raise HarnessError("CENDRA_SIM is not set")
        flash = pathlib.Path(flash) if flash else self.home / "sim.flash"
        log = self.artifacts / ("%s-cendra-sim.log" % self.name)
        process = self._spawn("cendra-sim", [program, "--restart-delay", "0", "--flash", str(flash),
                                             *args], self.env)
        sim = Simulator(self, process, log, flash)
        sim.wait_present(timeout)
        return sim

    def start_screen_reader(self, timeout=30):
        """Starts Orca in the session with its own empty preferences, and waits until it is up.
        Speech is on in its settings, but it finds no speech server (none is started, and none
        may be spawned), so nothing is heard: what it would have said stands in its debug output,
        which is kept in the artefacts folder (ScreenReader.spoken)."""
        prefs = self.home / "orca"
        prefs.mkdir(exist_ok=True)
        log = self.artifacts / ("%s-orca-debug.out" % self.name)
        # Orca buffers its debug file unless the file is a terminal: it gets one, whose output
        # is copied to the log as it comes.
        terminal, orca_side = os.openpty()
        tty.setraw(orca_side)
        env = {"SPEECHD_ADDRESS": "unix_socket:%s" % (self.home / "no-speech-server"),
               "SPEECHD_CMD": "/bin/false"}
        # Orca refuses to start while another one of the same user runs anywhere on the machine
        # (and with --replace kills it): in a process namespace of its own it sees no other.
        isolated = ["unshare", "--pid", "--fork", "--mount-proc", "--kill-child=SIGTERM"]
        if os.geteuid() != 0:
            isolated[1:1] = ["--user", "--map-root-user"]
        probe = subprocess.run(isolated + ["true"], stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        if probe.returncode != 0:
            raise unittest.SkipTest("no process namespace for the screen reader can be made "
                                    "here (%s)" % probe.stderr.strip())
        process = self._spawn("orca", isolated + ["orca", "--user-prefs", str(prefs),
                                                  "--debug-file", os.ttyname(orca_side)],
                              dict(self.env, **env))
        reader = ScreenReader(process, log, terminal, orca_side)
        self._readers.append(reader)
        _wait_until(reader.ready, timeout, "the screen reader to start (see %s)" % log)
        return reader

    # -- registry ------------------------------------------------------------------------------

    def _driver_value(self):
        return self.registry.joinpath(*DRIVER_KEY, "Version")

    def record_driver(self, version):
        """Records version as the installed USB driver's, as its installer does; None takes the
        record away."""
        value = self._driver_value()
        if version is None:
            value.unlink(missing_ok=True)
            return
        value.parent.mkdir(parents=True, exist_ok=True)
        value.write_text(version)

    def recorded_driver(self):
        """The USB driver version recorded in the session's registry tree, or None."""
        value = self._driver_value()
        return value.read_text() if value.exists() else None

    def screenshot(self, label):
        """Saves the whole screen as <artefacts>/<session>-<label>.png and returns the path."""
        path = self.artifacts / ("%s-%s.png" % (self.name, label))
        subprocess.run(["import", "-window", "root", str(path)], env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    # -- accessibility events ------------------------------------------------------------------

    def pump(self):
        """Delivers the accessibility events that have arrived."""
        from gi.repository import GLib
        context = GLib.MainContext.default()
        while context.pending():
            context.iteration(False)

    def events(self):
        """Every recorded event so far, oldest first."""
        self.pump()
        return list(self._events)


class Simulator:
    """A running cendra-sim: its printed lines and its flash file."""

    def __init__(self, session, process, log, flash):
        self.session = session
        self.process = process
        self.log = log
        self.flash_path = flash

    def wait_present(self, timeout=10):
        def present():
            if self.process.poll() is not None:
                raise HarnessError("cendra-sim ended with %d; see %s"
                                   % (self.process.returncode, self.log))
            return any("#{" in entry.name for entry in self.session.device_dir.iterdir())

        _wait_until(present, timeout, "the simulated instrument's device node")

    def lines(self):
        """Every line it printed so far."""
        return self.log.read_text(errors="replace").splitlines() if self.log.exists() else []

    def display_lines(self):
        """What its display showed, one line per change, without the "display | " prefix."""
        return [line[len("display | "):] for line in self.lines()
                if line.startswith("display | ")]

    def flash(self):
        return self.flash_path.read_bytes()

    def stop(self, timeout=10):
        """Unplugs it (SIGTERM) and answers its exit status."""
        self.process.terminate()
        return self.process.wait(timeout=timeout)


class ScreenReader:
    """A running Orca, known by what it says."""

    # One utterance in its debug output: the time, SPEECH OUTPUT: 'text', then the voice that it
    # chose.
    _UTTERANCE = re.compile(r"^[0-9:.]+ - SPEECH OUTPUT: '(.*?)'(?: voice=\S+)? ?(?:\{.*\})?$")

    def __init__(self, process, log, terminal, orca_side):
        self.process = process
        self.log = log
        self._orca_side = orca_side
        self._lines = []
        self._lock = threading.Lock()
        self._copier = threading.Thread(target=self._copy, args=(terminal,), daemon=True)
        self._copier.start()

    def _copy(self, terminal):
        with open(self.log, "wb") as out, os.fdopen(terminal, "rb", buffering=0) as source:
            pending = b""
            while True:
                try:
                    chunk = source.read(65536)
                except OSError:  # the terminal's other side has closed
                    chunk = b""
                if not chunk:
                    break
                out.write(chunk)
                pending += chunk
                *lines, pending = pending.split(b"\n")
                with self._lock:
                    self._lines.extend(line.decode(errors="replace") for line in lines)

    def ready(self):
        if self.process.poll() is not None:
            raise HarnessError("Orca ended with %d; see %s" % (self.process.returncode, self.log))
        return "Screen reader on." in self.spoken()

    def spoken(self):
        """Everything it has said so far, one utterance each, oldest first."""
        with self._lock:
            lines = list(self._lines)
        return [match.group(1) for match in map(self._UTTERANCE.search, lines) if match]

    def wait_to_say(self, text, since=0, timeout=30):
        """Waits until one of its utterances after the first since holds text; answers that
        utterance's index."""
        def said():
            for index, utterance in enumerate(self.spoken()[since:], since):
                if text in utterance:
                    return [index]
            return None

        try:
            return _wait_until(said, timeout, "the screen reader to say %r" % text)[0]
        except HarnessError as error:
            raise HarnessError("%s; it said %r" % (error, self.spoken()[since:])) from None

    def stop(self):
        """Ends it and waits until its debug output is copied."""
        if self.process.poll() is None:
            # The process is the namespace's launcher, which leaves the signals to Orca, its only
            # child; should that not end in time, killing the launcher ends it too.
            children = pathlib.Path("/proc/%d/task/%d/children" % (self.process.pid,
                                                                  self.process.pid))
            for child in children.read_text().split():
                os.kill(int(child), signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._orca_side is not None:
            os.close(self._orca_side)
            self._orca_side = None
        self._copier.join(timeout=10)


class Alert:
    """A message box of the updater, read and answered through the accessibility tree."""

    def __init__(self, updater, accessible):
        self.updater = updater
        self.accessible = accessible

    def _all(self, role):
        pyatspi = self.updater._pyatspi
        return pyatspi.findAllDescendants(self.accessible, lambda a: a.getRole() == role)

    def texts(self):
        """Its texts that are not empty."""
        return [label.name for label in self._all(self.updater._pyatspi.ROLE_LABEL) if label.name]

    def buttons(self):
        return [button.name for button in self._all(self.updater._pyatspi.ROLE_PUSH_BUTTON)]

    def focused_button(self):
        """The name of its button that has the keyboard focus, or None."""
        pyatspi = self.updater._pyatspi
        self.updater.session.pump()
        self.accessible.clear_cache()
        for button in self._all(pyatspi.ROLE_PUSH_BUTTON):
            if button.getState().contains(pyatspi.STATE_FOCUSED):
                return button.name
        return None

    def press(self, name):
        """Presses the button with that name, as its accessible action does."""
        for button in self._all(self.updater._pyatspi.ROLE_PUSH_BUTTON):
            if button.name == name:
                action = button.queryAction()
                action.doAction([action.getName(i) for i in range(action.nActions)].index("click"))
                return
        raise HarnessError("no button %r in %r" % (name, self.buttons()))


class Updater:
    """The running updater and its main window, read through the accessibility tree; log is the
    file that holds what it writes (its trace, with WXTRACE)."""

    def __init__(self, session, process, log):
        self.session = session
        self.process = process
        self.log = log
        self.window = None
        self._pyatspi = session._pyatspi

    def wait_for_window(self, timeout=20):
        def find():
            if self.process.poll() is not None:
                raise HarnessError("the updater ended with %d before its window showed"
                                   % self.process.returncode)
            desktop = self._pyatspi.Registry.getDesktop(0)
            for application in desktop:
                if application is None or application.get_process_id() != self.process.pid:
                    continue
                for window in application:
                    if window is not None and window.name == WINDOW_TITLE:
                        return window
            return None

        self.window = _wait_until(find, timeout, "the window %r" % WINDOW_TITLE)
        return self.window

    def _fresh(self):
        # The client caches names and states until it handles the change events; read anew.
        self.session.pump()
        self.window.clear_cache()
        return self.window

    def _all(self, role):
        return self._pyatspi.findAllDescendants(self._fresh(), lambda a: a.getRole() == role)

    def title(self):
        return self._fresh().name

    def labels(self):
        """The texts of the window's labels, in the layout's order."""
        return [label.name for label in self._all(self._pyatspi.ROLE_LABEL)]

    def os_text(self):
        return self.labels()[OS_TEXT]

    def status_text(self):
        return self.labels()[STATUS_TEXT]

    def build_text(self):
        return self.labels()[BUILD_TEXT]

    def _button(self):
        buttons = self._all(self._pyatspi.ROLE_PUSH_BUTTON)
        if len(buttons) != 1:
            raise HarnessError("expected one button, found %d" % len(buttons))
        return buttons[0]

    def button(self):
        """The Update button's label and whether it can be pressed."""
        button = self._button()
        return button.name, button.getState().contains(self._pyatspi.STATE_SENSITIVE)

    def progress(self):
        """The gauge's value in percent of its range (the toolkit reports a fraction)."""
        value = self._all(self._pyatspi.ROLE_PROGRESS_BAR)[0].queryValue()
        if value.maximumValue <= 0:
            return value.currentValue
        return round(100 * value.currentValue / value.maximumValue)

    def progress_drawn(self):
        """How much of the gauge is drawn filled, in percent, read from the screen's pixels: along
        the lowest row of the gauge's area that differs at its two ends, the run of columns that
        have the colour of its left end."""
        bar = self._all(self._pyatspi.ROLE_PROGRESS_BAR)[0]
        box = bar.queryComponent().getExtents(self._pyatspi.DESKTOP_COORDS)
        shot = subprocess.run(["import", "-window", "root", "-depth", "8", "-crop",
                               "%dx%d+%d+%d" % (box.width, box.height, box.x, box.y), "ppm:-"],
                              env=self.session.env, check=True, capture_output=True).stdout
        magic, size, depth, pixels = shot.split(b"\n", 3)
        width, height = map(int, size.split())
        if magic != b"P6" or depth != b"255" or len(pixels) != 3 * width * height:
            raise HarnessError("unexpected screen capture of the gauge")

        def pixel(row, column):
            at = 3 * (row * width + column)
            return pixels[at:at + 3]

        # The theme's bar has a border of a pixel or two; its inside starts further in.
        inner = 2
        for row in reversed(range(height)):
            fill, trough = pixel(row, inner), pixel(row, width - 1 - inner)
            if fill != trough:
                run = inner
                while run < width - inner and pixel(row, run) == fill:
                    run += 1
                return round(100 * (run + inner) / width)
        return None

    def press_update(self):
        """Presses the Update button as its accessible action does; it must be enabled."""
        label, enabled = self.button()
        if not enabled:
            raise HarnessError("the button %r is disabled" % label)
        button = self._button()
        action = button.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("click"))

    def button_focused(self):
        """Whether the Update button has the keyboard focus."""
        return self._button().getState().contains(self._pyatspi.STATE_FOCUSED)

    def type_keys(self, *keys, window=WINDOW_TITLE):
        """Sends real key presses and releases (X keysym names: "Tab", "space", "Return") to the
        updater's window of that title, as a keyboard does, after giving the window the input
        focus as a window manager does when it is shown. Of two windows of the same title (a box
        whose caption is the window's title) the one on top gets them."""
        from Xlib import X, XK, display as xdisplay
        from Xlib.ext import xtest
        screen = xdisplay.Display(self.session.env["DISPLAY"])
        try:
            windows = [found for found, name in self._x_windows(screen) if name == window]
            if not windows:
                raise HarnessError("no X window %r of the updater" % window)
            # The root window lists its children from the bottom of the stack up.
            windows[-1].set_input_focus(X.RevertToParent, X.CurrentTime)
            for key in keys:
                code = screen.keysym_to_keycode(XK.string_to_keysym(key))
                if not code:
                    raise HarnessError("no key for %r" % key)
                xtest.fake_input(screen, X.KeyPress, code)
                xtest.fake_input(screen, X.KeyRelease, code)
            screen.sync()
        finally:
            screen.close()

    def activate(self):
        """Takes the input focus from the window and gives it back, as switching to it from
        another window does: the toolkit then reports the window as activated anew."""
        from Xlib import X, display as xdisplay
        screen = xdisplay.Display(self.session.env["DISPLAY"])
        try:
            windows = [window for window, name in self._x_windows(screen) if name == WINDOW_TITLE]
            if not windows:
                raise HarnessError("no X window %r of the updater" % WINDOW_TITLE)
            screen.set_input_focus(X.PointerRoot, X.RevertToPointerRoot, X.CurrentTime)
            screen.sync()
            time.sleep(0.2)
            windows[0].set_input_focus(X.RevertToParent, X.CurrentTime)
            screen.sync()
        finally:
            screen.close()

    def _x_windows(self, screen, viewable=True):
        """The updater's top-level X windows (only the mapped ones when viewable) and their
        titles. A window that goes while it is looked at (another program's, a closing box) is
        left out."""
        from Xlib import Xatom, error
        found = []
        for window in screen.screen().root.query_tree().children:
            try:
                pid = window.get_full_property(screen.intern_atom("_NET_WM_PID"), Xatom.CARDINAL)
                name = window.get_full_property(screen.intern_atom("_NET_WM_NAME"), 0)
                if (pid and pid.value[0] == self.process.pid and name
                        and (not viewable
                             or window.get_attributes().map_state == 2)):  # IsViewable
                    found.append((window, name.value.decode()))
            except (error.BadWindow, error.BadDrawable):
                continue
        return found

    def wait_for_button(self, label, enabled=True, timeout=30):
        """Waits until the button reads label and is enabled (or disabled) as asked."""
        return _wait_until(lambda: self.button() == (label, enabled), timeout,
                           "the button %r %s (it is %r)"
                           % (label, "enabled" if enabled else "disabled", self.button()))

    def wait_for_status(self, expected, timeout=30):
        """Waits until the status line reads expected (a text, or a test on the text)."""
        test = expected if callable(expected) else (lambda text: text == expected)
        return _wait_until(lambda: test(self.status_text()) and self.status_text(), timeout,
                           "the status line %r (it reads %r)" % (expected, self.status_text()))

    def text_changes(self):
        """Every new text that the window's labels reported, in order: (label index, text)."""
        labels = self._all(self._pyatspi.ROLE_LABEL)
        changes = []
        for event in self.session.events():
            if event.type == "object:property-change:accessible-name" and event.source in labels:
                changes.append((labels.index(event.source), event.any_data))
        return changes

    def gauge_reports(self):
        """How often the gauge has told of a new value since the harness began."""
        bars = self._all(self._pyatspi.ROLE_PROGRESS_BAR)
        return sum(1 for event in self.session.events()
                   if event.type == "object:property-change:accessible-value"
                   and event.source in bars)

    def status_texts(self):
        """The texts that the status line showed one after another since the harness began."""
        return [text for index, text in self.text_changes() if index == STATUS_TEXT]

    def wait_for_alert(self, timeout=10):
        """Waits for a message box of the updater and answers it as an Alert. (The toolkit names
        a message box after its icon; its caption is on its X window, see x_window_titles.)"""
        def find():
            if self.process.poll() is not None:
                raise HarnessError("the updater ended with %d" % self.process.returncode)
            return self.find_alert()

        return _wait_until(find, timeout, "a message box", pump=self.session.pump)

    def find_alert(self):
        """The updater's message box now shown as an Alert, or None."""
        desktop = self._pyatspi.Registry.getDesktop(0)
        for application in desktop:
            if application is None or application.get_process_id() != self.process.pid:
                continue
            for window in application:
                if window is not None and window.getRole() == self._pyatspi.ROLE_ALERT:
                    return Alert(self, window)
        return None

    def x_window_titles(self):
        """The titles of the updater's mapped X windows, sorted."""
        from Xlib import display as xdisplay
        screen = xdisplay.Display(self.session.env["DISPLAY"])
        try:
            return sorted(name for _, name in self._x_windows(screen))
        finally:
            screen.close()

    def close(self, timeout=10):
        """Closes the window as its close box does (the window manager's WM_DELETE_WINDOW) and
        returns the updater's exit status; fails if it does not end in time."""
        self.request_close()
        return self.wait_for_exit(timeout, "close")

    def request_close(self):
        """Sends the window the close request of its close box and returns at once."""
        from Xlib import X, display as xdisplay, protocol
        screen = xdisplay.Display(self.session.env["DISPLAY"])
        try:
            protocols = screen.intern_atom("WM_PROTOCOLS")
            delete = screen.intern_atom("WM_DELETE_WINDOW")
            targets = [window for window, name in self._x_windows(screen, viewable=False)
                       if name == WINDOW_TITLE]
            if not targets:
                raise HarnessError("no X window %r of the updater" % WINDOW_TITLE)
            for window in targets:
                event = protocol.event.ClientMessage(
                    window=window, client_type=protocols,
                    data=(32, [delete, X.CurrentTime, 0, 0, 0]))
                window.send_event(event, event_mask=X.NoEventMask)
            # A round trip, not just a flush: a server that sees the connection hang up before
            # it has read the request drops it, and the close never arrives.
            screen.sync()
        finally:
            screen.close()

    def wait_for_exit(self, timeout=10, label="exit"):
        """The updater's exit status once it ends by itself; fails if it does not in time."""
        try:
            return self.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise HarnessError("the updater did not end within %d s; %s"
                               % (timeout, self.diagnose_hang(label)))

    def diagnose_hang(self, label):
        """Saves what a hung updater shows (a screenshot, its windows) and where each of its
        threads stands, and says where to look."""
        titles = self.x_window_titles()
        shot = self.session.screenshot("hang-" + label)
        stacks = self.session.artifacts / ("%s-hang-%s-threads.txt" % (self.session.name, label))
        with open(stacks, "w") as out:
            subprocess.run(["gdb", "-p", str(self.process.pid), "-batch", "-nx",
                            "-ex", "thread apply all bt"], stdout=out, stderr=subprocess.STDOUT,
                           timeout=60, check=False)
        return "windows shown: %r; screen: %s; threads: %s" % (titles, shot, stacks)
