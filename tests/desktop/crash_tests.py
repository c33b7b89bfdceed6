#!/usr/bin/env python3
"""The window's process killed outright (SIGKILL, as the OOM killer does)
while its service runs a tool: no tool of it outlives it.

    crash_tests.py CASE --korvella EXE --fakes DIR

The program runs under Xvfb from a folder of its own, beside an ffmpeg held
to real time and the fake yt-dlp. Exit status 77 means skipped."""

import argparse
import json
import os
import shutil
import signal
import sys
import time
import urllib.request
import uuid
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_harness import SKIP, Session, Skip, http_get, port_open, wait_until  # noqa: E402

SERVICE = "http://127.0.0.1:18080"
SYSTEM_FFMPEG = "/usr/bin/ffmpeg"
# The kernel ends the tools at once; the bound only leaves room for a loaded
# machine, against the tens of seconds they would run on by themselves.
GONE_WITHIN = 5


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


def progress(task):
    status, body = http_get(f"{SERVICE}/progress/{task}")
    return json.loads(body)["progress"] if status == 200 else -1


def tone_wav(path, seconds, rate=8000):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        period = [int(8000 * ((i // 10) % 2 * 2 - 1)).to_bytes(2, "little", signed=True)
                  for i in range(20)]  # a 400 Hz square wave
        w.writeframes(b"".join(period) * (int(seconds * rate) // len(period)))


# Each starts a task and answers (text in its tool's command line, task id,
# the task's progress once the tool has written what it writes at first).
def start_conversion(session):
    source = os.path.join(session.root, "long.wav")
    tone_wav(source, 120)
    with open(source, "rb") as f:
        task = post_form("/convert", [("format", "mp3")], [("file", "long.wav", f.read())])
    return "-progress", task, 6


def start_download(session):
    # One progress line, then silence: a tool that writes nothing never
    # learns from a broken pipe that its reader is gone.
    task = post_form("/youtube/download-video", [("url", "https://youtu.be/hangVideo06")])
    return "hangVideo06", task, 10


CASES = {"conversion": start_conversion, "download": start_download}


def crash_during(args, start_work):
    if not os.path.isfile(SYSTEM_FFMPEG):
        raise Skip(f"{SYSTEM_FFMPEG} is missing")
    check(not port_open(18080), "127.0.0.1:18080 is already in use")
    with Session(f"crash-{args.case}") as s:
        korvella = install(os.path.join(s.root, "app"), args.korvella, args.fakes)
        app = s.start([korvella])
        s.find_window("^Korvella$")
        wait_until(lambda: http_get(SERVICE + "/health")[0] == 200, 30, "the service")
        text, task, reported = start_work(s)
        tool = wait_until(lambda: tool_of(app.pid, text), 30, f"a tool running with {text}")
        # A tool killed before its first output dies of the broken pipe,
        # whoever killed it.
        wait_until(lambda: progress(task) >= reported, 20, "the tool's first report")
        try:
            app.send_signal(signal.SIGKILL)
            check(app.wait(10) == -signal.SIGKILL, "the program did not die of SIGKILL")
            died = time.monotonic()
            # The tool leads its own group; what it started itself is in there too.
            wait_until(lambda: not live_group(tool), GONE_WITHIN,
                       "every process of the tool's group to end", interval=0.005)
            print(f"tool gone {1000 * (time.monotonic() - died):.0f} ms after the program died")
        finally:
            if live_group(tool):
                os.killpg(tool, signal.SIGKILL)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--korvella", required=True)
    parser.add_argument("--fakes", required=True)
    args = parser.parse_args()
    args.korvella, args.fakes = os.path.abspath(args.korvella), os.path.abspath(args.fakes)
    try:
        crash_during(args, CASES[args.case])
    except Skip as reason:
        print(f"SKIPPED: {reason}")
        return SKIP
    print(f"crash during {args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
