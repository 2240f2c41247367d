"""The python-can interface "kelpo" against the simulator build: one logger's two ports are
wired, so what a bus on port 1 sends, a bus on port 2 receives."""
import logging
import threading
import time

import can
import pytest

import quorix_kelpo
import quorix_kelpo._fanout
from quorix_kelpo import Frame, sim
from quorix_kelpo.can_bus import KelpoBus
from conftest import SERIAL, eventually, same_frame


@pytest.fixture
def buses(plugged):
    with can.Bus(interface="kelpo", channel=1) as sender, can.Bus(interface="kelpo", channel="2") as receiver:
        yield sender, receiver


MESSAGES = [
    can.Message(arbitration_id=0x123, data=bytes.fromhex("DEADBEEF"), is_extended_id=False),
    can.Message(arbitration_id=0x1F334455, data=b"\x11\x22", is_extended_id=True),
    can.Message(arbitration_id=0x12, data=bytes(range(8)), is_extended_id=True),  # small but extended
    can.Message(arbitration_id=0x7FF, is_extended_id=False, is_remote_frame=True, dlc=3),
    can.Message(arbitration_id=0x0, data=b"", is_extended_id=False),
]


def test_port_1_sends_and_port_2_receives(buses):
    sender, receiver = buses
    assert isinstance(sender, KelpoBus)
    for message in MESSAGES:
        sender.send(message)
    for message in MESSAGES:
        before = time.time()
        got = receiver.recv(2.0)
        assert got is not None
        assert same_frame(got, message), (got, message)
        assert got.channel == 2 and not got.is_error_frame and not got.is_fd
        assert before - 1.0 <= got.timestamp <= time.time()
    assert receiver.recv(0) is None


def test_silent_recv_returns_none_after_its_timeout_without_using_the_cpu(buses):
    _, receiver = buses
    wall, cpu = time.monotonic(), time.process_time()
    assert receiver.recv(0.5) is None
    wall, cpu = time.monotonic() - wall, time.process_time() - cpu
    assert 0.49 <= wall < 1.0
    assert cpu < 0.05 * wall, f"{cpu:.3f} s of CPU in {wall:.3f} s"


def test_filters_choose_what_recv_returns(plugged):
    filters = [{"can_id": 0x100, "can_mask": 0x700, "extended": False},
               {"can_id": 0x18FEF100, "can_mask": 0x1FFFFF00, "extended": True}]
    with can.Bus(interface="kelpo", channel=1) as sender, \
            can.Bus(interface="kelpo", channel=2, can_filters=filters) as receiver:
        for identifier, extended in [(0x123, False), (0x223, False), (0x18FEF1AB, True), (0x123, True),
                                     (0x18FEF2AB, True), (0x1FF, False)]:
            sender.send(can.Message(arbitration_id=identifier, is_extended_id=extended, data=b"\x01"))
        got = [(m.arbitration_id, m.is_extended_id) for m in iter(lambda: receiver.recv(0.5), None)]
    assert got == [(0x123, False), (0x18FEF1AB, True), (0x1FF, False)]


def test_one_bus_on_both_ports(plugged):
    with can.Bus(interface="kelpo", channel="1,2") as both:
        both.send(can.Message(arbitration_id=0x111, data=b"\x01", channel=1))
        both.send(can.Message(arbitration_id=0x222, data=b"\x02", channel=2))
        both.send(can.Message(arbitration_id=0x333, data=b"\x03"))  # no channel: the first port
        got = sorted((m.arbitration_id, m.channel) for m in iter(lambda: both.recv(0.5), None))
        assert got == [(0x111, 2), (0x222, 1), (0x333, 2)]
        with pytest.raises(ValueError):
            both.send(can.Message(arbitration_id=0x1, channel="vcan0"))


@pytest.mark.parametrize("channel, ports", [(1, (1,)), ("2", (2,)), (None, (1,)), ("1,2", (1, 2)),
                                            ([2, 1], (2, 1)), ("2, 2", (2,))])
def test_channel_values(plugged, channel, ports):
    with KelpoBus(channel) as bus:
        assert bus._ports == ports


@pytest.mark.parametrize("channel", [0, 3, "can1", "1;2", True, [1, 3]])
def test_bad_channels_are_refused(plugged, channel):
    with pytest.raises(ValueError, match="ports are 1 and 2"):
        can.Bus(interface="kelpo", channel=channel)


