# Drives the launcher on an X server that has no one in front of it (Xvfb):
# starts it, photographs the window as it opens, presses Start the way a
# player would (a real pointer click through the XTEST extension, by
# xdotool), keeps photographing while the update runs, and saves
#   before.png         the window as it opens;
#   download.png       the window half way through the download (with the
#                      detail beside the bar: sizes, speed, time left);
#   after.png          the last picture that still shows the window: the
#                      update at its end, just before the launcher closes to
#                      start the game;
#   message-box.png    with a second installation whose server cannot be
#                      reached, the message box that Start then shows.
#   /usr/bin/python3 demo_window.py LAUNCHER GAME_FOLDER SHOTS_FOLDER LOG [UNREACHABLE_GAME]
# DISPLAY names the X server. Exit status 0 when the launcher ended by itself.
import os
import subprocess
import sys
import time

from PIL import ImageChops, ImageGrab

launcher, game, shots, log_path = sys.argv[1:5]
unreachable = sys.argv[5] if len(sys.argv) > 5 else None
display = os.environ["DISPLAY"]
TITLE = "DovaV1.01"
BOX_TITLE = "提示"
# The Start button's centre in the window (it is 80 by 33 at 710, 428).
START_X, START_Y = 750, 444
# The progress bar's middle row inside its edge, and the detail's second line
# (speed and time left; only a download has one).
BAR_ROW, BAR_LEFT, BAR_RIGHT = 457, 6, 449
DETAIL_SECOND_LINE = (262, 440, 398, 456)


def grab(box=None):
    return ImageGrab.grab(bbox=box, xdisplay=display)


def same(a, b):
    return ImageChops.difference(a.convert("RGB"), b.convert("RGB")).getbbox() is None


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True).stdout


def find_window(name, deadline):
    while time.monotonic() < deadline:
        ids = xdotool("search", "--onlyvisible", "--name", "^" + name + "$").split()
        if ids:
            geometry = dict(
                line.split("=", 1)
                for line in xdotool("getwindowgeometry", "--shell", ids[0]).split()
                if "=" in line)
            x, y = int(geometry["X"]), int(geometry["Y"])
            return (x, y, x + int(geometry["WIDTH"]), y + int(geometry["HEIGHT"]))
        time.sleep(0.1)
    return None


def settled(box, empty, seconds=30):
    """The picture once two in a row agree and differ from the empty screen."""
    deadline = time.monotonic() + seconds
    previous = None
    while time.monotonic() < deadline:
        picture = grab(box)
        if previous is not None and same(picture, previous) and not same(picture, empty):
            break
        previous = picture
        time.sleep(0.2)
    return picture


def download_score(picture):
    """How well a picture shows a download under way: the detail's second
    line first, then a bar near half full."""
    rgb = picture.convert("RGB")
    row = [rgb.getpixel((x, BAR_ROW)) for x in range(BAR_LEFT, BAR_RIGHT)]
    filled = sum(1 for p in row if p == (0, 0, 128)) / len(row)
    if filled == 0 or filled == 1:
        return None
    detail = sum(1 for p in rgb.crop(DETAIL_SECOND_LINE).getdata() if min(p) > 200)
    return (detail > 20, -abs(filled - 0.5))


def run_update():
    empty_screen = grab()
    with open(log_path, "ab") as log:
        process = subprocess.Popen([launcher], cwd=game, stdout=log, stderr=log)
    try:
        box = find_window(TITLE, time.monotonic() + 60)
        if box is None:
            sys.exit("the launcher's window did not appear")
        print("window at %d,%d, %dx%d" % (box[0], box[1], box[2] - box[0], box[3] - box[1]))
        empty = empty_screen.crop(box)
        settled(box, empty).save(os.path.join(shots, "before.png"))

        xdotool("mousemove", str(box[0] + START_X), str(box[1] + START_Y), "click", "1")

        # As fast as pictures come: the best download picture is kept, and
        # which of the last few still show the window is sorted out at the end.
        recent = []
        best, best_score = None, None
        deadline = time.monotonic() + 120
        while process.poll() is None and time.monotonic() < deadline:
            picture = grab(box)
            recent = recent[-7:] + [picture]
            score = download_score(picture)
            if score is not None and (best_score is None or score > best_score):
                best, best_score = picture, score
        if best is not None:
            best.save(os.path.join(shots, "download.png"))
        showing = [picture for picture in recent if not same(picture, empty)]
        if showing:
            showing[-1].save(os.path.join(shots, "after.png"))
        if process.poll() is None:
            sys.exit("the launcher is still open after two minutes")
    finally:
        if process.poll() is None:
            process.terminate()
            process.wait()


def run_unreachable():
    """Start against a server that is not there: the message box."""
    empty_screen = grab()
    with open(log_path, "ab") as log:
        process = subprocess.Popen([launcher], cwd=unreachable, stdout=log, stderr=log)
    try:
        box = find_window(TITLE, time.monotonic() + 60)
        if box is None:
            sys.exit("the second launcher's window did not appear")
        settled(box, empty_screen.crop(box))
        xdotool("mousemove", str(box[0] + START_X), str(box[1] + START_Y), "click", "1")
        if find_window(BOX_TITLE, time.monotonic() + 60) is None:
            sys.exit("no message box appeared")
        # The box stands over the window: the picture of the window holds it.
        time.sleep(0.5)
        settled(box, empty_screen.crop(box)).save(os.path.join(shots, "message-box.png"))
    finally:
        # The demo is over: the launcher is simply ended.
        if process.poll() is None:
            process.terminate()
            process.wait()


run_update()
if unreachable:
    run_unreachable()
