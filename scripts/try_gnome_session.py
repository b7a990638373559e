#!/usr/bin/python3
# Drives Kestrovia through a real GNOME session that scripts/try-gnome-session.sh started: screen capture
# through xdg-desktop-portal and xdg-desktop-portal-gnome, the sharing dialog approved with synthesised
# keys, the restore token on the next start, and what GNOME offers for global shortcuts and remote control.
# Prints what it saw; exits non-zero at the first step that fails.
import atexit
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

import dbus

APP = os.environ["KESTROVIA_BIN"]
OUT = os.environ["TRY_OUT"]
KEYS = {"Shift": 0xFFE1, "Return": 0xFF0D, "Tab": 0xFF09, "space": 0x20, "Escape": 0xFF1B}
# Upper bounds only a real fault reaches.
DIALOG_BOUND = 60
ANSWER_BOUND = 120


def say(*words):
    print(f"[{time.strftime('%H:%M:%S')}]", *words, flush=True)


def fail(why):
    say("FAILED:", why)
    sys.exit(1)


# ---- the desktop: keys through mutter's own remote desktop, pictures through the shell -------------------------


class Desktop:
    def __init__(self):
        self.bus = dbus.SessionBus()
        # The shell takes screenshots only for a few bus names; this one is the screenshot tool's.
        self.bus.request_name("org.gnome.Screenshot")
        rd = self.bus.get_object("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop")
        path = rd.CreateSession(dbus_interface="org.gnome.Mutter.RemoteDesktop", timeout=ANSWER_BOUND)
        self.session = dbus.Interface(
            self.bus.get_object("org.gnome.Mutter.RemoteDesktop", path), "org.gnome.Mutter.RemoteDesktop.Session"
        )
        self.session.Start()
        self.shell = dbus.Interface(
            self.bus.get_object("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot"),
            "org.gnome.Shell.Screenshot",
        )

    def keys(self, *names, shots=None):
        for i, name in enumerate(names):
            # "Shift+Tab": the modifiers held around the last key.
            syms = [KEYS[part] for part in name.split("+")]
            for sym in syms:
                self.session.NotifyKeyboardKeysym(dbus.UInt32(sym), True)
            for sym in reversed(syms):
                self.session.NotifyKeyboardKeysym(dbus.UInt32(sym), False)
            time.sleep(0.3)
            if shots:
                self.screenshot(f"{shots}-{i}-{name}.png")

    def screenshot(self, path):
        ok, _ = self.shell.Screenshot(False, False, path)
        return bool(ok)

    def portal_properties(self, interface):
        portal = self.bus.get_object("org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop")
        try:
            return {str(k): v for k, v in portal.GetAll(interface, dbus_interface="org.freedesktop.DBus.Properties").items()}
        except dbus.exceptions.DBusException as e:
            return {"error": e.get_dbus_name()}


# ---- the portal backend's dialogs, seen on the bus ----------------------------------------------------------------


class Dialogs:
    """Counts the backend's Start calls (the ones that may show a dialog) and whether one is unanswered."""

    def __init__(self):
        self.lock = threading.Lock()
        self.pending = {}  # serial -> interface
        self.started = []  # (interface, seconds it took)
        self.monitor = subprocess.Popen(
            [
                "dbus-monitor",
                "--session",
                "type='method_call',member='Start',interface='org.freedesktop.impl.portal.ScreenCast'",
                "type='method_call',member='Start',interface='org.freedesktop.impl.portal.RemoteDesktop'",
                "type='method_return'",
                "type='error'",
            ],
            stdout=subprocess.PIPE,
            text=True,
        )
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.monitor.stdout:
            words = dict(w.split("=", 1) for w in line.split() if "=" in w)
            with self.lock:
                if line.startswith("method call") and words.get("member") == "Start":
                    interface = words.get("interface", "").rstrip(";").split(".")[-1]
                    self.pending[words["serial"]] = (interface, time.monotonic())
                elif (line.startswith("method return") or line.startswith("error")) and words.get(
                    "reply_serial"
                ) in self.pending:
                    interface, since = self.pending.pop(words["reply_serial"])
                    self.started.append((interface, time.monotonic() - since))

    def open(self):
        """The interface of an unanswered Start, or None."""
        with self.lock:
            return next(iter(self.pending.values()))[0] if self.pending else None

    def answered(self):
        with self.lock:
            return list(self.started)

    def close(self):
        self.monitor.kill()
        self.monitor.wait()


