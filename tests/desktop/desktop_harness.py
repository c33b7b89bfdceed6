"""Helpers for the desktop tests: a private X display and user directories per
run, the program or the desktop probe inside it, and X-side checks."""

import ctypes
import ctypes.util
import json
import os
import queue
import select
import shutil
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

SKIP = 77  # ctest SKIP_RETURN_CODE


class Skip(Exception):
    """The test cannot run here; the message says why."""


def wait_until(predicate, timeout, what, interval=0.1):
    """Polls until predicate() gives a true value and returns it."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def port_open(port, host="127.0.0.1"):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


def http_get(url, timeout=2):
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return None, b""


class Session:
    """One Xvfb display with its own HOME, XDG directories and TMPDIR."""

    SCREEN = (1600, 1000)

    def __init__(self, name, artifacts=None):
        self.name, self.artifacts = name, artifacts
        self.root = tempfile.mkdtemp(prefix=f"korvella-{name}-")
        self.processes = []
        dirs = {}
        for key in ("home", "data", "cache", "config", "runtime", "tmp", "cwd"):
            dirs[key] = os.path.join(self.root, key)
            os.makedirs(dirs[key], mode=0o700)
        self.dirs = dirs
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0",
             f"{self.SCREEN[0]}x{self.SCREEN[1]}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            if not chunk:
                os.close(read_end)
                self.close()
                raise AssertionError("Xvfb did not report a display")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

        env = {k: v for k, v in os.environ.items()
               if k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE",
                            "GTK_USE_PORTAL", "XAUTHORITY")}
        env.update({
            "DISPLAY": self.display,
            "HOME": dirs["home"],
            "XDG_DATA_HOME": dirs["data"],
            "XDG_CACHE_HOME": dirs["cache"],
            "XDG_CONFIG_HOME": dirs["config"],
            "XDG_RUNTIME_DIR": dirs["runtime"],
            "TMPDIR": dirs["tmp"],
            "GSETTINGS_BACKEND": "memory",
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
        })
        self.env = env

    def start(self, argv, cwd=None, **popen):
        """Starts a program on this display; its output goes to files in the session."""
        name = os.path.basename(argv[0])
        log_out = open(os.path.join(self.root, f"{name}.{len(self.processes)}.out"), "w")
        log_err = open(os.path.join(self.root, f"{name}.{len(self.processes)}.err"), "w")
        popen.setdefault("stdout", log_out)
        proc = subprocess.Popen(argv, cwd=cwd or self.dirs["cwd"], env=self.env, stderr=log_err,
                                **popen)
        proc.log_out, proc.log_err = log_out.name, log_err.name
        self.processes.append(proc)
        return proc

    def x(self, *argv, timeout=15, check=True):
        """Runs an X client (xdotool, xwininfo, import) and returns its output."""
        done = subprocess.run(argv, env=self.env, capture_output=True, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(argv)} failed: {done.stderr.strip()}")
        return done.stdout

    def windows(self, name_regex):
        out = self.x("xdotool", "search", "--onlyvisible", "--name", name_regex, check=False)
        return [int(w) for w in out.split()]

    def find_window(self, name_regex, timeout=30):
        return wait_until(lambda: (self.windows(name_regex) or [None])[0], timeout,
                          f"a window named {name_regex}")

    def geometry(self, wid):
        """(x, y, width, height) of a window on the screen."""
        info = {}
        for line in self.x("xwininfo", "-id", str(wid)).splitlines():
            key, _, value = line.strip().partition(":")
            info[key] = value.strip()
        return (int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"]),
                int(info["Width"]), int(info["Height"]))

    def screenshot(self, wid, path):
        self.x("import", "-window", str(wid), path)
        return int(subprocess.run(["convert", path, "-format", "%k", "info:"], capture_output=True,
                                  text=True, check=True).stdout.strip())

    def click(self, wid, x, y):
        self.x("xdotool", "mousemove", "--window", str(wid), str(int(x)), str(int(y)), "click", "1")

    def close_window(self, wid):
        """Asks the window to close as a window manager would (WM_DELETE_WINDOW)."""
        close_window(self.display, wid)

    def close(self):
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait()
        if os.environ.get("KORVELLA_KEEP_SESSION"):
            print(f"session kept in {self.root}")
        else:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, trace):
        if kind is not None and kind.__name__ != "Skip" and self.artifacts:
            # The screen as the failure left it, for review.
            shot = os.path.join(self.artifacts, f"{self.name}-failure.png")
            if subprocess.run(["import", "-window", "root", shot], env=self.env,
                              capture_output=True, timeout=15).returncode == 0:
                print(f"screen at the failure: {shot}")
        self.close()


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def close_window(display_name, wid):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(_XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(display_name.encode())
    if not display:
        raise AssertionError(f"cannot open {display_name}")
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = wid
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, wid, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


class JsError(Exception):
    pass


class Probe:
    """korvella-desktop-probe on a session, driven one JSON line at a time."""

    def __init__(self, session, exe, *args):
        self.session = session
        self.proc = session.start([exe, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        self.incoming = queue.Queue()
        self.pending = []
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_event(lambda e: e.get("event") == "ready", 30, "the probe's start")

    def _read(self):
        for line in self.proc.stdout:
            try:
                self.incoming.put(json.loads(line))
            except ValueError:
                self.incoming.put({"event": "noise", "line": line})
        self.incoming.put(None)

    def _take(self, match, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            for i, item in enumerate(self.pending):
                if match(item):
                    return self.pending.pop(i)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError(f"timed out after {timeout} s waiting for {what}")
            try:
                item = self.incoming.get(timeout=remaining)
            except queue.Empty:
                continue
            if item is None:
                raise AssertionError(f"the probe ended (status {self.proc.wait()}) before {what}")
            self.pending.append(item)

    def wait_event(self, match, timeout, what):
        return self._take(lambda e: "event" in e and match(e), timeout, what)

    def wait_load(self, uri_prefix, timeout=30):
        return self.wait_event(lambda e: e["event"] == "load-finished"
                               and e["uri"].startswith(uri_prefix), timeout,
                               f"the page {uri_prefix} to load")

    def request(self, kind, *payload, timeout=30):
        self.next_id += 1
        ident = self.next_id
        self.proc.stdin.write(json.dumps([kind, ident, *payload]) + "\n")
        self.proc.stdin.flush()
        return self._take(lambda a: a.get("id") == ident, timeout, f"the answer to {kind}")

    def eval(self, body, timeout=30):
        answer = self.request("eval", body, timeout=timeout)
        if not answer["ok"]:
            raise JsError(answer["error"])
        return answer["value"]

    def close(self, timeout=15):
        self.request("close")
        return self.proc.wait(timeout)


# --- what the screen and the program's output show ---------------------------

def read_pixels(png, box):
    """The RGB pixels of box (x, y, width, height) in a PNG, row by row."""
    x, y, w, h = (int(round(v)) for v in box)
    raw = subprocess.run(["convert", png, "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8",
                          "rgb:-"], capture_output=True, check=True).stdout
    check_size = w * h * 3
    if len(raw) != check_size:
        raise AssertionError(f"{png}: box {box} lies outside the picture")
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


def luminance(rgb):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.04045 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (channel(c) for c in rgb)
    return 0.2126 * r + 0.7152 * g + 0.0722 * b


def contrast_ratio(a, b):
    """WCAG contrast ratio of two sRGB colours."""
    la, lb = sorted((luminance(a), luminance(b)), reverse=True)
    return (la + 0.05) / (lb + 0.05)


def text_contrast(pixels):
    """(field colour, text colour, ratio): the field is the most common colour,
    the text the pixel that stands out most from it (glyphs are drawn with
    soft edges, their cores are the text colour)."""
    counts = {}
    for p in pixels:
        counts[p] = counts.get(p, 0) + 1
    field = max(counts, key=counts.get)
    text = max(counts, key=lambda p: contrast_ratio(p, field))
    return field, text, contrast_ratio(field, text)


TOOLKIT_NOISE = ("Gtk-CRITICAL", "Gtk-WARNING", "Gdk-CRITICAL", "Gdk-WARNING", "GLib-GObject-CRITICAL",
                 "GLib-CRITICAL", "dconf-WARNING")


def toolkit_complaints(log_path):
    """Lines of a log that the toolkit prints when it is misused or cannot work."""
    with open(log_path, errors="replace") as log:
        return [line.rstrip() for line in log if any(word in line for word in TOOLKIT_NOISE)]


def press_keys(session, wid, keys, hold=0.2):
    """A key combination held for a moment, as a hand presses it: GTK maps a
    widget that a key shows (the file chooser's location entry) only at its next
    frame, and a release that comes before reaches the unmapped widget."""
    session.x("xdotool", "keydown", "--window", str(wid), keys)
    time.sleep(hold)
    session.x("xdotool", "keyup", "--window", str(wid), keys)


def drag_and_drop(session, start, end, steps=20):
    """Presses the first button at `start` (screen x, y), moves to `end` in
    steps, as a hand does (GTK starts a drag only after some movement, and
    the target follows the pointer's motion), and lets go."""
    session.x("xdotool", "mousemove", str(start[0]), str(start[1]))
    session.x("xdotool", "mousedown", "1")
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i // steps
        y = start[1] + (end[1] - start[1]) * i // steps
        session.x("xdotool", "mousemove", str(x), str(y))
        time.sleep(0.03)
    time.sleep(0.5)  # the target's answer to the last motion
    session.x("xdotool", "mouseup", "1")