def test_buses_on_one_logger_share_one_slot(plugged):
    first = can.Bus(interface="kelpo", channel=1)
    second = can.Bus(interface="kelpo", channel=2, device="00000001")
    third = can.Bus(interface="kelpo", channel="2,1")  # a port another bus here uses
    try:
        first.shutdown()
        # The slot stays open for the other buses, which both receive.
        sim.receive(plugged, 2, [Frame(0x42, b"\x42")])
        got = [second.recv(2.0), third.recv(2.0)]
        assert [(m.arbitration_id, m.channel) for m in got] == [(0x42, 2), (0x42, 2)]
        assert got[0] is not got[1]
        with pytest.raises(quorix_kelpo.KelpoError):
            quorix_kelpo.open()  # still open here
        second.shutdown()
        third.shutdown()
        with quorix_kelpo.open() as logger:  # closed with the last bus
            assert logger.firmware_version() == 0x0103
    finally:
        for bus in (first, second, third):
            bus.shutdown()


def test_default_bus_and_device_choice(plugged):
    sim.plug(0x0C42, 0x00000002)
    with can.Bus(interface="kelpo") as bus:
        assert "serial 00000001, port 1" in bus.channel_info
    with can.Bus(interface="kelpo", channel=2, device=1) as bus:
        assert "0x0C42 serial 00000002, port 2" in bus.channel_info
    with pytest.raises(can.CanInitializationError, match="no logger with serial number 00000009"):
        can.Bus(interface="kelpo", device="0x9")


def test_detect_available_configs_lists_every_port_of_every_logger(plugged):
    sim.plug(0x0C42, 0x0000BEEF)
    configs = can.detect_available_configs("kelpo")
    assert configs == [{"interface": "kelpo", "channel": port, "device": serial}
                       for serial in ("00000001", "0000BEEF") for port in (1, 2)]
    with can.Bus(**configs[3]) as bus:
        assert "serial 0000BEEF, port 2" in bus.channel_info


def kelpo_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "can.kelpo" and r.levelno == logging.WARNING]


@pytest.mark.parametrize("options", [{"bitrate": 500000}, {"timing": can.BitTiming(bitrate=250000)},
                                     {"bitrate": 1000000, "bit_rate_words": "0x001C0003,7"}])
def test_bitrate_and_timing_are_taken_with_a_warning_and_change_nothing(plugged, caplog, options):
    with quorix_kelpo.open() as logger:
        logger.set_bit_rate_words(2, 0x1234, 5)
    with caplog.at_level(logging.WARNING, logger="can.kelpo"), can.Bus(interface="kelpo", channel="1,2",
                                                                        **options):
        pass
    name = "timing" if "timing" in options else "bitrate"
    assert [w for w in kelpo_warnings(caplog) if w.startswith(f"{name}= is not set")], kelpo_warnings(caplog)
    assert "keeps its own bit-rate setting" in kelpo_warnings(caplog)[0]
    with quorix_kelpo.open() as logger:
        words = (0x001C0003, 7) if "bit_rate_words" in options else (500000, 875)
        assert logger.bit_rate_words(1) == words
        assert logger.bit_rate_words(2) == (words if "bit_rate_words" in options else (0x1234, 5))


def test_unknown_options_are_named_in_a_warning_and_ignored(plugged, caplog):
    with caplog.at_level(logging.WARNING, logger="can.kelpo"):
        with can.Bus(interface="kelpo", channel=1, app_name="CANalyzer", poll_interval=0.01, single_handle=True):
            pass
        assert kelpo_warnings(caplog) == ["options the kelpo interface does not know are ignored: app_name, "
                                          "poll_interval"]
        caplog.clear()
        with can.Bus(interface="kelpo", channel=1, single_handle=True, receive_own_messages="no"):
            pass  # python-can's own programs pass single_handle
        assert kelpo_warnings(caplog) == []


@pytest.mark.parametrize("text, value", [("false", False), ("0", False), ("no", False), ("False", False),
                                         (0, False), ("true", True), ("1", True), (" Yes ", True), (1, True)])
