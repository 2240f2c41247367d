#!/usr/bin/python3
"""The Python interface's timestamps="synced" and the tool's --stamps synced give the same
stamps for the same frames: recorded (arrival, device stamp) pairs of a logger whose clock
runs 100 ppm fast and 3 s ahead, with arrival jitter, through KelpoBus's stamping and through
the tool's SyncedClock (synced_stamps_replay).

Environment: KELPO_SYNCED_REPLAY (the replay program), QUORIX_KELPO_CLOCK_LIBRARY (kelpo_clock),
and PYTHONPATH reaching the quorix_kelpo package.
"""
import calendar
import os
import random
import subprocess
import time
import unittest
from unittest import mock

from quorix_kelpo import _fanout, clock

WALL_MINUS_MONOTONIC_NS = 1_798_000_000_000_000_000 - 5_000_000_000  # a fixed host clock


def stamp_words(device_ns):
    """The logger's two stamp words for a time in ns since 1970 (UTC), microseconds below the second."""
    seconds, ns = divmod(device_ns, 1_000_000_000)
    t = time.gmtime(seconds)
    minute_word = t.tm_year << 20 | t.tm_mon << 16 | t.tm_mday << 11 | t.tm_hour << 6 | t.tm_min
    return minute_word, t.tm_sec << 24 | ns // 1000


def recorded_frames():
    """(port, arrival ns, host us, stamp words, true send time ns) of 12 s at 1,000 frames/s."""
    rng = random.Random(25)
    frames = []
    for n in range(12_000):
        true_ns = 5_000_000_000 + n * 1_000_000 + rng.randrange(0, 300_000)
        device_ns = calendar.timegm((2026, 12, 24, 13, 45, 30)) * 10**9 + 3 * 10**9 + true_ns + true_ns // 10_000
        arrival_ns = (true_ns + 80_000 + int(rng.expovariate(1 / 400_000))) // 1000 * 1000  # whole microseconds
        frames.append((1 + n % 2, arrival_ns, (arrival_ns + WALL_MINUS_MONOTONIC_NS) // 1000, *stamp_words(device_ns),
                       true_ns))
    return frames


class SameStamps(unittest.TestCase):
    def test_python_and_the_tool_stamp_the_same_frames_alike(self):
        frames = recorded_frames()
        tool = subprocess.run([os.environ["KELPO_SYNCED_REPLAY"]], capture_output=True, text=True, check=True,
                              input="".join(f"{p} {a} {h} {m} {s}\n" for p, a, h, m, s, _ in frames))
        tool_stamps = [(int(us), flag == "1") for us, flag in (line.split() for line in tool.stdout.splitlines())]
        self.assertEqual(len(tool_stamps), len(frames))

        # A bus's own stamping (its receiver in the fan-out), its clocks the recorded ones.
        receiver = _fanout.Receiver(ports=(1, 2), timestamps="synced", subsecond_hz=1_000_000, own=False,
                                    reconnect=False, describe=lambda: "recorded")
        python_stamps = []
        with mock.patch.object(clock, "host_clock_offset_ns", return_value=WALL_MINUS_MONOTONIC_NS):
            for port, arrival_ns, _, minute_word, second_word, _ in frames:
                fields = (port, 0, False, 0x123, False, 0, b"", minute_word, second_word)
                message, synced = receiver.message(fields, 0.0, arrival_ns)
                python_stamps.append((message.timestamp, synced))

        self.assertEqual([synced for _, synced in python_stamps], [synced for _, synced in tool_stamps])
        self.assertFalse(tool_stamps[0][1])
        self.assertTrue(tool_stamps[-1][1])
        for (seconds, _), (us, _) in zip(python_stamps, tool_stamps):
            # The tool writes whole microseconds, rounded down; a float of seconds since 1970 holds 0.25 us.
            self.assertTrue(-0.5 <= seconds * 1e6 - us < 1.5, (seconds, us))
        # And both are right: after 10 s within 0.2 ms of the true send time.
        late = [abs(us * 1000 - (true_ns + WALL_MINUS_MONOTONIC_NS)) for (us, _), (*_, true_ns) in
                zip(tool_stamps, frames) if true_ns >= 15_000_000_000]
        self.assertLess(max(late), 200_000)


if __name__ == "__main__":
    unittest.main()
