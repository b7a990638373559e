#!/usr/bin/python3
# Tries the scrolling capture in the GNOME session scripts/try-gnome-session.sh starts, as a person meets
# it: an xterm under XWayland prints numbered lines, so that its text scrolls by itself, while the controls
# opened as the home window opens them capture it; then Auto-Scroll in a capture of an xterm showing the
# lines in less. Prints what the capture made of it; exits non-zero when the picture did not grow.
#
#   TRY_DRIVER=scripts/try_gnome_scroll.py scripts/try-gnome-session.sh build/kestrovia
#
# Environment: SCROLL_TARGET window (default), display or area.
import json
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import try_gnome_session as t  # noqa: E402

OUT = os.environ["TRY_OUT"]
TARGET = os.environ.get("SCROLL_TARGET", "window")
TITLE = "Numbered lines"


class App(t.App):
    """The application, with the events it sends kept."""

    def __init__(self, home, name):
        self.events = []
        self.events_lock = threading.Lock()
        super().__init__(home, name)

    def _read(self):
        for line in self.reader:
            msg = json.loads(line)
            if "event" in msg:
                with self.events_lock:
                    self.events.append(msg)
            elif msg.get("id") is not None:
                with self.cond:
                    self.answers[msg["id"]] = msg
                    self.cond.notify_all()

    def progress(self):
        with self.events_lock:
            return [e["payload"] for e in self.events if e["event"] == "scroll://progress" and e.get("payload")]


def xterm(geometry, *command):
    return subprocess.Popen(["xterm", "-fa", "Monospace", "-fs", "9", "-xrm", "*alternateScroll: true",
                             "-geometry", geometry, "-T", TITLE, "-e", *command])


def statuses(progress):
    out = {}
    for p in progress:
        out[p["status"]] = out.get(p["status"], 0) + 1
    return out


def open_controls(app, desktop, dialogs, query):
    """Opens the controls as the home window does and waits for the capture's first progress."""
    n = app.send("window_open", {"kind": "scroll", "query": query})
    answer, _ = t.approve_until_answered(desktop, dialogs, n, app)
    if "ok" not in answer:
        t.fail(f"window_open: {answer}")
    deadline = time.monotonic() + t.ANSWER_BOUND
    presses = 0
    while not app.progress():
        if time.monotonic() > deadline:
            t.fail("the capture sent no progress")
        presses = t.approve_pending(desktop, dialogs, presses)
        time.sleep(0.2)


def main():
    desktop = t.Desktop()
    desktop.keys("Escape")
    dialogs = t.Dialogs()
    home = os.path.join(OUT, "home")
    os.makedirs(home, exist_ok=True)
    lines = os.path.join(OUT, "lines.txt")
    with open(lines, "w") as f:
        f.writelines(f"line {i:04d}\n" for i in range(1, 1501))
    # Its lines begin once the capture runs, one every 40 ms.
    printing = xterm("60x30+20+60", "sh", "-c", "sleep 12; i=0; while [ $i -lt 1500 ]; do i=$((i+1)); "
                     "printf 'line %04d\\n' $i; sleep 0.04; done; exec sleep 600")
    time.sleep(2)
    app = App(home, "app-1")
    targets = app.call("capture_targets").get("ok") or []
    display = next(x for x in targets if x.get("kind") == "display")
    windows = [x for x in targets if x.get("kind") == "window" and x.get("title") == TITLE]
    t.say("1. targets:", [(x["kind"], x["id"], x.get("title")) for x in targets])
    if TARGET == "window" and not windows:
        t.fail("the xterm is not among the targets")
    query = {"window": f"kind=window&id={windows[0]['id'] if windows else 0}",
             "display": f"kind=display&id={display['id']}",
             "area": f"kind=display&id={display['id']}&x=20&y=100&width=300&height=400"}[TARGET]
    t.say("2. the controls with", query, "while the xterm prints its lines")
    open_controls(app, desktop, dialogs, query)
    time.sleep(16)
    progress = app.progress()
    t.say("   progress:", len(progress), statuses(progress), "height", progress[-1]["height"])
    saved = app.call("scroll_stop", {"name": "printed.png"})
    t.say("   scroll_stop:", saved)
    printing.kill()
    if "ok" not in saved or saved["ok"]["height"] < 3 * 400:
        t.fail("the picture did not grow")

    t.say("3. Auto-Scroll over the lines in less")
    paging = xterm("40x30+920+100", "less", lines)
    time.sleep(2)
    with app.events_lock:
        app.events.clear()
    # The controls take the window's frame as the area Auto-Scroll scrolls, as the page does.
    targets = app.call("capture_targets").get("ok") or []
    paged = next((x for x in targets if x.get("kind") == "window" and x.get("title") == TITLE), None)
    if not paged:
        t.fail("the second xterm is not among the targets")
    open_controls(app, desktop, dialogs, f"kind=window&id={paged['id']}")
    area = paged["frame"]
    switched = app.call("scroll_auto", {"on": True, "area": area})
    if "ok" not in switched:
        t.say("   scroll_auto:", switched, "- allowing remote control")
        app.wait(app.send("permissions_request_accessibility"))
        deadline = time.monotonic() + t.ANSWER_BOUND
        presses = 0
        while not app.call("permissions_accessibility").get("ok"):
            if time.monotonic() > deadline:
                t.fail("remote control was not allowed")
            presses = t.approve_pending(desktop, dialogs, presses)
            time.sleep(0.2)
        switched = app.call("scroll_auto", {"on": True, "area": area})
    t.say("   scroll_auto:", switched)
    time.sleep(10)
    progress = app.progress()
    off = [p for p in progress if not p.get("auto")]
    t.say("   progress:", len(progress), statuses(progress), "height", progress[-1]["height"],
          "Auto-Scroll", "still on" if progress[-1].get("auto") else f"off ({len(off)} progress events without it)")
    saved = app.call("scroll_stop", {"name": "auto.png"})
    t.say("   scroll_stop:", saved)
    paging.kill()
    app.stop()
    dialogs.close()
    if "ok" not in saved or saved["ok"]["height"] < 2 * area["height"]:
        t.fail("Auto-Scroll did not make the picture grow")


if __name__ == "__main__":
    main()