# ---- the application ----------------------------------------------------------------------------------------------


running = []


@atexit.register
def stop_all():
    for app in list(running):
        app.stop()


class App:
    def __init__(self, home, name):
        self.sock_path = os.path.join(OUT, f"{name}.sock")
        self.env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share")
        if os.environ.get("TRY_HEADLESS"):
            self.env.pop("DISPLAY", None)
        self.log = open(os.path.join(OUT, f"{name}.log"), "w")
        self.proc = subprocess.Popen([APP, "--headless-ipc", self.sock_path], env=self.env, stdout=self.log, stderr=self.log)
        running.append(self)
        deadline = time.monotonic() + 60
        while not os.path.exists(self.sock_path):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                fail(f"the application did not listen (see {self.log.name})")
            time.sleep(0.05)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(self.sock_path)
        self.reader = self.sock.makefile("r")
        self.next_id = 0
        self.answers = {}
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.reader:
            msg = json.loads(line)
            if "id" in msg and msg["id"] is not None:
                with self.cond:
                    self.answers[msg["id"]] = msg
                    self.cond.notify_all()

    def send(self, cmd, args=None, label="home"):
        self.next_id += 1
        n = self.next_id
        self.sock.sendall((json.dumps({"id": n, "label": label, "cmd": cmd, "args": args or {}}) + "\n").encode())
        return n

    def host(self, op, bound=ANSWER_BOUND):
        self.next_id += 1
        n = self.next_id
        self.sock.sendall((json.dumps({"id": n, "host": op}) + "\n").encode())
        return self.wait(n, bound) or {}

    def wait(self, n, bound=ANSWER_BOUND):
        with self.cond:
            if not self.cond.wait_for(lambda: n in self.answers, timeout=bound):
                return None
            return self.answers.pop(n)

    def call(self, cmd, args=None, bound=ANSWER_BOUND):
        answer = self.wait(self.send(cmd, args), bound)
        if answer is None:
            fail(f"{cmd} got no answer in {bound} s")
        return answer

    def stop(self):
        if self in running:
            running.remove(self)
        if hasattr(self, "sock"):
            self.sock.close()
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# The keys that approve GNOME 43's dialogs once they have the focus. The sharing dialog focuses "Remember
# this selection"; Tab selects the monitor, and Share is two steps back. The remote-control dialog has its
# monitor selected and "Allow remote interaction" off: Tab reaches the switch, then Share is two steps back.
APPROVE = {
    "ScreenCast": os.environ.get("TRY_KEYS", "Tab Shift+Tab Shift+Tab space").split(),
    "RemoteDesktop": os.environ.get("TRY_REMOTE_KEYS", "Tab space Shift+Tab Shift+Tab space").split(),
}


def approve_pending(desktop, dialogs, presses):
    """Approves the dialog of an unanswered Start, if any; the number of sequences pressed so far."""
    kind = dialogs.open()
    if not kind:
        return presses
    # The dialog needs a moment to map and take the focus after the call arrives.
    time.sleep(1.5)
    if dialogs.open() != kind:
        return presses
    name = os.path.join(OUT, f"{kind}-dialog-{presses}")
    desktop.screenshot(name + ".png")
    desktop.keys(*APPROVE[kind], shots=name)
    # A sequence that did not approve is tried again only after the dialog had time to close.
    deadline = time.monotonic() + 5
    while dialogs.open() and time.monotonic() < deadline:
        time.sleep(0.1)
    return presses + 1


