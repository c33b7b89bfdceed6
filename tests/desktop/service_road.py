"""The program in a folder of its own beside stand-in tools, its service
driven over HTTP as the page drives it, and the tools it runs as /proc shows
them."""

import json
import os
import shutil
import urllib.request
import uuid
import wave

from desktop_harness import http_get, wait_until

SERVICE = "http://127.0.0.1:18080"
SYSTEM_FFMPEG = "/usr/bin/ffmpeg"


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def stat_of(pid):
    """(state, ppid, pgrp) of a process, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rpartition(")")[2].split()
    except OSError:
        return None
    return fields[0], int(fields[1]), int(fields[2])


def cmdline_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def all_pids():
    return [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]


def tool_of(parent, text):
    """A running child of `parent` whose command line holds `text`."""
    for pid in all_pids():
        p = stat_of(pid)
        if p and p[0] != "Z" and p[1] == parent and text in cmdline_of(pid):
            return pid
    return None


def live_group(pgrp):
    """Processes of a group that still run, whoever their parent is now."""
    return [pid for pid in all_pids() if (p := stat_of(pid)) and p[0] != "Z" and p[2] == pgrp]


def install(app, korvella, fakes):
    """The program in `app` with the tools it finds beside itself."""
    os.makedirs(app)
    shutil.copy2(korvella, os.path.join(app, "korvella"))
    scripts = {
        # A conversion that lasts as long as its input.
        "ffmpeg": f'#!/bin/sh\ncase " $* " in *" -progress "*) exec {SYSTEM_FFMPEG} -re "$@";; esac\n'
                  f'exec {SYSTEM_FFMPEG} "$@"\n',
        # The system's Python, not whatever env finds first on PATH.
        "yt-dlp": f'#!/bin/sh\nexec /usr/bin/python3 {os.path.join(fakes, "yt-dlp")} "$@"\n',
    }
    for name, text in scripts.items():
        path = os.path.join(app, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o700)
    return os.path.join(app, "korvella")


def start_program(session, korvella, fakes, **launch):
    """The program installed in the session and started there (`launch`: how,
    as Popen takes it), once its window is up and its service answers. The
    bounds leave room for a loaded 2-core machine; it takes a second here."""
    program = install(os.path.join(session.root, "app"), korvella, fakes)
    app = session.start([program], **launch)
    session.find_window("^Korvella$", timeout=120)
    wait_until(lambda: http_get(SERVICE + "/health")[0] == 200, 120, "the service")
    return app


def post_form(path, fields, files=()):
    boundary = uuid.uuid4().hex
    body = b""
    for name, value in fields:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"\r\n\r\n"
                 f"{value}\r\n").encode()
    for name, filename, data in files:
        body += (f"--{boundary}\r\nContent-Disposition: form-data; name=\"{name}\"; "
                 f"filename=\"{filename}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                 ).encode() + data + b"\r\n"
    body += f"--{boundary}--\r\n".encode()
    request = urllib.request.Request(
        SERVICE + path, data=body, method="POST",
        headers={"Content-Type": f"multipart/form-data; boundary={boundary}"})
    with urllib.request.urlopen(request, timeout=60) as reply:
        check(reply.status == 200, f"{path} answered {reply.status}")
        return json.loads(reply.read())["taskId"]


def task_report(task):
    """The task's /progress document, None when the service does not know it."""
    status, body = http_get(f"{SERVICE}/progress/{task}")
    return json.loads(body) if status == 200 else None


def progress(task):
    report = task_report(task)
    return report["progress"] if report else -1


def tone_wav(path, seconds, rate=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        period = [int(8000 * ((i // 10) % 2 * 2 - 1)).to_bytes(2, "little", signed=True)
                  for i in range(20)]  # a 400 Hz square wave
        w.writeframes(b"".join(period) * (int(seconds * rate) // len(period)))