def test_flags_take_python_cans_text_forms(plugged, monkeypatch, text, value):
    loads = []
    load = quorix_kelpo._library.load
    monkeypatch.setattr(quorix_kelpo._library, "load", lambda *a: loads.append(a) or load(*a))
    with can.Bus(interface="kelpo", channel=1, simulated=text, receive_own_messages=text) as bus:
        bus.send(can.Message(arbitration_id=0x5))
        got = bus.recv(0.2)
    assert loads == ([(None, True)] if value else [])  # only a true simulated= asks for the simulator build
    assert (got is not None and not got.is_rx) is value


@pytest.mark.parametrize("text", ["maybe", "", 2, None, "off?"])
def test_flags_refuse_other_values(plugged, text):
    with pytest.raises(ValueError, match="receive_own_messages"):
        can.Bus(interface="kelpo", channel=1, receive_own_messages=text)


@pytest.mark.parametrize("message, error", [
    (can.Message(arbitration_id=0x123, is_fd=True, data=bytes(12)), can.CanInterfaceNotImplementedError),
    (can.Message(arbitration_id=0x123, is_error_frame=True), can.CanInterfaceNotImplementedError),
    (can.Message(arbitration_id=0x800, is_extended_id=False), ValueError),
    (can.Message(arbitration_id=0x123, data=bytes(9), check=False), ValueError),
])
def test_frames_the_logger_cannot_send_are_refused(plugged, buses, message, error):
    sender, receiver = buses
    with pytest.raises(error):
        sender.send(message)
    assert receiver.recv(0.2) is None


def test_fd_bus_is_refused(plugged):
    with pytest.raises(can.CanInterfaceNotImplementedError, match="CAN FD"):
        can.Bus(interface="kelpo", channel=1, fd=True)


def test_send_waits_while_the_transmit_buffer_is_full_then_fails(plugged, buses):
    sender, receiver = buses
    sim.stall_writes(plugged, 1)
    sender.send(can.Message(arbitration_id=0))
    time.sleep(0.05)
    accepted = 1  # the library packs frames into reports queued behind the stalled write, then fills up
    with pytest.raises(can.CanOperationError, match="stayed full"):
        for identifier in range(1, 0x700):
            sender.send(can.Message(arbitration_id=identifier), timeout=0.05)
            accepted += 1
    assert accepted >= 128
    started = time.monotonic()
    with pytest.raises(can.CanOperationError, match="stayed full"):
        sender.send(can.Message(arbitration_id=0x700), timeout=0.2)
    assert 0.19 <= time.monotonic() - started < 1.0
    sim.stall_writes(plugged, 0)
    sender.send(can.Message(arbitration_id=0x701), timeout=2.0)
    got = [m.arbitration_id for m in iter(lambda: receiver.recv(0.5), None)]
    assert got == list(range(accepted)) + [0x701]


def test_send_that_waits_for_room_is_woken_when_the_writer_takes_frames(plugged, buses):
    sender, receiver = buses
    sim.stall_writes(plugged, 1)
    accepted = 0
    with pytest.raises(can.CanOperationError, match="stayed full"):
        for identifier in range(0x700):
            sender.send(can.Message(arbitration_id=identifier), timeout=0.05)
            accepted += 1
    threading.Timer(0.1, sim.stall_writes, (plugged, 0)).start()
    started = time.monotonic()
    sender.send(can.Message(arbitration_id=0x701), timeout=5.0)
    assert 0.09 <= time.monotonic() - started < 1.0
    got = [m.arbitration_id for m in iter(lambda: receiver.recv(0.5), None)]
    assert got == list(range(accepted)) + [0x701]


# After a failed write and with writes held back, a frame the full buffer refuses is
# told as refused (the send waits and gives up), never as a failed write: retrying it
# sends no duplicate.
def test_refused_frame_after_a_failed_write_is_refused_not_failed(plugged, buses):
    sender, receiver = buses
    sim.fail_writes(plugged, 1)
    sim.stall_writes(plugged, 1)
    queued, failed = [], 0
    with pytest.raises(can.CanOperationError, match="stayed full"):
        for identifier in range(0x700):
            try:
                sender.send(can.Message(arbitration_id=identifier), timeout=0.05)
            except can.CanOperationError as error:
                if "stayed full" in str(error):
                    raise
                failed += 1  # queued all the same: an earlier write failed
            queued.append(identifier)
    assert failed > 0
    sim.stall_writes(plugged, 0)
    got = [m.arbitration_id for m in iter(lambda: receiver.recv(0.5), None)]
    assert set(got) <= set(queued) and len(got) == len(set(got))


