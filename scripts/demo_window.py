# Drives the launcher on an X server that has no one in front of it (Xvfb):
# starts it, photographs the window as it opens, presses Start the way a
# player would (a real pointer click through the XTEST extension, by
# xdotool), keeps photographing while the update runs, and saves the last
# picture that still shows the window: the update at its end, just before
# the launcher closes to start the game.
#   /usr/bin/python3 demo_window.py LAUNCHER GAME_FOLDER BEFORE.png AFTER.png LOG
# DISPLAY names the X server. Exit status 0 when the launcher ended by itself.
import os
import subprocess
import sys
import time

from PIL import ImageChops, ImageGrab

launcher, game, before_png, after_png, log_path = sys.argv[1:6]
display = os.environ["DISPLAY"]
TITLE = "DovaV1.01"
# The Start button's centre in the window (it is 80 by 33 at 710, 428).
START_X, START_Y = 750, 444


def grab(box=None):
    return ImageGrab.grab(bbox=box, xdisplay=display)


def same(a, b):
    return ImageChops.difference(a.convert("RGB"), b.convert("RGB")).getbbox() is None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def window_box(deadline):
    while time.monotonic() < deadline:
        ids = xdotool("search", "--onlyvisible", "--name", "^" + TITLE + "$").split()
        if ids:
            geometry = dict(
                line.split("=", 1)
                for line in xdotool("getwindowgeometry", "--shell", ids[0]).split()
                if "=" in line)
            x, y = int(geometry["X"]), int(geometry["Y"])
            return (x, y, x + int(geometry["WIDTH"]), y + int(geometry["HEIGHT"]))
        time.sleep(0.1)
    return None


empty_screen = grab()
with open(log_path, "ab") as log:
    process = subprocess.Popen([launcher], cwd=game, stdout=log, stderr=log)
try:
    box = window_box(time.monotonic() + 60)
    if box is None:
        sys.exit("the launcher's window did not appear")
    print("window at %d,%d, %dx%d" % (box[0], box[1], box[2] - box[0], box[3] - box[1]))
    empty = empty_screen.crop(box)

    # Painted once two pictures in a row agree and differ from the empty screen.
    deadline = time.monotonic() + 30
    previous = None
    while time.monotonic() < deadline:
        picture = grab(box)
        if previous is not None and same(picture, previous) and not same(picture, empty):
            break
        previous = picture
        time.sleep(0.2)
    picture.save(before_png)

    xdotool("mousemove", str(box[0] + START_X), str(box[1] + START_Y), "click", "1")

    # As fast as pictures come; which ones still show the window is sorted
    # out afterwards, from the last few.
    recent = []
    deadline = time.monotonic() + 120
    while process.poll() is None and time.monotonic() < deadline:
        recent = recent[-7:] + [grab(box)]
    showing = [picture for picture in recent if not same(picture, empty)]
    if showing:
        showing[-1].save(after_png)
    if process.poll() is None:
        sys.exit("the launcher is still open after two minutes")
finally:
    if process.poll() is None:
        process.terminate()
        process.wait()
