#!/usr/bin/env python3
"""Desktop tests of the shell under Xvfb.

    desktop_tests.py CASE --korvella EXE --probe EXE --page-dir DIR --artifacts DIR

Each case runs on a display and user directories of its own. Screenshots are
left in the artifacts directory for review. Exit status 77 means skipped."""

import argparse
import functools
import glob
import http.server
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_harness import (SKIP, JsError, Probe, Session, Skip, contrast_ratio,  # noqa: E402
                             drag_and_drop, http_get, port_open, press_keys, read_pixels,
                             text_contrast, toolkit_complaints, wait_until)
from service_road import install  # noqa: E402

SERVICE_PORT = 18080
TEST_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test-page")
FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
CASES = {}


def case(fn):
    CASES[fn.__name__] = fn
    return fn


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def require_free_service_port():
    # Another program on the port would answer for ours.
    check(not port_open(SERVICE_PORT), f"127.0.0.1:{SERVICE_PORT} is already in use")


def health_ok():
    status, body = http_get(f"http://127.0.0.1:{SERVICE_PORT}/health")
    return status == 200 and body == b'{"status":"ok"}'


class ForeignSite:
    """A page server on another origin (http://127.0.0.1:<port>), noting requests."""

    def __init__(self, directory):
        self.requests = []
        site = self

        class Handler(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *args):
                site.requests.append(self.path)

        self.server = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Handler, directory=directory))
        self.origin = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def type_into_dialog(session, title, text, attempts=3):
    """Answers a file dialog: the path into its name field (the location field
    of an open dialog, ctrl+L), then Return. Sent again when the dialog is
    still open after a while (keys sent to a dialog that is just mapping can
    be lost); the while is long, since a busy 2-core machine can take seconds
    to act on keys that did arrive, and a second round then lands in a search
    field."""
    wid = session.find_window(f"^{title}$", timeout=20)
    for attempt in range(attempts):
        session.x("xdotool", "windowfocus", "--sync", str(wid))
        press_keys(session, wid, "ctrl+l")
        press_keys(session, wid, "ctrl+a")
        session.x("xdotool", "type", "--window", str(wid), "--delay", "5", text)
        session.x("xdotool", "key", "--window", str(wid), "Return")
        closed = lambda: wid not in session.windows(f"^{title}$")
        try:
            wait_until(closed, 15, f"{title} to close")
            return
        except AssertionError:
            pass
        # The name is typed, but a busy machine can let the Return fall to the
        # entry's completion popup, which shows late: once more, Return alone.
        session.x("xdotool", "key", "--window", str(wid), "Return")
        try:
            wait_until(closed, 15, f"{title} to close")
            return
        except AssertionError:
            if attempt + 1 == attempts:
                raise


def press_in_dialog(session, title, key):
    wid = session.find_window(f"^{title}$", timeout=20)
    for attempt in range(2):
        session.x("xdotool", "windowfocus", "--sync", str(wid))
        session.x("xdotool", "key", "--window", str(wid), key)
        try:
            wait_until(lambda: wid not in session.windows(f"^{title}$"), 15, f"{title} to close")
            return
        except AssertionError:
            if attempt == 1:
                raise


# --- the program -------------------------------------------------------------

