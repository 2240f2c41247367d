"""Running the kelpo tool as a user runs it, as a child process against the simulator
build, and reading what it prints: shared by the tool's test suites.

Environment: KELPO_TOOL (the program), KELPO_SIM_LIB (the simulator build), and
optionally KELPO_RUNNER (a ;-separated command that runs a Windows program under Wine).
"""
import os
import re
import subprocess
import time

TOOL = os.environ["KELPO_TOOL"]
SIM_LIB = os.environ["KELPO_SIM_LIB"]
RUNNER = [part for part in os.environ.get("KELPO_RUNNER", "").split(";") if part]
SYSTEM_PYTHON = "/usr/bin/python3"  # Debian's, which has python3-can
# The simulated logger's clock starts at the host's UTC time; device stamps read it as local time.
ENV = dict(os.environ, TZ="UTC")

# One received frame in the human view: time stamp, port, identifier, length, data.
HUMAN_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}  port ([12])  ([0-9A-F]{3}|[0-9A-F]{8}) +\[(\d+)\]  (.*)$")
LOG_LINE = re.compile(r"^\((\d{10})\.(\d{6})\) (can[12]) (\S+)$")


COMMANDS = ["list", "info", "set", "reset", "dump", "send", "gen", "replay", "stat", "demo", "bridge", "serve"]
QUIET = ("--sim-empty", "--sim-plug", "0C41:00000001")  # one logger without background traffic


def kelpo(*args, simulator_options=(), timeout=60):
    """Runs kelpo with the simulator build; returns the completed process."""
    command = RUNNER + [TOOL, "--lib", SIM_LIB, *simulator_options, *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=timeout, env=ENV)


def logger_seconds(line):
    """The logger's time stamp of a human-view line, in seconds (the simulator counts the
    sub-second part in microseconds)."""
    stamp = time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")
    return time.mktime(stamp) + float(line[19:26])


def log_frames(stdout):
    """The (interface, frame) pairs of candump log lines."""
    frames = []
    for line in stdout.splitlines():
        match = LOG_LINE.match(line)
        if match:
            frames.append((match.group(3), match.group(4)))
    return frames


def summaries(stderr):
    """The per-dump frame counts of port 2 from dump -p 2 summaries, in order."""
    return [int(n) for n in re.findall(r"^dump: port 2: (\d+) frames?", stderr, re.M)]


def log_seconds(line):
    match = LOG_LINE.match(line)
    return int(match.group(1)) + int(match.group(2)) * 1e-6


def whole_pcapng_blocks(data):
    """The count of pcapng blocks if data is a run of whole blocks, else None."""
    at = count = 0
    while at + 12 <= len(data):
        length = int.from_bytes(data[at + 4:at + 8], "little")
        if length < 12 or at + length > len(data) or data[at + length - 4:at + length] != data[at + 4:at + 8]:
            return None
        at += length
        count += 1
    return count if at == len(data) else None