def approve_until_answered(desktop, dialogs, n, app):
    """Approves dialogs until the application answers request `n`."""
    presses = 0
    deadline = time.monotonic() + ANSWER_BOUND
    while time.monotonic() < deadline:
        answer = app.wait(n, bound=0.2)
        if answer is not None:
            return answer, presses
        presses = approve_pending(desktop, dialogs, presses)
    fail("no answer while approving the dialog")


# ---- pictures -------------------------------------------------------------------------------------------------------


def png_pixels(path):
    """(width, height, rows of RGB(A) bytes) for an 8-bit, non-interlaced PNG."""
    data = open(path, "rb").read()
    pos, idat, width = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    channels = {2: 3, 6: 4}[colour]
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1 : (y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return width, height, channels, rows


def picture_figures(path):
    width, height, channels, rows = png_pixels(path)
    lit, colours = 0, set()
    for y in range(0, height, 4):
        row = rows[y]
        for x in range(0, width, 4):
            r, g, b = row[x * channels : x * channels + 3]
            if r + g + b > 30:
                lit += 1
            colours.add((r, g, b))
    samples = ((height + 3) // 4) * ((width + 3) // 4)
    return {"width": width, "height": height, "lit": round(lit / samples, 3), "colours": len(colours)}


def video_figures(path):
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=width,height,nb_read_frames:format=duration", "-of", "json", path],
        capture_output=True, text=True,
    )
    info = json.loads(probe.stdout or "{}")
    stream = (info.get("streams") or [{}])[0]
    middle = os.path.join(OUT, "recording-middle.png")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-ss", "2.5", "-i", path, "-frames:v", "1", middle], check=False)
    figures = {
        "width": stream.get("width"),
        "height": stream.get("height"),
        "frames": int(stream.get("nb_read_frames", 0)),
        "duration": float(info.get("format", {}).get("duration", 0)),
    }
    if os.path.exists(middle):
        figures["middle_frame"] = picture_figures(middle)
    return figures


# ---- the steps --------------------------------------------------------------------------------------------------


def main():
    t0 = time.monotonic()
    desktop = Desktop()
    # The shell starts in the overview, which holds the keyboard: leave it so that dialogs get the keys.
    desktop.keys("Escape")
    screencast = desktop.portal_properties("org.freedesktop.portal.ScreenCast")
    say("1. ScreenCast portal:", {k: int(v) for k, v in screencast.items() if k != "error"} or screencast)
    if "version" not in screencast:
        fail("org.freedesktop.portal.ScreenCast does not answer")
    desktop.screenshot(os.path.join(OUT, "desktop.png"))

    dialogs = Dialogs()
    home = os.path.join(OUT, "home")
    os.makedirs(home, exist_ok=True)

    app = App(home, "app-1")
    # The displays are listed without asking the portal (the session's monitors, as XWayland knows them).
    targets = app.call("capture_targets").get("ok") or []
    displays = [t["id"] for t in targets if t.get("kind") == "display"]
    say("   displays listed:", displays)
    if not displays:
        fail("no display listed")
    display = displays[0]
    # As a person would, once the home window shows (the dialog opens above it).
    if "DISPLAY" in app.env:
        deadline = time.monotonic() + ANSWER_BOUND
        while not any(w.get("label") == "home" and w.get("visible") for w in app.host("windows").get("ok") or []):
            if time.monotonic() > deadline:
                fail("the home window did not show")
            time.sleep(0.1)
    say("2. the application listens; a display screenshot, the dialog approved with", APPROVE["ScreenCast"])
    t = time.monotonic()
    n = app.send("capture_screenshot", {"target": {"kind": "display", "id": display}, "name": "first.png"})
    answer, presses = approve_until_answered(desktop, dialogs, n, app)
    say("   answer after", round(time.monotonic() - t, 1), "s and", presses, "key press(es):", json.dumps(answer)[:400])
    if "ok" not in answer:
        fail("the screenshot failed")
    media = os.path.join(home, ".local/share/com.kestrovia.desktop/media")
    first = os.path.join(media, "first.png")
    figures = picture_figures(first)
    say("   picture:", first, figures)
    if figures["lit"] < 0.5:
        fail("the screenshot is black")

    say("3. a 5 s recording")
    started = app.call("recording_start", {"request": {"id": "gnome", "target": {"kind": "display", "id": display}, "fps": 30, "telemetry": False}})
    if "ok" not in started:
        fail(f"recording_start: {started}")
    time.sleep(5)
    stopped = app.call("recording_stop")
    if "ok" not in stopped:
        fail(f"recording_stop: {stopped}")
    video = os.path.join(media, stopped["ok"]["name"])
    figures = video_figures(video)
    say("   recording:", video, figures)
    # At least half the asked rate, and a picture in the middle.
    if figures["frames"] < 75 or figures.get("middle_frame", {}).get("lit", 0) < 0.5:
        fail("the recording has too few frames or a black picture")

    say("5. global shortcuts and remote control")
    say("   GlobalShortcuts portal:", desktop.portal_properties("org.freedesktop.portal.GlobalShortcuts"))
    say("   RemoteDesktop portal:", {k: int(v) for k, v in desktop.portal_properties("org.freedesktop.portal.RemoteDesktop").items() if k != "error"})
    shortcuts = app.call("shortcuts_list")
    entries = shortcuts.get("ok")
    say("   shortcuts_list:", json.dumps(entries)[:600])
    before = app.call("permissions_accessibility")
    n = app.send("permissions_request_accessibility")
    asked = app.wait(n)
    say("   accessibility before:", before, "request:", asked)
    deadline = time.monotonic() + ANSWER_BOUND
    presses = 0
    granted = None
    while time.monotonic() < deadline:
        granted = app.call("permissions_accessibility").get("ok")
        if granted:
            break
        presses = approve_pending(desktop, dialogs, presses)
        time.sleep(0.2)
    say("   accessibility after", presses, "key press(es):", granted)
    if not granted:
        fail("remote control was not granted")
    app.stop()

    say("4. the application again: a screenshot with no dialog")
    app = App(home, "app-2")
    before = len(dialogs.answered())
    t = time.monotonic()
    answer = app.call("capture_screenshot", {"target": {"kind": "display", "id": display}, "name": "second.png"}, bound=DIALOG_BOUND)
    say("   answer after", round(time.monotonic() - t, 1), "s:", json.dumps(answer)[:300])
    if "ok" not in answer:
        fail("the second screenshot failed")
    second = os.path.join(media, "second.png")
    figures = picture_figures(second)
    say("   picture:", second, figures, "backend starts:", dialogs.answered()[before:])
    if figures["lit"] < 0.5:
        fail("the second screenshot is black")
    # What a custom shortcut of the desktop runs: the second launch hands the action to this copy.
    t = time.monotonic()
    handed = subprocess.run([APP, "--shortcut", "screen"], env=app.env, capture_output=True, text=True, timeout=60)
    opened = []
    deadline = time.monotonic() + 30
    while not opened and time.monotonic() < deadline:
        windows = app.host("windows").get("ok") or []
        opened = [w["url"] for w in windows if "action=screen" in (w.get("url") or "")]
        time.sleep(0.1)
    say("   `kestrovia --shortcut screen` exited", handed.returncode, "after", round(time.monotonic() - t, 1),
        "s; the running copy opened:", opened)
    if handed.returncode != 0 or not opened:
        fail("the running copy did not take the shortcut's action")
    app.stop()
    dialogs.close()
    say("done in", round(time.monotonic() - t0, 1), "s; backend starts (interface, seconds):", dialogs.answered())


if __name__ == "__main__":
    main()
