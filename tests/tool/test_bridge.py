#!/usr/bin/python3
"""kelpo bridge's command line and the failures it reports before any frame moves, run
as a user runs it against the simulator build. The bridging itself needs SocketCAN
interfaces, which the QEMU guest's tests have.

Environment: as test_tool.py (KELPO_TOOL, KELPO_SIM_LIB, optionally KELPO_RUNNER).
Arguments: Linux or Windows, the platform of the program under test.
"""
import os
import subprocess
import sys
import unittest

from tool_case import ToolCase

TOOL = os.environ["KELPO_TOOL"]
SIM_LIB = os.environ["KELPO_SIM_LIB"]
RUNNER = [part for part in os.environ.get("KELPO_RUNNER", "").split(";") if part]


def bridge(*args):
    command = RUNNER + [TOOL, "--lib", SIM_LIB, "bridge", *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=60)


class Linux(ToolCase):
    def test_bad_command_lines(self):
        cases = [
            ((), "needs at least one PORT=INTERFACE"),
            (("vcan0",), "bad 'vcan0' (PORT=INTERFACE, as in 1=vcan0)"),
            (("3=vcan0",), "bad port '3' in '3=vcan0' (1 or 2)"),
            (("1=",), "bad interface name '' in '1='"),
            (("1=a-name-too-long-for-linux",), "bad interface name"),
            (("1=vcan0", "1=vcan1"), "port 1 is named twice"),
            (("1=vcan0", "2=vcan0"), "vcan0 is named for both ports"),
            (("1=vcan0", "2=vcan1", "1=vcan2"), "a logger has two ports"),
            (("--bogus", "1=vcan0"), "unknown option --bogus"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertFailsWith(bridge(*args), 2, "bridge: " + text)

    def test_interfaces_that_cannot_be_bridged(self):
        # Checked before the logger is opened, so the simulator's logger is never touched.
        cases = [
            (("1=kelpo-none0",), "there is no interface kelpo-none0: create it with: modprobe vcan && "
                                 "ip link add dev kelpo-none0 type vcan && ip link set up kelpo-none0"),
            (("1=lo",), "lo is not a CAN interface"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertFailsWith(bridge(*args), 1, text)


class Windows(ToolCase):
    def test_says_it_is_linux_only(self):
        self.assertFailsWith(bridge("1=vcan0"), 1, "kelpo bridge is Linux-only")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
