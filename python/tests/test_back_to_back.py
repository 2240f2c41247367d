"""python-can's back-to-back cases on the "kelpo" interface: a bus on each of the two wired
ports of a simulated logger, opened as python-can's suite opens its buses (a bit rate and
single_handle given), as plain buses and as can.ThreadSafeBus."""
import random
import time
from multiprocessing.dummy import Pool as ThreadPool

import can
import pytest

OPTIONS = {"interface": "kelpo", "bitrate": 500000, "single_handle": True}


@pytest.fixture(params=[can.Bus, can.ThreadSafeBus], ids=["Bus", "ThreadSafeBus"])
def bus_pair(plugged, request):
    bus1, bus2 = request.param(channel=1, **OPTIONS), request.param(channel=2, **OPTIONS)
    yield bus1, bus2
    bus1.shutdown()
    bus2.shutdown()


def check_received(got, sent):
    assert got is not None, "no message received"
    assert (got.arbitration_id, got.is_extended_id, got.is_remote_frame, got.is_error_frame, got.is_fd,
            got.bitrate_switch, got.dlc, got.is_rx) == (sent.arbitration_id, sent.is_extended_id,
                                                          sent.is_remote_frame, False, False, False, sent.dlc, True)
    if not sent.is_remote_frame:
        assert bytes(got.data) == bytes(sent.data)


@pytest.mark.parametrize("message", [
    can.Message(is_extended_id=False, arbitration_id=0x100, data=[1, 2, 3, 4, 5, 6, 7, 8]),
    can.Message(is_extended_id=True, arbitration_id=0x123456, data=[10, 11, 12, 13, 14, 15, 16, 17]),
    can.Message(is_extended_id=False, arbitration_id=0x200, is_remote_frame=True, dlc=4),
    can.Message(is_extended_id=False, arbitration_id=0x300, data=[4, 5, 6]),
], ids=["standard", "extended", "remote", "dlc less than eight"])
def test_send_and_receive_both_ways(bus_pair, message):
    bus1, bus2 = bus_pair
    bus1.send(message)
    check_received(bus2.recv(0.5), message)
    assert bus1.recv(0) is None  # its own frame is not received
    message = can.Message(arbitration_id=message.arbitration_id + 1, is_extended_id=message.is_extended_id,
                          is_remote_frame=message.is_remote_frame, dlc=message.dlc, data=message.data)
    bus2.send(message)
    check_received(bus1.recv(0.5), message)


@pytest.mark.parametrize("message", [
    can.Message(is_fd=True, is_extended_id=True, arbitration_id=0x56789, data=[0xFF] * 64),
    can.Message(is_fd=True, bitrate_switch=True, is_extended_id=True, arbitration_id=0x98765, data=[0xFF] * 48),
], ids=["fd", "fd with bit rate switch"])
def test_fd_messages_are_refused(bus_pair, message):
    bus1, bus2 = bus_pair
    with pytest.raises(can.CanInterfaceNotImplementedError, match="CAN FD"):
        bus1.send(message)
    assert bus2.recv(0.1) is None


def test_no_message_fileno_and_a_second_shutdown(bus_pair):
    bus1, _ = bus_pair
    assert bus1.recv(0.1) is None
    with pytest.raises(NotImplementedError):
        bus1.fileno()  # python-can allows it to be left out
    bus1.shutdown()
    bus1.shutdown()  # and once more by the fixture


def test_timestamps_are_absolute_with_sub_second_resolution(bus_pair):
    bus1, bus2 = bus_pair
    bus2.send(can.Message())
    time.sleep(0.01)
    bus2.send(can.Message())
    first, second = bus1.recv(0.5), bus1.recv(0.5)
    assert abs(first.timestamp - time.time()) < 0.5
    assert first.timestamp % 1 + second.timestamp % 1 > 0
    assert second.timestamp > first.timestamp


def test_send_periodic_stops_after_its_duration(bus_pair):
    bus1, bus2 = bus_pair
    bus2.send_periodic(can.Message(arbitration_id=0x42), 0.011, 0.1)
    got = []
    while len(got) < 50 and (message := bus1.recv(0.3)) is not None:
        got.append(message)
    assert 1 <= len(got) <= 11, len(got)  # at most 0.1 / 0.011 + 1 frames, then none
    assert {m.arbitration_id for m in got} == {0x42}


def test_concurrent_writes(bus_pair):
    bus1, bus2 = bus_pair
    message = can.Message(arbitration_id=0x123, channel=1, is_extended_id=True, timestamp=121334.365,
                          data=[254, 255, 1, 2])
    with ThreadPool(100) as senders, ThreadPool(100) as receivers:
        sending = senders.map_async(bus1.send, 1000 * [message])
        got = receivers.map(lambda _: bus2.recv(2.0), 1000 * [None])
        sending.get(5.0)
    for received in got:
        check_received(received, message)
        assert received.channel == 2  # the port it came in on, where python-can's suite has one channel


def test_filtered_bus(bus_pair):
    bus1, bus2 = bus_pair
    included = can.Message(arbitration_id=0x123, is_extended_id=True, data=[254, 255, 1, 2])
    excluded = can.Message(arbitration_id=0x02, is_extended_id=True, data=[1, 2, 3])
    workload = 500 * [included] + 500 * [excluded]
    random.Random(29).shuffle(workload)
    bus2.set_filters([{"can_id": 0x123, "can_mask": 0xFF, "extended": True}])
    with ThreadPool(100) as senders, ThreadPool(100) as receivers:
        sending = senders.map_async(bus1.send, workload)
        got = receivers.map(lambda _: bus2.recv(2.0), 500 * [None])
        sending.get(5.0)
    assert len(got) == 500
    for received in got:
        check_received(received, included)
    assert bus2.recv(0.2) is None


# python-can's case as its suite writes it: a third bus on port 2 beside bus2, with its own
# messages; every bus gets its own instance of the frame.
def test_unique_message_instances(bus_pair):
    bus1, bus2 = bus_pair
    bus3 = can.Bus(channel=2, receive_own_messages=True, **OPTIONS)
    try:
        msg = can.Message(is_extended_id=False, arbitration_id=0x300, data=[2, 1, 3])
        bus3.send(msg)
        recv_msg_bus1 = bus1.recv(0.5)
        recv_msg_bus2 = bus2.recv(0.5)
        self_recv_msg_bus3 = bus3.recv(0.5)
        check_received(recv_msg_bus1, msg)
        for got in (recv_msg_bus2, self_recv_msg_bus3):
            assert got is not None and got.arbitration_id == 0x300 and bytes(got.data) == bytes([2, 1, 3])
            assert not got.is_rx  # sent here, not received from the bus
        recv_msg_bus1.data[0] = 4
        assert recv_msg_bus1.data != recv_msg_bus2.data
        assert recv_msg_bus2.data == self_recv_msg_bus3.data
        recv_msg_bus2.data[1] = 9
        assert recv_msg_bus2.data != self_recv_msg_bus3.data
    finally:
        bus3.shutdown()
