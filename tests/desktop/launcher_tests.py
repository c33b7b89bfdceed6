#!/usr/bin/env python3
"""The program started by a launcher that hands it odd signal settings: its
service still converts, looks up and cancels in that window.

    launcher_tests.py CASE --korvella EXE --fakes DIR

The program runs under Xvfb from a folder of its own, beside an ffmpeg held
to real time and the fake yt-dlp. Exit status 77 means skipped."""

import argparse
import json
import os
import signal
import subprocess
import sys
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_harness import SKIP, Session, Skip, http_get, port_open, wait_until  # noqa: E402
from service_road import (SERVICE, SYSTEM_FFMPEG, check, post_form, progress,  # noqa: E402
                          start_program, stat_of, task_report, tone_wav, tool_of)

# Bounds for a loaded 2-core machine: each step takes a second or two here.
STEP_WITHIN = 120


def sigchld_ignored_and_blocked():
    # Runs in the child between fork and exec: what some launchers leave.
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGCHLD})


# Each: how the program is started, and the SigIgn and SigBlk bits of SIGCHLD
# a program started so finds at its exec.
LAUNCHERS = {
    "sigchld_ignored_blocked": (sigchld_ignored_and_blocked, (True, True)),
}


def sigchld_settings(status_text):
    """(ignored, blocked) of SIGCHLD in a /proc/PID/status text."""
    bit = 1 << (signal.SIGCHLD - 1)
    fields = dict(line.split(":\t", 1) for line in status_text.splitlines() if ":\t" in line)
    return bool(int(fields["SigIgn"], 16) & bit), bool(int(fields["SigBlk"], 16) & bit)


def ended(task):
    report = task_report(task)
    return report if report and report["status"] != "running" else None


def launched(args, launch, expected):
    if not os.path.isfile(SYSTEM_FFMPEG):
        raise Skip(f"{SYSTEM_FFMPEG} is missing")
    check(not port_open(18080), "127.0.0.1:18080 is already in use")
    # Python's subprocess could reset either before the exec: the program
    # would then start as from any other launcher.
    shown = subprocess.run(["/bin/cat", "/proc/self/status"], preexec_fn=launch,
                           capture_output=True, text=True, check=True, timeout=30)
    found = sigchld_settings(shown.stdout)
    check(found == expected, f"a program so started finds SIGCHLD (ignored, blocked) {found}")
    with Session(f"launched-{args.case}") as s:
        app = start_program(s, args.korvella, args.fakes, preexec_fn=launch)

        source = os.path.join(s.root, "tone.wav")
        tone_wav(source, 2)
        with open(source, "rb") as f:
            task = post_form("/convert", [("format", "mp3")], [("file", "tone.wav", f.read())])
        report = wait_until(lambda: ended(task), STEP_WITHIN, "the conversion to end")
        check(report["status"] == "done", f"the conversion ended {report}")

        video = "https://www.youtube.com/watch?v=okVideo0001"
        status, body = http_get(f"{SERVICE}/youtube/info?url={urllib.parse.quote(video, safe='')}",
                                timeout=STEP_WITHIN)
        check(status == 200, f"the lookup answered {status}: {body[:200]!r}")
        check(json.loads(body).get("title") == "Fake Video okVideo0001", f"the lookup: {body[:200]!r}")

        # One progress line, then silence for an hour: only the cancel ends it.
        task = post_form("/youtube/download-video", [("url", "https://youtu.be/hangVideo07")])
        tool = wait_until(lambda: tool_of(app.pid, "hangVideo07"), STEP_WITHIN, "yt-dlp to run")
        wait_until(lambda: progress(task) >= 10, STEP_WITHIN, "yt-dlp's first report")
        request = urllib.request.Request(f"{SERVICE}/abort/{task}", data=b"", method="POST")
        with urllib.request.urlopen(request, timeout=60) as reply:
            check(reply.status == 200, f"/abort answered {reply.status}")
        # Gone, not a zombie: the service reaped what it killed.
        wait_until(lambda: stat_of(tool) is None, STEP_WITHIN, "the cancelled yt-dlp to be gone")
        report = wait_until(lambda: ended(task), STEP_WITHIN, "the cancelled download to end")
        check(report["status"] == "error", f"the cancelled download ended {report}")
        check(app.poll() is None, f"the program ended ({app.returncode})")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("case", choices=sorted(LAUNCHERS))
    parser.add_argument("--korvella", required=True)
    parser.add_argument("--fakes", required=True)
    args = parser.parse_args()
    args.korvella, args.fakes = os.path.abspath(args.korvella), os.path.abspath(args.fakes)
    try:
        launched(args, *LAUNCHERS[args.case])
    except Skip as reason:
        print(f"SKIPPED: {reason}")
        return SKIP
    print(f"launched with {args.case}: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
