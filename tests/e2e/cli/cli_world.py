"""cendra-update's end-to-end tests without a display: a private device directory and registry
tree, simulated instruments in it (each with its serial, flash file and log), and runs of the
built cendra-update ($CENDRA_UPDATE) against them. Logs stay in the artefacts folder
($CENDRA_ARTIFACTS/e2e, else ./e2e-artifacts).

The same worlds serve the Windows build under Wine (run_under_wine): the programs are then started
through Wine, are given their paths as Windows names them, leave on "quit" read from their
standard input rather than on SIGTERM, and read the driver version from the prefix's registry."""

import hashlib
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile

from cendra_e2e import DRIVER_KEY, REQUIRED_DRIVER
from cendra_e2e import _wait_until as wait_until

PROTOCOL_PREFIXES = ("ctrl ", "it ", "ui ")

# The command that starts a Windows program under Wine ([wine.sh, prefix, wine]); empty on Linux.
_wine = []


def run_under_wine(command):
    """Makes every world start its programs with command, Wine in its prefix."""
    _wine[:] = command


def native_path(path):
    """The path as the programs name it: under Wine the Unix root is drive Z:."""
    return "Z:" + str(path).replace("/", "\\") if _wine else str(path)


class Sim:
    """One running cendra-sim: its log lines and its flash file."""

    def __init__(self, world, serial, args, flash, up):
        self.world = world
        self.up = up
        self.serial = serial
        self.args = args
        self.flash_path = flash
        self.starts = 0
        self.process = None
        self.start()

    def start(self):
        self.starts += 1
        self.log = self.world.artifacts / ("%s-sim-%s-%d.log"
                                           % (self.world.name, self.serial, self.starts))
        with open(self.log, "w") as out:
            self.process = subprocess.Popen(
                [*_wine, os.environ["CENDRA_SIM"], "--serial", self.serial, "--flash",
                 native_path(self.flash_path), *self.args], env=self.world.env,
                stdin=subprocess.PIPE if _wine else None, stdout=out, stderr=subprocess.STDOUT)
        wait_until(lambda: self.count(self.up) >= 1 or self.process.poll() is not None, 20,
                   "cendra-sim %s to plug itself in" % self.serial)
        if self.process.poll() is not None:
            raise AssertionError("cendra-sim ended with %d; see %s"
                                 % (self.process.returncode, self.log))

    def lines(self):
        return self.log.read_text(errors="replace").splitlines()

    def count(self, prefix):
        return sum(1 for line in self.lines() if line.startswith(prefix))

    def requests(self):
        """The protocol requests it was sent in this start."""
        return [line for line in self.lines() if line.startswith(PROTOCOL_PREFIXES)]

    def flash(self):
        return self.flash_path.read_bytes()

    def digest(self):
        return hashlib.sha256(self.flash()).hexdigest()

    def stop(self):
        """Unplugs it (SIGTERM; under Wine, which has no signals to give it, "quit")."""
        if self.process and self.process.poll() is None:
            if _wine:
                self.process.stdin.write(b"quit\n")
                self.process.stdin.close()
                try:
                    self.process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    # Under Wine the simulator at times misses the hang-up of a host that has
                    # just ended and then waits in its leaving for that host's read to end.
                    # What the test checked of cendra-update stands; the simulator is ended.
                    print("cendra-sim %s did not leave on quit; killed" % self.serial,
                          file=sys.stderr)
                    self.process.kill()
                    self.process.wait(timeout=15)
                return
            self.process.terminate()
            self.process.wait(timeout=15)


class World:
    def __init__(self, name, driver_version=REQUIRED_DRIVER):
        self.name = name
        base = os.environ.get("CENDRA_ARTIFACTS") or os.path.join(os.getcwd(), "e2e-artifacts")
        self.artifacts = pathlib.Path(base) / "e2e"
        self.artifacts.mkdir(parents=True, exist_ok=True)
        self.home = pathlib.Path(tempfile.mkdtemp(prefix="cendra-cli-"))
        self.device_dir = self.home / "usb"
        self.device_dir.mkdir(mode=0o700)
        self.registry = self.home / "registry"
        self.registry.mkdir(mode=0o700)
        self.env = {key: value for key, value in os.environ.items()
                    if not key.startswith(("DBUS_", "XDG_")) and key not in ("WXTRACE",)}
        self.env.update(HOME=str(self.home), HARRIK_USB_DIR=native_path(self.device_dir),
                        HARRIK_REGISTRY_DIR=str(self.registry),
                        DBUS_SYSTEM_BUS_ADDRESS="unix:path=%s" % (self.home / "no-system-bus"))
        self.record_driver(driver_version)
        self.sims = []
        self.runs = 0
        self.image = pathlib.Path(os.environ["CENDRA_OS_IMAGE_FILE"]).read_bytes()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        for sim in reversed(self.sims):
            sim.stop()
        shutil.rmtree(self.home, ignore_errors=True)
        return False

    def record_driver(self, version):
        if _wine:
            key = "\\".join(("HKCR",) + DRIVER_KEY[1:])
            change = (["delete", key, "/v", "Version", "/f"] if version is None
                      else ["add", key, "/v", "Version", "/d", version, "/f"])
            subprocess.run([*_wine, "reg", *change], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=version is not None, timeout=60)
            return
        value = self.registry.joinpath(*DRIVER_KEY, "Version")
        if version is None:
            value.unlink(missing_ok=True)
            return
        value.parent.mkdir(parents=True, exist_ok=True)
        value.write_text(version)

    def sim(self, serial, *args, restart_delay=0, up="up: "):
        """A simulator that has plugged itself in: its log has a line that starts with up."""
        sim = Sim(self, serial, ["--restart-delay", str(restart_delay), *args],
                  self.home / ("%s.flash" % serial), up)
        self.sims.append(sim)
        return sim

    def start(self, *args, env=None, program=None):
        """Starts cendra-update (or program); its standard output and error go to files of the
        artefacts folder. Answers a Run."""
        self.runs += 1
        return Run(self, program or os.environ["CENDRA_UPDATE"], list(args), env or {})

    def run(self, *args, timeout=240, env=None, program=None):
        run = self.start(*args, env=env, program=program)
        run.wait(timeout)
        return run

    def has_image(self, sim):
        """True when the image that cendra-update carries stands at the start of the flash."""
        return sim.flash()[:len(self.image)] == self.image


class Run:
    def __init__(self, world, program, args, env):
        stem = world.artifacts / ("%s-run-%d" % (world.name, world.runs))
        self.out_path = stem.with_suffix(".out")
        self.err_path = stem.with_suffix(".err")
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.process = subprocess.Popen([*_wine, program, *args],
                                            env=dict(world.env, **env), stdout=out, stderr=err)
        self.code = None

    def wait(self, timeout):
        self.code = self.process.wait(timeout=timeout)
        return self.code

    def interrupt(self):
        """Ctrl-C; Wine hands SIGINT to the program's console control handlers as CTRL_C_EVENT."""
        self.process.send_signal(signal.SIGINT)

    def running(self):
        return self.process.poll() is None

    @property
    def out(self):
        return self.out_path.read_text()

    @property
    def err(self):
        return self.err_path.read_text()

    def json(self):
        return json.loads(self.out)

    def wait_for_output(self, text, timeout=60):
        wait_until(lambda: text in self.out or not self.running(), timeout, repr(text))
        if text not in self.out:
            raise AssertionError("cendra-update ended with %s before printing %r:\n%s%s"
                                 % (self.process.returncode, text, self.out, self.err))
