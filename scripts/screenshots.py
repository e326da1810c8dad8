"""Screenshots of the window in its main states for the README, made with the end-to-end harness:
the built updater and the simulated instrument under a private X server. Run by screenshots.sh,
which names the programs and the output folder."""

import pathlib
import subprocess
import sys

import cendra_e2e

OUT = pathlib.Path(sys.argv[1])
CURRENT = "Your current OS is v0.97, build 5."


def keep(session, label):
    """The screen cut down to the window (the root around it is plain black) as OUT/label.png."""
    shot = session.screenshot(label)
    target = OUT / ("%s.png" % label)
    subprocess.run(["convert", str(shot), "-trim", "+repage", "-strip", str(target)], check=True)
    print(target)


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    with cendra_e2e.Session("screenshots", screen="640x480x24") as session:
        app = session.start_updater()
        app.wait_for_status("Please connect your Cendra to the USB port.")
        keep(session, "startup")

        # Small frames and slow erases keep each stage on screen long enough to be caught.
        sim = session.start_sim("--frame-size", "1024", "--erase-delay", "40")
        app.wait_for_status(CURRENT)
        app.wait_for_button("Update", enabled=True)
        keep(session, "found")

        app.press_update()
        app.wait_for_status("Freeing space for update...", timeout=30)
        keep(session, "erasing")
        app.wait_for_status("Sending update...", timeout=60)
        app.wait_for_status(lambda text: text == "Sending update..." and app.progress() >= 50,
                            timeout=60)
        keep(session, "sending")
        app.wait_for_status("Update completed successfully.", timeout=180)
        app.wait_for_button("Done", enabled=True)
        keep(session, "done")
        app.close()
        sim.stop()

        # An instrument whose third flash sector cannot be erased.
        sim = session.start_sim("--fail-erase", "2", flash=session.home / "faulty.flash")
        app = session.start_updater()
        app.wait_for_status(CURRENT)
        app.press_update()
        app.wait_for_status("Erase sector 2 failed", timeout=60)
        keep(session, "error")
        app.process.terminate()
        app.process.wait(timeout=10)
        sim.stop()

        # No driver recorded: the question half a second after the start. (One session per
        # process: the accessibility client stays with the first session bus.)
        (session.registry.joinpath(*cendra_e2e.DRIVER_KEY) / "Version").unlink()
        app = session.start_updater(env={"HARRIK_ELEVATE": "false"})
        app.wait_for_alert()
        keep(session, "driver-question")

if __name__ == "__main__":
    main()
