#!/usr/bin/env python3
"""The window's process killed outright (SIGKILL, as the OOM killer does)
while its service runs a tool: no tool of it outlives it.

    crash_tests.py CASE --korvella EXE --fakes DIR

The program runs under Xvfb from a folder of its own, beside an ffmpeg held
to real time and the fake yt-dlp. Exit status 77 means skipped."""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_harness import SKIP, Session, Skip, port_open, wait_until  # noqa: E402
from service_road import (SYSTEM_FFMPEG, check, live_group, post_form, progress,  # noqa: E402
                          start_program, tone_wav, tool_of)

# The kernel ends the tools at once; the bound only leaves room for a loaded
# machine, against the tens of seconds they would run on by themselves.
GONE_WITHIN = 5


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
        app = start_program(s, args.korvella, args.fakes)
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