@case
def window(args):
    """Title, size, centring, minimum size, a painted page, and closing."""
    require_free_service_port()
    with Session("window", args.artifacts) as s:
        app = s.start([args.korvella])
        wid = s.find_window("^Korvella$")
        check(s.x("xdotool", "getwindowname", str(wid)).strip() == "Korvella", "window title")
        wm_class = s.x("xprop", "-id", str(wid), "WM_CLASS").strip()
        check(wm_class.endswith('"korvella", "Korvella"'), f"window class: {wm_class}")
        # _NET_WM_ICON: width, height, then the pixels, for each image in turn.
        icon = s.x("xprop", "-id", str(wid), "-notype", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
        values = [int(v) for v in icon.partition("=")[2].replace(",", " ").split()]
        sizes, at = [], 0
        while at + 1 < len(values):
            sizes.append((values[at], values[at + 1]))
            at += 2 + values[at] * values[at + 1]
        check(sizes == [(n, n) for n in (16, 24, 32, 48, 64, 256)], f"window icons {sizes}")
        x, y, w, h = wait_until(lambda: (g := s.geometry(wid))[2:] == (1200, 800) and g, 10,
                                "the window at 1200 x 800")
        check((x, y) == ((s.SCREEN[0] - w) // 2, (s.SCREEN[1] - h) // 2),
              f"window at {x},{y} is not centred on {s.SCREEN}")

        shot = os.path.join(args.artifacts, "window.png")
        colours = wait_until(lambda: (n := s.screenshot(wid, shot)) > 64 and n, PAINT_TIMEOUT,
                             "the page to paint (more than 64 colours)")
        print(f"page painted: {colours} colours, screenshot {shot}")

        s.x("xdotool", "windowsize", str(wid), "500", "400")
        wait_until(lambda: s.geometry(wid)[2:] == (900, 640), 10,
                   "the window to hold its minimum of 900 x 640")
        s.x("xdotool", "windowsize", str(wid), "1500", "950")
        wait_until(lambda: s.geometry(wid)[2:] == (1500, 950), 10, "the window to grow")
        check(s.x("xdotool", "getwindowname", str(wid)).strip() == "Korvella",
              "the title after the page loaded")

        s.close_window(wid)
        status = app.wait(15)
        check(status == 0, f"exit status {status} after closing the window")


@case
def no_display(args):
    """Without a display the program stops at once with exit code 101."""
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(HOME=home, XDG_DATA_HOME=home, XDG_CACHE_HOME=home, GDK_BACKEND="x11")
        done = subprocess.run([args.korvella], env=env, cwd=home, capture_output=True, text=True,
                              timeout=30)
    check(done.returncode == 101, f"exit status {done.returncode}")
    check("error while running application: cannot open display" in done.stderr, done.stderr)


@case
def service_from_other_directory(args):
    """Started from a directory without the tools, the service still finds
    them beside the executable and answers /health."""
    exe_dir = os.path.dirname(os.path.realpath(args.korvella))
    for tool in ("ffmpeg", "yt-dlp"):
        if not os.path.isfile(os.path.join(exe_dir, tool)):
            raise Skip(f"{tool} is not beside {args.korvella}")
    require_free_service_port()
    with Session("service", args.artifacts) as s:
        app = s.start([args.korvella])  # cwd: an empty directory of the session
        wait_until(health_ok, 30, "/health on 127.0.0.1:18080")
        wait_until(lambda: "listening on 127.0.0.1:18080" in open(app.log_out).read(), 5,
                   "the service's start line")
        wid = s.find_window("^Korvella$")
        s.close_window(wid)
        check(app.wait(15) == 0, "exit status after closing the window")
        wait_until(lambda: not port_open(SERVICE_PORT), 10, "the port to be free after exit")


@case
def stop_signals(args):
    """SIGTERM, SIGINT and SIGHUP end the program as closing its window does:
    at once, with status 0, the port given back."""
    exe_dir = os.path.dirname(os.path.realpath(args.korvella))
    with_service = all(os.path.isfile(os.path.join(exe_dir, t)) for t in ("ffmpeg", "yt-dlp"))
    require_free_service_port()
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        with Session(f"signal-{sig.name}", args.artifacts) as s:
            app = s.start([args.korvella])
            s.find_window("^Korvella$")
            if with_service:
                wait_until(health_ok, 30, "/health on 127.0.0.1:18080")
            app.send_signal(sig)
            status = app.wait(5)
            check(status == 0, f"exit status {status} after {sig.name}")
            wait_until(lambda: not port_open(SERVICE_PORT), 5, f"the port to be free after {sig.name}")
            complaints = toolkit_complaints(app.log_err)
            check(not complaints, f"after {sig.name}:\n" + "\n".join(complaints))


# --- the host with the test page ----------------------------------------------

APP_PAGE = "korvella://localhost/"


@case
def bridge(args):
    """window.korvellaHost on the app page, and the checks of every call."""
    with Session("bridge", args.artifacts) as s:
        # With a foreign page let into the window, as nothing else lets one in.
        probe = Probe(s, args.probe, "--any-address")
        probe.wait_load(APP_PAGE)
        wid = s.find_window("^Korvella$")
        check(probe.eval("return document.title") == "A title the window must not take",
              "the test page's own title")
        check(probe.request("title")["value"] == "Korvella", "the window's title")
        check(s.x("xdotool", "getwindowname", str(wid)).strip() == "Korvella", "X title")

        host = probe.eval("""
            const h = window.korvellaHost;
            window.korvellaHost = 1;
            try { h.invoke = null; } catch (e) {}
            return { type: typeof h, embedded: h.embedded, frozen: Object.isFrozen(h),
                     same: window.korvellaHost === h, invoke: typeof h.invoke,
                     serviceStatus: typeof h.serviceStatus };""")
        check(host == {"type": "object", "embedded": True, "frozen": True, "same": True,
                       "invoke": "function", "serviceStatus": "function"}, f"korvellaHost: {host}")

        def outcome(call):
            return probe.eval(f"""
                try {{ return {{ ran: await {call} }}; }}
                catch (e) {{ return {{ refused: String(e && e.message || e) }}; }}""")

        refused = outcome('korvellaHost.invoke("plugin:window|create", {label: "x"})')
        check("not allowed" in refused.get("refused", ""), f"another command: {refused}")
        refused = outcome('korvellaHost.invoke("plugin:dialog|save", {options: 5})')
        check("invalid arguments" in refused.get("refused", ""), f"bad arguments: {refused}")
        # Straight to the message handler, without the bridge's script.
        refused = outcome('window.webkit.messageHandlers.korvella.postMessage('
                          '{command: "plugin:dialog|save", args: {}})')
        check("outside" in refused.get("refused", ""), f"a raw message: {refused}")
        check(not s.windows("^Save File$"), "no dialog opened for a refused call")

        # The window never shows a local file (as a file dropped on it would).
        probe.request("load", "file://" + os.path.join(TEST_PAGE, "guide.html"))
        shown = None
        try:
            shown = probe.wait_load("file:", timeout=2)  # a local page loads in milliseconds
        except AssertionError:
            pass
        check(shown is None, f"the window showed a local file: {shown}")
        check(probe.eval("return location.href").startswith(APP_PAGE), "the app page left")

        # A page of another address in the window gets no bridge, and its calls
        # are refused.
        site = ForeignSite(TEST_PAGE)
        try:
            probe.request("load", site.origin + "/index.html")
            probe.wait_load(site.origin)
            check(probe.eval("return typeof window.korvellaHost") == "undefined",
                  "korvellaHost on a foreign page")
            refused = outcome('window.webkit.messageHandlers.korvella.postMessage('
                              '{command: "plugin:dialog|save", args: {}, token: "guess"})')
            check("outside" in refused.get("refused", ""), f"a foreign page's call: {refused}")

            # Leaving for the app's address and calling at once: while the app
            # page loads the web view already names its address.
            probe.eval("""
                window.location.href = "korvella://localhost/index.html";
                window.webkit.messageHandlers.korvella.postMessage(
                    {command: "plugin:dialog|save", args: {options: {defaultPath: "leak.mp3"}}})
                  .then(() => {}, () => {});
                return null;""")
            probe.wait_load(APP_PAGE)
            check(probe.eval("return typeof window.korvellaHost") == "object",
                  "the bridge back on the app page")
            time.sleep(1)  # a dialog, if the call had run, would be mapping by now
            check(not s.windows("^Save File$"), "a call from the leaving foreign page ran")
        finally:
            site.close()
        check(probe.close() == 0, "probe exit status")


def add_frames(probe, origin):
    """Frames of the app, of `origin` and of a data: address in the page."""
    probe.eval(f"""
        window.frameReports = [];
        window.addEventListener("message", (e) => window.frameReports.push(e.data));
        for (const src of ["korvella://localhost/frame.html",
                           "{origin}/frame.html", "data:text/html,<p>x</p>"]) {{
            const frame = document.createElement("iframe");
            frame.src = src;
            document.body.appendChild(frame);
        }}
        return null;""")


@case
def foreign_frames(args):
    """Frames of another origin never load inside the app page, even once
    their address is let through (only_app_pages refuses it before that) and
    the page's policy is off; with the policy no frame loads at all."""
    with Session("frames", args.artifacts) as s:
        probe = Probe(s, args.probe, "--any-address", "--no-page-policy")
        probe.wait_load(APP_PAGE)
        site = ForeignSite(TEST_PAGE)
        try:
            add_frames(probe, site.origin)
            probe.eval("""
                while (!window.frameReports.length) await new Promise(r => setTimeout(r, 50));
                return null;""")
            wait_until(lambda: "/frame.html" in site.requests, 10,
                       "the foreign frame to be requested")
            reports = probe.eval("""
                await new Promise(r => setTimeout(r, 1000));
                return window.frameReports;""")
        finally:
            site.close()
        check(reports == [{"frame": "korvella://localhost/frame.html", "bridge": "undefined"}],
              f"frame reports: {reports}")
        check(probe.close() == 0, "probe exit status")

        probe = Probe(s, args.probe, "--any-address")
        probe.wait_load(APP_PAGE)
        site = ForeignSite(TEST_PAGE)
        try:
            add_frames(probe, site.origin)
            # The policy refuses each frame before it is asked for.
            refused = wait_until(lambda: (v := policy_violations(probe)) and len(v) >= 3 and v,
                                 30, "the three frames to be refused")
            reports = probe.eval("""
                await new Promise(r => setTimeout(r, 1000));
                return window.frameReports;""")
        finally:
            site.close()
        check(reports == [], f"frame reports with the page's policy: {reports}")
        check(not site.requests, f"the foreign site was asked for {site.requests}")
        check(sorted(v["directive"] for v in refused) == ["frame-src"] * 3,
              f"the frames were refused as {refused}")
        check(probe.close() == 0, "probe exit status")


@case
def save_dialog(args):
    """plugin:dialog|save opens the native dialog and answers the path or null."""
    with Session("save", args.artifacts) as s:
        probe = Probe(s, args.probe)
        probe.wait_load(APP_PAGE)
        start = """
            window.saved = korvellaHost.invoke("plugin:dialog|save", {options: {
                defaultPath: "converted.mp3", filters: [{name: "File", extensions: ["mp3"]}]}})
              .then((path) => ({ path }), (e) => ({ error: e.message }));
            return null;"""
        target = os.path.join(s.dirs["home"], "out", "chosen.mp3")
        os.makedirs(os.path.dirname(target))
        probe.eval(start)
        dialog = s.find_window("^Save File$")
        s.x("import", "-window", str(dialog), os.path.join(args.artifacts, "save-dialog.png"))
        type_into_dialog(s, "Save File", target)
        check(probe.eval("return await window.saved") == {"path": target}, "the chosen path")

        probe.eval(start)
        press_in_dialog(s, "Save File", "Escape")
        check(probe.eval("return await window.saved") == {"path": None}, "closed without choosing")

        # An existing file is only chosen after the user confirms replacing it.
        open(target, "w").close()
        probe.eval(start)
        wid = s.find_window("^Save File$")
        s.x("xdotool", "windowfocus", "--sync", str(wid))
        s.x("xdotool", "key", "--window", str(wid), "ctrl+a")
        s.x("xdotool", "type", "--window", str(wid), "--delay", "5", target)
        s.x("xdotool", "key", "--window", str(wid), "Return")
        check(probe.eval("""
            return await Promise.race([window.saved,
                new Promise(r => setTimeout(() => r("pending"), 1500))]);""") == "pending",
              "an existing file was chosen without confirmation")
        s.x("import", "-window", "root", os.path.join(args.artifacts, "save-confirm.png"))
        for attempt in range(2):  # "_Replace" in the confirmation, which has the focus
            s.x("xdotool", "key", "alt+r")
            try:
                wait_until(lambda: wid not in s.windows("^Save File$"), 4, "the dialog to close")
                break
            except AssertionError:
                if attempt == 1:
                    raise
        check(probe.eval("return await window.saved") == {"path": target}, "the replaced path")
        check(probe.close() == 0, "probe exit status")


@case
def storage_survives_restart(args):
    """What the page keeps in local storage is there after a restart."""
    with Session("storage", args.artifacts) as s:
        value = f"kept-{os.getpid()}-{time.time()}"
        probe = Probe(s, args.probe)
        probe.wait_load(APP_PAGE)
        check(probe.eval("return localStorage.getItem('korvella-test')") is None, "fresh storage")
        probe.eval(f"localStorage.setItem('korvella-test', {value!r}); return null")
        check(probe.close() == 0, "first run's exit status")

        data_dir = os.path.join(s.dirs["data"], "com.korvella.desktop")
        check(os.path.isdir(data_dir) and os.listdir(data_dir), f"nothing stored in {data_dir}")

        probe = Probe(s, args.probe)
        probe.wait_load(APP_PAGE)
        kept = probe.eval("return localStorage.getItem('korvella-test')")
        check(kept == value, f"after the restart: {kept!r}")
        check(probe.close() == 0, "second run's exit status")


LOAD_EVENTS = ("load-finished", "load-failed")


def left_app_page(probe, timeout):
    """The web view's first load event (finished or failed) of an address
    other than the app page's within `timeout` s, else None."""
    try:
        return probe.wait_event(lambda e: e["event"] in LOAD_EVENTS
                                and not e["uri"].startswith(APP_PAGE), timeout,
                                "a load of another address")
    except AssertionError:
        return None


def shows_app_page(probe):
    """The window holds the app's own page: the web view's URI, the page's
    location and its tabs."""
    uri = probe.request("uri")["value"]
    check(uri == APP_PAGE + "index.html", f"the web view shows {uri}")
    check(probe.eval("return location.href") == APP_PAGE + "index.html", "the page's location")
    check(probe.eval("return document.querySelectorAll('.tabs .tab').length") == 2,
          "the app's tabs are gone")


# Ways a page of another address could take the window's place (each a page
# script): a location set or assigned, a link followed.
LEAVING = (
    'location.href = "{to}"',
    'location.assign("{to}")',
    'const a = document.createElement("a"); a.href = "{to}"; document.body.append(a); a.click()',
)
# A local page loads in well under a second, a refused address of this
# machine fails as fast: twenty times that tells the two apart. Each way that
# were let through would load (a later one would only take its place).
LEAVE_WITHIN = 20


@case
def only_app_pages(args):
    """The window shows only the app's pages: an address set by script or a
    link leaves the app page there, a foreign frame is not even requested,
    and "I Do Not Agree" still sends the window to the decline address. The
    page's policy is off: it would refuse the frame before the window's check
    is asked (foreign_frames shows that)."""
    if os.path.realpath(args.page_dir).endswith(os.path.join("tests", "desktop", "placeholder-page")):
        raise Skip("the build embeds the placeholder page, not the real page from frontend/")
    with Session("only-app-pages", args.artifacts) as s:
        probe = Probe(s, args.probe, "--app-page", "--no-page-policy")
        probe.wait_load(APP_PAGE)
        wid = s.find_window("^Korvella$")
        site = ForeignSite(TEST_PAGE)
        try:
            addresses = (site.origin + "/index.html", "http://127.0.0.1:9/elsewhere")
            for to in addresses:
                for script in LEAVING:
                    probe.eval(script.format(to=to) + "; return null")
            # An address loaded into the view by the program itself.
            probe.request("load", addresses[0])
            went = left_app_page(probe, LEAVE_WITHIN)
            check(went is None, f"the window left the app page: {went}")
            shows_app_page(probe)
            probe.eval(f"""
                const frame = document.createElement("iframe");
                frame.src = "{site.origin}/frame.html";
                document.body.appendChild(frame);
                return null;""")
            shot = os.path.join(args.artifacts, "only-app-pages.png")
            settled_screenshot(s, wid, probe, "button.btn.agree", shot)
            print(f"after the refused addresses: {shot}")
            check(not site.requests, f"the foreign site was asked for {site.requests}")
        finally:
            site.close()

        # No network here: the decline's load starts and fails, in the window.
        click_element(s, probe, wid, "button.btn.decline", "the consent dialog's decline button")
        went = probe.wait_event(lambda e: e["event"] in LOAD_EVENTS and e["uri"] == args.decline_url,
                                PAINT_TIMEOUT, f"the decline to load {args.decline_url}")
        print(f"the decline: {went}")
        check(probe.close() == 0, "probe exit status")


SYSTEM_PYTHON = "/usr/bin/python3"  # with Debian's PyGObject, whatever runs the tests


class DragSource:
    """drag_source.py on the session: a window to drag `address` from."""

    def __init__(self, session, address):
        found = subprocess.run([SYSTEM_PYTHON, "-c", "import gi; gi.require_version('Gtk', '3.0');"
                                " from gi.repository import Gtk"], capture_output=True)
        if found.returncode != 0:
            raise Skip(f"{SYSTEM_PYTHON} has no PyGObject with GTK 3 (python3-gi)")
        helper = os.path.join(os.path.dirname(os.path.abspath(__file__)), "drag_source.py")
        self.proc = session.start([SYSTEM_PYTHON, helper, address], stdout=subprocess.PIPE,
                                  text=True, bufsize=1)
        line = self.proc.stdout.readline().split()
        check(line[:1] == ["ready"], f"the drag source did not start: {line}")
        self.at = (int(line[1]), int(line[2]))

    def drop_on(self, session, wid, probe, selector, attempts=3):
        """Drags the address onto the middle of the element in the window."""
        x, y, w, h = wait_until(lambda: element_box(probe, selector), 30, selector)
        self.drop_at(session, wid, (x + w / 2, y + h / 2), selector, attempts)

    def drop_at(self, session, wid, point, what, attempts=3):
        """Drags the address onto the point (window coordinates) until the
        drop is taken (a busy machine can answer the pointer's last motion
        only after the button is let go, and the drop then fails)."""
        wx, wy, _, _ = session.geometry(wid)
        for _ in range(attempts):
            drag_and_drop(session, self.at, (wx + int(point[0]), wy + int(point[1])))
            said = [self.proc.stdout.readline().strip()]
            while said[-1] not in ("drag-ended", ""):
                said.append(self.proc.stdout.readline().strip())
            check(said[-1] == "drag-ended", f"the drag source ended: {said}")
            if "drag-failed" not in said:
                return
        raise AssertionError(f"no drop on {what} was taken in {attempts} drags")


@case
def dropped_link(args):
    """A link dropped on the page's URL field puts its text there, as the
    engine does; dropped anywhere else on the page it leaves the app's page
    in the window."""
    if os.path.realpath(args.page_dir).endswith(os.path.join("tests", "desktop", "placeholder-page")):
        raise Skip("the build embeds the placeholder page, not the real page from frontend/")
    with Session("dropped-link", args.artifacts) as s:
        address = "http://127.0.0.1:9/dropped"
        source = DragSource(s, address)
        probe = Probe(s, args.probe, "--app-page")
        probe.wait_load(APP_PAGE)
        wid = s.find_window("^Korvella$")
        click_element(s, probe, wid, "button.btn.agree", "the consent dialog's agree button")
        wait_until(lambda: probe.eval("return !document.querySelector('.splash')"), 30,
                   "the splash to go")
        click_element(s, probe, wid, ".tabs .tab:first-child", "the YouTube URL tab")

        source.drop_on(s, wid, probe, "#youtube-url")
        wait_until(lambda: probe.eval("return document.querySelector('#youtube-url').value")
                   == address, 30, "the dropped address in the URL field")
        source.drop_on(s, wid, probe, "h1")
        went = left_app_page(probe, LEAVE_WITHIN)
        check(went is None, f"the dropped link left the app page: {went}")
        shows_app_page(probe)
        shot = os.path.join(args.artifacts, "dropped-link.png")
        settled_screenshot(s, wid, probe, "#youtube-url", shot)
        print(f"after the drops: {shot}")
        check_no_violations(probe, "the drops")
        check(probe.close() == 0, "probe exit status")


def policy_violations(probe):
    """What the page's Content-Security-Policy refused so far, as the probe
    records it: [{directive, blocked, sample}, ...]."""
    return probe.eval("return window.policyViolations")


def check_no_violations(probe, what):
    refused = policy_violations(probe)
    check(refused == [], f"the page's policy refused part of {what}: {refused}")


def middle_of(probe, selector):
    """The middle of the element in window coordinates, whatever lies over it."""
    return probe.eval(f"""
        const r = document.querySelector({selector!r}).getBoundingClientRect();
        return [r.x + r.width / 2, r.y + r.height / 2];""")


def background_point(probe):
    """A point of the window where the page shows only its background (or the
    backdrop of its dialog)."""
    return probe.eval("""
        const plain = new Set([document.documentElement, document.body,
            document.getElementById("app"), document.querySelector("main.page"),
            document.querySelector(".backdrop")]);
        for (let y = 30; y < innerHeight; y += 20)
            for (let x = 30; x < innerWidth; x += 20)
                if (plain.has(document.elementFromPoint(x, y))) return [x, y];
        return null;""")


# A link a web page could offer to be dragged: it marks the page, tells the
# recorder that it ran and where, and leaves the page as it is (void).
SCRIPT_LINK = ("javascript:document.documentElement.dataset.dropped='ran';"
               "fetch('{recorder}/ran?at='+encodeURIComponent(location.href),{{mode:'no-cors'}});"
               "void(0)")


@case
def dropped_script_link(args):
    """A javascript: link dropped on the consent dialog, the drop zone or the
    page's background, before and after consent, runs nothing in the app's
    page: the page's policy refuses it. Dropped on the URL field it is text
    there. The page's own use meets no refusal."""
    if os.path.realpath(args.page_dir).endswith(os.path.join("tests", "desktop", "placeholder-page")):
        raise Skip("the build embeds the placeholder page, not the real page from frontend/")
    with Session("dropped-script-link", args.artifacts) as s:
        recorder = ForeignSite(TEST_PAGE)
        try:
            link = SCRIPT_LINK.format(recorder=recorder.origin)
            source = DragSource(s, link)
            probe = Probe(s, args.probe, "--app-page")
            probe.wait_load(APP_PAGE)
            wid = s.find_window("^Korvella$")
            wait_until(lambda: element_box(probe, ".panel-consent"), PAINT_TIMEOUT,
                       "the consent dialog")
            check_no_violations(probe, "the page's start")

            def refuses(where, point):
                before = len(policy_violations(probe))
                source.drop_at(s, wid, point, where)
                ran = lambda: probe.eval("return document.documentElement.dataset.dropped || null")
                # Run or refused, the engine answers a drop at once; the
                # refusal is what the page's policy reports.
                wait_until(lambda: ran() or len(policy_violations(probe)) > before, LEAVE_WITHIN,
                           f"the link dropped on {where} to run or be refused")
                check(not ran(), f"the link dropped on {where} ran in the app's page")
                refused = policy_violations(probe)[before:]
                check(all(v["directive"].startswith("script-src") for v in refused),
                      f"the drop on {where} was refused for something else: {refused}")

            refuses("the consent dialog", middle_of(probe, ".panel-consent"))
            refuses("the drop zone under the consent dialog", middle_of(probe, "button.chooser"))
            refuses("the backdrop of the consent dialog", background_point(probe))

            refused_before_consent = len(policy_violations(probe))
            click_element(s, probe, wid, "button.btn.agree", "the consent dialog's agree button")
            wait_until(lambda: probe.eval("return !document.querySelector('.splash, .backdrop')"),
                       30, "the splash and the consent dialog to go")
            wait_until(lambda: element_box(probe, "button.chooser"), 30, "the drop zone")
            refuses("the drop zone", middle_of(probe, "button.chooser"))
            refuses("the page's background", background_point(probe))

            click_element(s, probe, wid, ".tabs .tab:first-child", "the YouTube URL tab")
            source.drop_on(s, wid, probe, "#youtube-url")
            wait_until(lambda: probe.eval("return document.querySelector('#youtube-url').value")
                       == link, 30, "the dropped link as text in the URL field")
            shows_app_page(probe)
            check(probe.eval("return document.documentElement.dataset.dropped || null") is None,
                  "the link ran in the app's page")
            check(len(policy_violations(probe)) == refused_before_consent + 2,
                  f"the page's own use was refused: {policy_violations(probe)}")
            shot = os.path.join(args.artifacts, "dropped-script-link.png")
            settled_screenshot(s, wid, probe, "#youtube-url", shot)
            print(f"after the drops: {shot}")
            check(probe.close() == 0, "probe exit status")
            check(not recorder.requests, f"the dropped link reached the recorder: {recorder.requests}")
        finally:
            recorder.close()


@case
def page_policy_road(args):
    """The page's own road under its policy: the splash, the consent dialog
    and a lookup with its https: thumbnail (the fake yt-dlp's) meet no
    refusal (window_road and convert_road check the converter's)."""
    if os.path.realpath(args.page_dir).endswith(os.path.join("tests", "desktop", "placeholder-page")):
        raise Skip("the build embeds the placeholder page, not the real page from frontend/")
    require_free_service_port()
    with Session("page-policy-road", args.artifacts) as s:
        program = install(os.path.join(s.root, "app"), args.probe, FAKES)
        probe, wid = start_road(s, args, program)
        click_element(s, probe, wid, ".tabs .tab:first-child", "the YouTube URL tab")
        # Dropped, as a link from a browser (xdotool's typing loses the "/").
        video = "https://www.youtube.com/watch?v=okVideo0001"
        DragSource(s, video).drop_on(s, wid, probe, "#youtube-url")
        wait_until(lambda: probe.eval("return document.querySelector('#youtube-url').value")
                   == video, 30, "the address in the URL field")
        click_element(s, probe, wid, "button.btn.lookup", "Look Up Video Info")
        wait_until(lambda: probe.eval("""const t = document.querySelector('.info-title');
                                         return t ? t.textContent : null""")
                   == "Fake Video okVideo0001", 60, "the lookup's answer")
        # The thumbnail's request is made (no network here: it fails, and the
        # page hides it) or refused at once.
        wait_until(lambda: probe.eval("""const i = document.querySelector('img.thumb');
                                         return !i || i.complete"""), 30, "the thumbnail's load")
        shot = os.path.join(args.artifacts, "page-policy-road.png")
        settled_screenshot(s, wid, probe, ".info-title", shot)
        print(f"after the lookup: {shot}")
        check_no_violations(probe, "the page's road")
        s.close_window(wid)
        check(probe.proc.wait(15) == 0, "exit status after closing the window")


# --- one conversion through the window ------------------------------------------

def element_box(probe, selector, scroll=True):
    """The element's box in the window's coordinates (x, y, width, height),
    scrolled into view, once nothing (the splash screen, a dialog) lies over
    it; None until then."""
    return probe.eval(f"""
        const el = document.querySelector({selector!r});
        if (!el || el.disabled) return null;
        if ({str(scroll).lower()}) el.scrollIntoView({{ block: "center" }});
        const r = el.getBoundingClientRect();
        const x = r.x + r.width / 2, y = r.y + r.height / 2;
        const free = el.contains(document.elementFromPoint(x, y));
        return r.width > 0 && free ? [r.x, r.y, r.width, r.height] : null;""")


# Software rendering on a loaded machine (2 cores, every core busy) showed
# the first frame of the page a minute after the window mapped.
PAINT_TIMEOUT = 150


def page_colours_beside(probe, selector):
    """Where the window must show the page around the element, as the page
    has it: the point 6 px left of its middle in the background of the
    nearest opaque ancestor (the card, for its controls), and its left border
    when that is opaque.
    [[x, y, [r, g, b]], ...] in window coordinates."""
    return probe.eval(f"""
        const el = document.querySelector({selector!r});
        const rgb = (c) => {{
            const p = (c.match(/[\\d.]+/g) || []).map(Number);
            return p.length === 3 || (p.length === 4 && p[3] === 1) ? p.slice(0, 3) : null;
        }};
        const r = el.getBoundingClientRect(), y = Math.round(r.y + r.height / 2);
        let bg = null;
        for (let a = el.parentElement; a && !bg; a = a.parentElement)
            bg = rgb(getComputedStyle(a).backgroundColor);
        const points = bg ? [[Math.round(r.x) - 6, y, bg]] : [];
        const style = getComputedStyle(el), border = rgb(style.borderLeftColor);
        if (border && parseFloat(style.borderLeftWidth) >= 1 && Number.isInteger(r.x))
            points.push([r.x, y, border]);
        return points;""")


def shows_page(shot, points):
    """Whether the picture has the page's colours at those points (the window
    shows a blank field until the page's first frame arrives)."""
    return all(max(abs(a - b) for a, b in zip(read_pixels(shot, (x, y, 1, 1))[0], rgb)) <= 3
               for x, y, rgb in points)


def settled_screenshot(s, wid, probe, selector, shot):
    """A picture of the window once it shows the page at rest (the window's
    pixels follow the page a frame or more late, and the first frame can take
    long): the element's box, the same before and after two pictures that are
    alike and that show the page's own colours beside the element."""
    def steady():
        box = element_box(probe, selector, scroll=False)
        if not box:
            return None
        points = page_colours_beside(probe, selector)
        s.screenshot(wid, shot)
        first = picture_signature(shot)
        time.sleep(0.3)
        s.screenshot(wid, shot)
        same = picture_signature(shot) == first and element_box(probe, selector, scroll=False) == box
        return box if same and shows_page(shot, points) else None
    return wait_until(steady, PAINT_TIMEOUT, f"{selector} painted and at rest on the screen")


def picture_signature(png):
    return subprocess.run(["identify", "-format", "%#", png], capture_output=True, text=True,
                          check=True).stdout


def click_element(session, probe, wid, selector, what, timeout=30):
    x, y, w, h = wait_until(lambda: element_box(probe, selector), timeout, what)
    session.click(wid, x + w / 2, y + h / 2)


def choose_file_in_page(session, probe, wid, source):
    """The page's file button, the engine's open dialog, the file in the input."""
    click_element(session, probe, wid, "button.chooser", "the file chooser button")
    title = wait_until(lambda: next((t for t in ("Select File", "Open File")
                                     if session.windows(f"^{t}$")), None), 20,
                       "the page's file chooser")
    type_into_dialog(session, title, source)
    name = os.path.basename(source)
    wait_until(lambda: probe.eval("""
        const input = document.querySelector('input[type="file"]');
        return input && input.files.length === 1 ? input.files[0].name : null;""") == name,
               10, "the chosen file in the page")


def banner_text(probe):
    return probe.eval("""const b = document.querySelector('[role="status"]');
                         return b ? b.textContent : null;""")


def require_road(args):
    if os.path.realpath(args.page_dir).endswith(os.path.join("tests", "desktop", "placeholder-page")):
        raise Skip("the build embeds the placeholder page, not the real page from frontend/")
    exe_dir = os.path.dirname(os.path.realpath(args.probe))
    for tool in ("ffmpeg", "yt-dlp"):
        if not os.path.isfile(os.path.join(exe_dir, tool)):
            raise Skip(f"{tool} is not beside {args.probe}")
    require_free_service_port()


def new_user(session):
    """The session as a new user's desktop has it: XDG user folders that exist
    (named in user-dirs.dirs, as xdg-user-dirs writes them) and GSettings'
    default backend."""
    session.env.pop("GSETTINGS_BACKEND", None)
    folders = {"MUSIC": "Music", "VIDEOS": "Videos", "DOWNLOAD": "Downloads"}
    with open(os.path.join(session.dirs["config"], "user-dirs.dirs"), "w") as f:
        for key, name in folders.items():
            os.makedirs(os.path.join(session.dirs["home"], name))
            f.write(f'XDG_{key}_DIR="$HOME/{name}"\n')

def write_tone(path, seconds=1.0, rate=22050):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        frames = bytearray()
        for i in range(int(seconds * rate)):
            sample = int(8000 * ((i // 25) % 2 * 2 - 1))  # a 441 Hz square wave
            frames += sample.to_bytes(2, "little", signed=True)
        w.writeframes(bytes(frames))


@case
def convert_road(args):
    """Choose a file in the page, Convert, answer the save dialog, find the MP3."""
    require_road(args)
    with Session("road", args.artifacts) as s:
        probe = Probe(s, args.probe, "--app-page", "--service")
        probe.wait_load(APP_PAGE)
        wait_until(health_ok, 30, "the service")
        status, _ = http_get(f"http://127.0.0.1:{SERVICE_PORT}/convert")
        if status == 404:
            raise Skip("the service has no /convert route yet")
        wid = s.find_window("^Korvella$")
        click_element(s, probe, wid, "button.btn.agree", "the consent dialog's agree button")
        source = os.path.join(s.dirs["home"], "tone.wav")
        write_tone(source)
        choose_file_in_page(s, probe, wid, source)
        click_element(s, probe, wid, "button.btn.convert", "the Convert button")

        target = os.path.join(s.dirs["home"], "Music", "tone-converted.mp3")
        os.makedirs(os.path.dirname(target))
        # The first save fails: the staged result is away while /save runs.
        # The banner carries the service's reason once, and the result stays
        # on offer for a second save.
        s.find_window("^Save File$", timeout=60)
        staged = glob.glob(os.path.join(s.dirs["tmp"], "korvella-downloads", "*", "*"))
        check(len(staged) == 1, f"staged results: {staged}")
        os.rename(staged[0], staged[0] + ".away")
        type_into_dialog(s, "Save File", target)
        refused = "Failed to save file: No such file or directory (os error 2)"
        wait_until(lambda: banner_text(probe) == refused, 30, f"the banner to read {refused!r}")
        settled_screenshot(s, wid, probe, '[role="status"]',
                           os.path.join(args.artifacts, "save-refused.png"))
        check(not os.path.exists(target), f"{target} exists after a failed save")
        os.rename(staged[0] + ".away", staged[0])
        click_element(s, probe, wid, "button.btn.save-again", "the offer to save again")
        type_into_dialog(s, "Save File", target)
        wait_until(lambda: os.path.isfile(target) and os.path.getsize(target) > 0, 30,
                   f"the converted file at {target}")
        with open(target, "rb") as f:
            head = f.read(3)
        check(head == b"ID3" or head[:2] in (b"\xff\xfb", b"\xff\xf3", b"\xff\xf2"),
              f"{target} is not an MP3 ({head!r})")
        s.x("import", "-window", str(wid), os.path.join(args.artifacts, "convert-road.png"))
        check_no_violations(probe, "the convert road")
        s.close_window(wid)
        check(probe.proc.wait(15) == 0, "exit status after closing the window")


def start_road(s, args, program=None):
    """The program's window (the probe, or `program`) on the real page with the
    service, past the splash and the consent dialog."""
    probe = Probe(s, program or args.probe, "--app-page", "--service")
    probe.wait_load(APP_PAGE)
    wait_until(health_ok, 60, "the service")
    wid = s.find_window("^Korvella$")
    click_element(s, probe, wid, "button.btn.agree", "the consent dialog's agree button")
    wait_until(lambda: probe.eval("return !document.querySelector('.splash')"), 30,
               "the splash to go")
    return probe, wid


def measure_control(s, wid, probe, selector, shot, name):
    """Contrast of a closed select's text with its field, inside its own box
    (its border and arrow left out)."""
    x, y, w, h = settled_screenshot(s, wid, probe, selector, shot)
    inner = (x + 6, y + 6, w * 0.6, h - 12)
    field, text, ratio = text_contrast(read_pixels(shot, inner))
    print(f"{name}: text {text} on {field}, contrast {ratio:.2f}")
    check(ratio >= 4.5, f"{name}: text {text} on {field} contrasts only {ratio:.2f}:1 ({shot})")


def open_menu_contrast(s, wid, probe, selector, shot, name):
    """Opens the select's list as a user does and measures its text against
    its background in the list's own window."""
    before = set(popup_windows(s))
    click_element(s, probe, wid, selector, selector)
    popup = wait_until(lambda: next(iter(set(popup_windows(s)) - before), None), 30,
                       f"the open list of {name}")
    # Away from the list, so that no entry is shown under the pointer.
    s.x("xdotool", "mousemove", "0", "0")
    px, py, pw, ph = s.geometry(popup)
    inside = (px + 4, py + 4, pw - 8, ph - 8)

    def painted_list():
        # Drawn (more than a blank field) and no longer changing.
        s.x("import", "-window", "root", shot)
        first = read_pixels(shot, inside)
        time.sleep(0.3)
        s.x("import", "-window", "root", shot)
        pixels = read_pixels(shot, inside)
        return pixels if pixels == first and len(set(pixels)) > 2 else None
    pixels = wait_until(painted_list, PAINT_TIMEOUT, f"the open list of {name} painted")
    field, text, ratio = text_contrast(pixels)
    print(f"{name} open: text {text} on {field}, contrast {ratio:.2f}")
    check(ratio >= 4.5, f"{name} open: text {text} on {field} contrasts only {ratio:.2f}:1 ({shot})")
    s.x("xdotool", "key", "Escape")  # to the list, which holds the keyboard
    wait_until(lambda: popup not in popup_windows(s), 30, f"the list of {name} to close")


def popup_windows(s):
    """Mapped override-redirect windows: the engine's open list of a select."""
    found = []
    for line in s.x("xwininfo", "-root", "-children").splitlines():
        line = line.strip()
        if line.startswith("0x"):
            wid = int(line.split()[0], 16)
            attrs = s.x("xwininfo", "-id", str(wid), check=False)
            if "Map State: IsViewable" in attrs and "Override Redirect State: yes" in attrs:
                found.append(wid)
    return found


def convert_and_save(s, probe, wid, answer, expect_saved):
    """Convert with the chosen file, answer the save dialog with `answer`
    (a bare name or a path), and wait for the result at `expect_saved`."""
    click_element(s, probe, wid, "button.btn.convert", "the Convert button")
    type_into_dialog(s, "Save File", answer)
    wait_until(lambda: os.path.isfile(expect_saved) and os.path.getsize(expect_saved) > 0, 30,
               f"the result at {expect_saved}")
    wait_until(lambda: (banner_text(probe) or "").startswith("File saved to: "), 10,
               "the saved banner")


@case
def window_road(args):
    """A new user's road in the window: readable menus closed and open, the
    save dialog in the Music folder first and in the last folder after, and
    no toolkit complaints on stderr throughout."""
    require_road(args)
    with Session("window-road", args.artifacts) as s:
        new_user(s)
        probe, wid = start_road(s, args)
        home = s.dirs["home"]

        menus = (("#format", "format"), ("#bitrate", "bitrate"))
        # The closed ones first: a list that was open can leave its picture on
        # the window beneath until the page paints that part again.
        for selector, name in menus:
            measure_control(s, wid, probe, selector,
                            os.path.join(args.artifacts, f"menu-{name}-closed.png"), f"{name} menu")
        for selector, name in menus:
            open_menu_contrast(s, wid, probe, selector,
                               os.path.join(args.artifacts, f"menu-{name}-open.png"), f"{name} menu")

        source = os.path.join(home, "tone.wav")
        write_tone(source)
        choose_file_in_page(s, probe, wid, source)
        # A bare name lands in the folder the dialog opened in.
        convert_and_save(s, probe, wid, "first.mp3", os.path.join(home, "Music", "first.mp3"))
        elsewhere = os.path.join(home, "Elsewhere")
        os.makedirs(elsewhere)
        convert_and_save(s, probe, wid, os.path.join(elsewhere, "second.mp3"),
                         os.path.join(elsewhere, "second.mp3"))
        convert_and_save(s, probe, wid, "third.mp3", os.path.join(elsewhere, "third.mp3"))
        s.x("import", "-window", str(wid), os.path.join(args.artifacts, "window-road.png"))
        check_no_violations(probe, "the window road")

        s.close_window(wid)
        check(probe.proc.wait(15) == 0, "exit status after closing the window")
        complaints = toolkit_complaints(probe.proc.log_err)
        check(not complaints, "toolkit complaints on stderr:\n" + "\n".join(complaints))


class PortHolder:
    """Another program's server on 127.0.0.1:18080 that answers everything as
    the service would and notes every connection and request."""

    def __init__(self):
        self.connections, self.requests = [], []
        holder = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def answer(self):
                holder.requests.append(f"{self.command} {self.path}")
                body = b'{"taskId":"11111111-2222-4333-8444-555555555555"}'
                self.send_response(200)
                for name in ("Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                             "Access-Control-Allow-Headers"):
                    self.send_header(name, "*")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_OPTIONS = do_HEAD = answer

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            def get_request(self):
                connection, peer = super().get_request()
                holder.connections.append(peer)
                return connection, peer

        self.server = Server(("127.0.0.1", SERVICE_PORT), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def service_line(proc, line, timeout=30):
    """Waits for the service's line on the program's stderr."""
    wait_until(lambda: line in open(proc.log_err).read().splitlines(), timeout,
               f"the service's line {line!r}")


def try_lookup_and_conversion(s, probe, wid, holder, reason, shot):
    """A lookup in the YouTube panel and a conversion of a chosen file; each
    ends with the service's reason in the banner, and the program on the port
    gets nothing."""
    def ends_with_reason(action):
        wait_until(lambda: holder.connections or banner_text(probe) == reason, 20,
                   f"the banner to show {reason!r} after {action}")
        check(not holder.connections,
              f"after {action} the port got {holder.requests or holder.connections}")

    click_element(s, probe, wid, ".tabs .tab:first-child", "the YouTube URL tab")
    click_element(s, probe, wid, "#youtube-url", "the URL field")
    url = "https://www.youtube.com/watch?v=okVideo0001"
    s.x("xdotool", "type", "--delay", "5", url)
    wait_until(lambda: probe.eval("return document.querySelector('#youtube-url').value") == url,
               10, "the typed address in the URL field")
    click_element(s, probe, wid, "button.btn.lookup", "Look Up Video Info")
    ends_with_reason("the lookup")

    click_element(s, probe, wid, ".tabs .tab:last-child", "the Upload File tab")
    wait_until(lambda: banner_text(probe) is None, 10, "the tab to clear the banner")
    source = os.path.join(s.dirs["home"], "tone.wav")
    write_tone(source)
    choose_file_in_page(s, probe, wid, source)
    click_element(s, probe, wid, "button.btn.convert", "the Convert button")
    ends_with_reason("Convert")
    settled_screenshot(s, wid, probe, '[role="status"]', shot)
    print(f"banner: {banner_text(probe)!r}, screenshot {shot}")
    check(not holder.connections, f"the port got {holder.requests or holder.connections}")


@case
def port_held_by_another(args):
    """Another program holds 127.0.0.1:18080 before the window starts: the page
    sends it nothing, and shows the service's bind failure."""
    require_road(args)
    holder = PortHolder()
    try:
        with Session("port-held", args.artifacts) as s:
            probe = Probe(s, args.probe, "--app-page", "--service")
            service_line(probe.proc, "Failed to bind 127.0.0.1:18080: Address already in use "
                                     "(os error 98)")
            probe.wait_load(APP_PAGE)
            wid = s.find_window("^Korvella$")
            click_element(s, probe, wid, "button.btn.agree", "the consent dialog's agree button")
            try_lookup_and_conversion(
                s, probe, wid, holder, "Failed to bind 127.0.0.1:18080: Address already in use (os error 98)",
                os.path.join(args.artifacts, "port-held.png"))
            s.close_window(wid)
            check(probe.proc.wait(15) == 0, "exit status after closing the window")
    finally:
        holder.close()


@case
def ytdlp_missing(args):
    """The program's folder without yt-dlp: the page shows the service's line
    naming the missing tool, and sends nothing to the port."""
    require_road(args)
    holder = PortHolder()  # nothing may reach the port even so
    try:
        with Session("ytdlp-missing", args.artifacts) as s:
            program_dir = os.path.join(s.root, "program")
            os.makedirs(program_dir)
            program = os.path.join(program_dir, os.path.basename(args.probe))
            try:
                os.link(args.probe, program)
            except OSError:
                shutil.copy2(args.probe, program)
            os.symlink(os.path.realpath(os.path.join(os.path.dirname(args.probe), "ffmpeg")),
                       os.path.join(program_dir, "ffmpeg"))
            reason = f"yt-dlp not found (res_dir={program_dir}, exe_dir={program_dir})"
            probe = Probe(s, program, "--app-page", "--service")
            service_line(probe.proc, reason)
            probe.wait_load(APP_PAGE)
            wid = s.find_window("^Korvella$")
            click_element(s, probe, wid, "button.btn.agree", "the consent dialog's agree button")
            try_lookup_and_conversion(s, probe, wid, holder, reason,
                                      os.path.join(args.artifacts, "ytdlp-missing.png"))
            s.close_window(wid)
            check(probe.proc.wait(15) == 0, "exit status after closing the window")
    finally:
        holder.close()


def tool_processes(parent_pid):
    """Pids of ffmpeg and yt-dlp processes that `parent_pid` started (its
    children, wherever they went after)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        ppid = int(stat.rpartition(")")[2].split()[1])
        if os.path.basename(argv0) in ("ffmpeg", "yt-dlp") and ppid == parent_pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


@case
def close_during_conversion(args):
    """Closing the window while ffmpeg converts leaves no ffmpeg and none of
    the service's folders in the temporary directory."""
    require_road(args)
    with Session("close-converting", args.artifacts) as s:
        probe, wid = start_road(s, args)
        source = os.path.join(s.dirs["home"], "long.wav")
        # An hour of sound: ffmpeg needs some seconds for it.
        subprocess.run([os.path.join(os.path.dirname(os.path.realpath(args.probe)), "ffmpeg"),
                        "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=8000:duration=3600", "-y", source],
                       check=True, timeout=60)
        choose_file_in_page(s, probe, wid, source)
        click_element(s, probe, wid, "button.btn.convert", "the Convert button")
        tools = wait_until(lambda: tool_processes(probe.proc.pid), 30, "ffmpeg to convert")
        wait_until(lambda: (probe.eval("""const m = document.querySelector('.pd-main');
                                          return m ? m.textContent : ''""") or "")
                   .startswith("Converting..."), 10, "the progress window")
        check(any(name.startswith(("korvella-", "ytaudio-", "ytvideo-"))
                  for name in os.listdir(s.dirs["tmp"])), "no working folder while converting")
        s.close_window(wid)
        started = time.monotonic()
        check(probe.proc.wait(15) == 0, "exit status after closing the window")
        print(f"exited {time.monotonic() - started:.2f} s after the close")
        time.sleep(1.5)  # an orphan that was to die of its closed pipes has by now
        left = [pid for pid in tools if alive(pid)]
        check(not left, f"tool processes left running: {left}")
        ours = [name for name in os.listdir(s.dirs["tmp"])
                if name.startswith(("korvella-", "ytaudio-", "ytvideo-"))]
        check(not ours, f"left in the temporary directory: {ours}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--korvella", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--page-dir", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--decline-url", required=True)
    args = parser.parse_args()
    for name in ("korvella", "probe", "page_dir", "artifacts"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    os.makedirs(args.artifacts, exist_ok=True)
    try:
        CASES[args.case](args)
    except Skip as reason:
        print(f"SKIPPED: {reason}")
        return SKIP
    print(f"{args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
