"""timestamps="synced": two simulated loggers whose clocks run 100 ppm fast and 50 ppm slow
and are set 3 s ahead and 2 s behind; their stamps land on the host's clock, in true order."""
import os
import struct
import subprocess
import sys
import threading
import time

import can
import pytest

from quorix_kelpo import clock, sim
from quorix_kelpo.can_bus import KelpoBus

RUN_SECONDS = 6.0
# The model maps stamps once its half-second points span two seconds of device time,
# which with the phase of the half seconds is 2.5 to 4 s after the first frame; half
# a second more to settle.
SYNCED_FROM = 4.5
TOLERANCE = 0.5e-3  # here a few seconds of fit on a loaded machine; the 10 s figure is the model's own test


def sent_times(device_id, into):
    """Records, for each frame the logger took from the host, the host's monotonic time when
    it did: the time the simulated logger stamps the frame it hears back on its other port."""
    while True:
        taken = sim.take_received(device_id)
        if taken is None:
            return
        report, arrival_ns = taken
        kind, code, length = report[1], struct.unpack_from("<H", report, 3)[0], struct.unpack_from("<H", report, 5)[0]
        if kind != 0x3A or code not in (0, 1):
            continue
        for offset in range(7, 7 + length - length % 16, 16):
            into[struct.unpack_from("<I", report, offset + 8)[0]] = arrival_ns


def test_two_loggers_off_and_drifting_land_on_the_host_clock_in_true_order():
    sim.reset()
    loggers = [(sim.plug(0x0C41, 0xA), 100.0, 3.0), (sim.plug(0x0C41, 0xB), -50.0, -2.0)]
    for device_id, rate, offset in loggers:
        sim.set_clock_error(device_id, rate, offset)
    buses = [KelpoBus(channel="1,2", device=f"{serial:08X}", timestamps="synced")
             for serial in (0xA, 0xB)]
    truth = {}  # sequence number -> monotonic ns when the logger stamped the frame
    got = []    # (sequence number, timestamp, synced)
    stop = threading.Event()

    def receive(bus):  # a reader that waits for frames, as an application does
        while not stop.is_set():
            message = bus.recv(0.1)
            if message is not None:
                got.append((struct.unpack("<I", message.data[:4])[0], message.timestamp, bus.last_stamp_synced))

    readers = [threading.Thread(target=receive, args=(bus,)) for bus in buses]
    try:
        for reader in readers:
            reader.start()
        start = time.monotonic()
        sequence = 0
        while time.monotonic() - start < RUN_SECONDS:
            for (device_id, _, _), bus in zip(loggers, buses):
                bus.send(can.Message(arbitration_id=0x100, is_extended_id=False, channel=1,
                                     data=struct.pack("<I", sequence)))
                sequence += 1
                sent_times(device_id, truth)
            time.sleep(0.004)
        time.sleep(0.3)
        stop.set()
        for reader in readers:
            reader.join()
        for device_id, _, _ in loggers:
            sent_times(device_id, truth)
        qualities = [bus.clock_quality for bus in buses]
    finally:
        stop.set()
        for bus in buses:
            bus.shutdown()

    wall_minus_monotonic = clock.host_clock_offset_ns()
    assert len(got) == sequence
    # The first frames go on the host's arrival time, marked; later ones the model maps.
    assert not got[0][2] and not got[1][2]
    assert got[-1][2] and got[-2][2]
    errors = []
    for number, stamp, synced in got:
        true = (truth[number] + wall_minus_monotonic) / 1e9
        if truth[number] / 1e9 - start >= SYNCED_FROM:
            assert synced, f"not synced {truth[number] / 1e9 - start:.3f} s after the start: {qualities}"
            errors.append(abs(stamp - true))
    assert max(errors) < TOLERANCE, f"worst {max(errors) * 1e3:.3f} ms"
    # Merged by stamp, the synced frames of both loggers come in the order they were sent
    # (the device stamps alone would put logger A's five seconds after B's).
    late = sorted((stamp, number) for number, stamp, synced in got if truth[number] / 1e9 - start >= SYNCED_FROM)
    for (_, earlier), (_, later) in zip(late, late[1:]):
        assert truth[later] >= truth[earlier] - 2 * TOLERANCE * 1e9, (earlier, later)
    for quality, (_, rate, _) in zip(qualities, loggers):
        assert quality.synced
        assert quality.drift_ppm == pytest.approx(rate, abs=60)  # a fit of two seconds


def test_clock_model_refuses_bad_settings_and_ports():
    with pytest.raises(ValueError):
        clock.ClockModel(0)
    model = clock.ClockModel()
    with pytest.raises(ValueError):
        model.stamp(3, 0, 0, 0)
    assert model.quality().synced is False
    with pytest.raises(ValueError):
        KelpoBus(timestamps="wall")


# As the README runs it from a source checkout: QUORIX_KELPO_LIBRARY names the simulator
# build of a build tree, and the clock model is found in that tree (the package itself may be
# installed anywhere, as scripts/python-tests installs it).
@pytest.mark.parametrize("first", ["bus", "model"])
def test_synced_stamps_find_the_clock_model_beside_the_library_named(tmp_path, first):
    environment = {k: v for k, v in os.environ.items() if k != clock.ENVIRONMENT_VARIABLE}
    program = ("import can, os, quorix_kelpo\n"
               "from quorix_kelpo import clock\n"
               + ("clock.ClockModel()\n" if first == "model" else "") +
               "with can.Bus(interface='kelpo', channel=1, timestamps='synced') as bus:\n"
               "    print(bus.clock_quality.synced, os.path.realpath(clock._loaded._name))\n")
    done = subprocess.run([sys.executable, "-c", program], cwd=tmp_path, env=environment, capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    build = os.path.dirname(os.path.dirname(os.path.realpath(environment["QUORIX_KELPO_LIBRARY"])))
    assert done.stdout.split() == ["False", os.path.realpath(os.path.join(build, "clock", "libkelpo_clock.so.1"))]