def test_shutdown_gives_queued_frames_the_time_to_go(plugged):
    with can.Bus(interface="kelpo", channel=1) as sender:
        for identifier in range(100):
            sender.send(can.Message(arbitration_id=identifier, data=b"\x00"))
    sent = eventually(lambda: len(sim.take_transmitted(plugged, 1, 4096)) or None, timeout=1)
    # take_transmitted hands each frame out once: count them all
    assert sent + len(sim.take_transmitted(plugged, 1, 4096)) == 100


def test_device_timestamps(plugged):
    with quorix_kelpo.open() as logger:
        logger.set_clock()
    stamp_minute = 2030 << 20 | 1 << 16 | 2 << 11 | 3 << 6 | 4
    logged = time.mktime((2030, 1, 2, 3, 4, 5, 0, 0, -1))
    with can.Bus(interface="kelpo", channel=2, timestamps="device") as micro, \
            can.Bus(interface="kelpo", channel=1, timestamps="device", subsecond_hz=1000) as milli:
        sim.receive(plugged, 2, [Frame(0x1, stamp_minute=stamp_minute, stamp_second=5 << 24 | 250000)])
        sim.receive(plugged, 1, [Frame(0x2, stamp_minute=stamp_minute, stamp_second=5 << 24 | 750)])
        assert micro.recv(2.0).timestamp == pytest.approx(logged + 0.25, abs=1e-6)
        assert milli.recv(2.0).timestamp == pytest.approx(logged + 0.75, abs=1e-6)
        # A frame the logger hears on its own bus carries its clock, set to the host's time above.
        milli.send(can.Message(arbitration_id=0x3))
        got = micro.recv(2.0)
        assert abs(got.timestamp - time.time()) < 2.0
        assert got.timestamp != int(got.timestamp)  # the microseconds are there


def lost_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "can.kelpo" and "lost" in r.getMessage()]


# The port's reader held up (its lock taken) while the logger forwards more than the
# library's receive buffer holds: the frames the library dropped are lost to every bus on
# the port, each told once.
def test_frames_the_library_dropped_are_lost_to_every_bus_on_the_port(plugged, caplog):
    records = sim.rx_record(Frame(0x123, bytes(8))) * 42
    stored = 102399 // 42
    with can.Bus(interface="kelpo", channel=2) as bus, can.Bus(interface="kelpo", channel="1,2") as other, \
            caplog.at_level(logging.WARNING, logger="can.kelpo"):
        assert bus.recv(0) is None and bus.lost_frames == 0
        reader = bus._shared.readers[2]
        with reader.lock:
            for _ in range(stored + 2):
                sim.receive(plugged, 2, records)
            eventually(lambda: bus._logger.lost_frames(2) == 84, what="84 frames dropped by the library")
        assert bus.lost_frames == 84 and other.lost_frames == 84
        warnings = lost_warnings(caplog)
        assert len(warnings) == 2 and all("84 received frames of port 2 lost" in w for w in warnings), warnings
        assert "port 2: 84" in warnings[0] or "ports 1 and 2: 84" in warnings[0]
        for receiver in (bus, other):
            got = [receiver.recv(2.0) for _ in range(stored * 42)]
            assert None not in got and receiver.recv(0) is None


# A bus that does not read keeps at most its queue's worth; what does not fit is counted in
# its lost_frames and warned about, while another bus on the port gets every frame.
def test_a_full_queue_drops_for_its_own_bus_only(plugged, caplog, monkeypatch):
    monkeypatch.setattr(quorix_kelpo._fanout, "QUEUE_LIMIT", 50)
    frames = [Frame(0x100 + i % 0x600, i.to_bytes(4, "little")) for i in range(120)]
    with can.Bus(interface="kelpo", channel=2) as slow, can.Bus(interface="kelpo", channel=2) as fast, \
            caplog.at_level(logging.WARNING, logger="can.kelpo"):
        got = []
        for start in range(0, 120, 40):
            sim.receive(plugged, 2, frames[start:start + 40])
            got += [fast.recv(2.0) for _ in range(40)]
        assert [int.from_bytes(m.data, "little") for m in got] == list(range(120))
        eventually(lambda: slow.lost_frames == 70, what="70 frames lost to the slow bus")
        assert fast.lost_frames == 0
        kept = [int.from_bytes(m.data, "little") for m in iter(lambda: slow.recv(0), None)]
        assert kept == list(range(50))  # the oldest kept, the newest dropped, as the library's buffer does
        warnings = lost_warnings(caplog)
        assert warnings and all("waited for recv already" in w for w in warnings), warnings
        assert "70 lost in all" in warnings[-1]
        # Drops go on: warned about now and then, not for each packet.
        for _ in range(50):
            sim.receive(plugged, 2, frames[:40])
            assert None not in [fast.recv(2.0) for _ in range(40)]
        assert slow.lost_frames == 70 + 2000 - 50
        assert len(lost_warnings(caplog)) - len(warnings) <= 8


