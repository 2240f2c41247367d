"""Several buses of one process on one port of a simulated logger: each its own queue,
filters and receive_own_messages, fed by one reader per port; the Notifier-plus-sender
pattern; a shutdown that wakes one bus's recv and leaves the others receiving."""
import threading
import time

import can
import pytest

from quorix_kelpo import Frame, sim
from conftest import eventually

FRAMES = [Frame(0x100, b"\x01"), Frame(0x200, b"\x02"), Frame(0x1ABCDE, b"\x03", extended=True), Frame(0x101, b"")]


def identifiers(bus, timeout=0.3):
    return [(m.arbitration_id, m.is_rx) for m in iter(lambda: bus.recv(timeout), None)]


def test_each_bus_on_a_port_has_its_own_filters_and_own_messages(plugged):
    filters = [{"can_id": 0x100, "can_mask": 0x7F0, "extended": False}]
    with can.Bus(interface="kelpo", channel=2, can_filters=filters) as filtered, \
            can.Bus(interface="kelpo", channel=2, receive_own_messages=True) as own, \
            can.Bus(interface="kelpo", channel=2) as plain, \
            can.Bus(interface="kelpo", channel=1) as far_end:
        sim.receive(plugged, 2, FRAMES)
        eventually(lambda: len(own._receiver._messages) == 4, what="the frames in the queues")
        own.send(can.Message(arbitration_id=0x105, is_extended_id=False))
        plain.send(can.Message(arbitration_id=0x205, is_extended_id=False))
        received = [(0x100, True), (0x200, True), (0x1ABCDE, True), (0x101, True)]
        assert identifiers(filtered) == [(0x100, True), (0x101, True), (0x105, False)]
        assert identifiers(own) == received + [(0x105, False), (0x205, False)]
        assert identifiers(plain) == received + [(0x105, False)]  # its own frame only with receive_own_messages
        assert identifiers(far_end) == [(0x105, True), (0x205, True)]  # both went out on the wire once
        # New filters apply to what waits already.
        sim.receive(plugged, 2, FRAMES)
        eventually(lambda: len(plain._receiver._messages) == 4, what="the frames in the queues")
        plain.set_filters([{"can_id": 0x200, "can_mask": 0x7FF, "extended": False}])
        assert identifiers(plain) == [(0x200, True)]


# A test's common layout: one bus on port 1 with a Notifier records everything, another on
# port 1 sends requests, a device on port 2 answers each.
def test_notifier_on_one_bus_while_another_sends_on_its_port(plugged):
    with can.Bus(interface="kelpo", channel=1) as recorded, can.Bus(interface="kelpo", channel=1) as sender, \
            can.Bus(interface="kelpo", channel=2) as device:
        reader = can.BufferedReader()
        notifier = can.Notifier(recorded, [reader], timeout=0.1)
        answered = threading.Event()

        def answer():
            for _ in range(10):
                request = device.recv(2.0)
                device.send(can.Message(arbitration_id=request.arbitration_id | 0x400, data=request.data,
                                        is_extended_id=False))
            answered.set()

        responder = threading.Thread(target=answer)
        responder.start()
        try:
            for number in range(10):
                sender.send(can.Message(arbitration_id=0x10 + number, data=[number], is_extended_id=False))
                time.sleep(0.01)
            responder.join(5.0)
            assert answered.is_set()
            got = [reader.get_message(1.0) for _ in range(20)]
        finally:
            notifier.stop()
        assert None not in got
        requests = [(m.arbitration_id, bytes(m.data)) for m in got if not m.is_rx]
        answers = [(m.arbitration_id, bytes(m.data)) for m in got if m.is_rx]
        assert requests == [(0x10 + n, bytes([n])) for n in range(10)]
        assert answers == [(0x410 + n, bytes([n])) for n in range(10)]
        assert reader.get_message(0.2) is None
        # The sender receives the answers too, but not its own requests (no receive_own_messages).
        assert [(m.arbitration_id, m.is_rx) for m in iter(lambda: sender.recv(0), None)] == [
            (0x410 + n, True) for n in range(10)]


def test_shutdown_wakes_its_own_recv_and_leaves_the_other_buses_receiving(plugged):
    staying = can.Bus(interface="kelpo", channel=2)
    leaving = can.Bus(interface="kelpo", channel=2)
    ended = []

    def wait():
        try:
            leaving.recv()
        except can.CanOperationError as error:
            ended.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    time.sleep(0.2)
    leaving.shutdown()
    waiter.join(2.0)
    try:
        assert not waiter.is_alive() and "shut down" in ended[0]
        sim.receive(plugged, 2, FRAMES[:1])
        assert staying.recv(2.0).arbitration_id == 0x100
        with pytest.raises(can.CanOperationError, match="shut down"):
            leaving.send(can.Message(arbitration_id=1))
    finally:
        staying.shutdown()
    assert not [t for t in threading.enumerate() if t.name.startswith("kelpo ")], "a port reader outlived its buses"


# The readers sleep in the library: a process with idle buses on both ports costs no CPU.
def test_idle_port_readers_cost_no_cpu(plugged):
    with can.Bus(interface="kelpo", channel="1,2") as both, can.Bus(interface="kelpo", channel=2) as one:
        time.sleep(0.1)
        cpu = time.process_time()
        time.sleep(1.0)
        assert time.process_time() - cpu < 0.02
        assert both.recv(0) is None and one.recv(0) is None