def test_notifier_with_buffered_reader(buses):
    sender, receiver = buses
    reader = can.BufferedReader()
    notifier = can.Notifier(receiver, [reader], timeout=0.1)
    try:
        for identifier in range(20):
            sender.send(can.Message(arbitration_id=identifier, data=bytes([identifier])))
        got = [reader.get_message(2.0) for _ in range(20)]
    finally:
        notifier.stop()
    assert [(m.arbitration_id, bytes(m.data)) for m in got] == [(i, bytes([i])) for i in range(20)]
    assert reader.get_message(0.1) is None


def test_state_is_active_until_the_logger_stops_answering(plugged, buses):
    sender, _ = buses
    assert sender.state == can.BusState.ACTIVE
    assert sender.status_words == {1: (0, 0)}
    sim.set_answer(plugged, sim.ANSWER_SILENT)
    assert sender.state == can.BusState.ERROR


def test_state_setter_takes_active_and_refuses_what_the_logger_cannot_do(buses):
    sender, _ = buses
    sender.state = can.BusState.ACTIVE
    assert sender.state == can.BusState.ACTIVE
    for state in (can.BusState.PASSIVE, can.BusState.ERROR):
        with pytest.raises(can.CanOperationError, match=state.name):
            sender.state = state
    assert sender.state == can.BusState.ACTIVE


def test_own_messages_come_back_once_queued_after_the_frames_waiting_then(plugged):
    with can.Bus(interface="kelpo", channel=1, receive_own_messages=True) as own, \
            can.Bus(interface="kelpo", channel=2) as other:
        other.send(can.Message(arbitration_id=0x100))
        # Waiting in the library or already in the bus's queue: either way it comes first.
        eventually(lambda: own._logger.pending(1) or own._receiver._messages, what="the frame from port 2")
        sent = can.Message(arbitration_id=0x1ABCDE, is_extended_id=True, data=b"\x01\x02", is_rx=True)
        own.send(sent)
        other.send(can.Message(arbitration_id=0x101))
        got = [own.recv(1.0) for _ in range(3)]
        assert [(m.arbitration_id, m.is_rx, m.channel) for m in got] == [(0x100, True, 1), (0x1ABCDE, False, 1),
                                                                        (0x101, True, 1)]
        assert same_frame(got[1], sent) and got[1] is not sent
        assert same_frame(other.recv(1.0), sent)  # and it went out on the bus
        own.send(can.Message(arbitration_id=0x7FF, is_remote_frame=True, dlc=2))
        remote = own.recv(0)
        assert (remote.is_remote_frame, remote.dlc, remote.is_rx) == (True, 2, False)
        assert own.recv(0) is None


def test_own_messages_pass_the_filters_and_wake_a_waiting_recv(plugged):
    filters = [{"can_id": 0x200, "can_mask": 0x7F0, "extended": False}]
    with can.Bus(interface="kelpo", channel=2, receive_own_messages=True, can_filters=filters) as bus:
        got = []
        waiter = threading.Thread(target=lambda: got.append(bus.recv(5.0)))
        waiter.start()
        time.sleep(0.3)  # the waiter is in the library's wait
        bus.send(can.Message(arbitration_id=0x105, is_extended_id=False))  # filtered out
        bus.send(can.Message(arbitration_id=0x205, is_extended_id=False))
        waiter.join(2.0)
        assert not waiter.is_alive() and got[0].arbitration_id == 0x205 and not got[0].is_rx
        assert bus.recv(0) is None
