"""The binding against the simulator build: settings in and out, frames both ways, the
errors, the closing rules and how the library file is found."""
import ctypes.util
import importlib.util
import os
import shutil
import threading
import time
from datetime import datetime

import pytest

import quorix_kelpo
from quorix_kelpo import Frame, KelpoError, sim
from quorix_kelpo import _library
from conftest import REAL_LIBRARY, SERIAL, SIM_LIBRARY, drain_reports, eventually

# The settings of a freshly plugged virtual logger, read through the binding.
PLUGGED_SETTINGS = [
    ("firmware_version", (), 0x0103),
    ("battery", (), 3.0),
    ("module_status", (), 0),
    ("baud_sw", (1,), 6),
    ("baud_sw", (2,), 5),
    ("op_mode", (1,), (1, 0)),
    ("status", (2,), (0, 0)),
    ("user_bit_rate_words", (1,), (125000, 875)),
    ("bit_rate_words", (1,), (500000, 875)),
    ("bit_rate_words", (2,), (250000, 875)),
    ("filter", (2,), (0, 0, 0)),
]


@pytest.mark.parametrize("method, arguments, expected", PLUGGED_SETTINGS)
def test_reads_give_python_values(logger, method, arguments, expected):
    value = getattr(logger, method)(*arguments)
    assert value == expected
    assert type(value) is type(expected)


# setter, its arguments, the reader and what it then reads
ROUND_TRIPS = [
    ("set_op_mode", (2, 0xBEEF, 0x1234), "op_mode", (2,), (0xBEEF, 0x1234)),
    ("set_bit_rate_words", (1, 0x001C0003, 0xFFFFFFFF), "bit_rate_words", (1,), (0x001C0003, 0xFFFFFFFF)),
    ("set_filter", (2, 0xA5, 0x102, 0x80000000), "filter", (2,), (0xA5, 0x102, 0x80000000)),
]


@pytest.mark.parametrize("setter, arguments, reader, port, expected", ROUND_TRIPS)
def test_settings_round_trip_and_stay_on_their_port(logger, setter, arguments, reader, port, expected):
    other = 3 - port[0]
    before = getattr(logger, reader)(other)
    getattr(logger, setter)(*arguments)
    assert getattr(logger, reader)(*port) == expected
    assert getattr(logger, reader)(other) == before


def test_clock_round_trips_as_datetime_and_runs_on(logger):
    logger.set_clock(datetime(2031, 12, 31, 23, 59, 58))
    first = logger.clock()
    assert datetime(2031, 12, 31, 23, 59, 58) <= first <= datetime(2032, 1, 1, 0, 0, 1)
    logger.set_clock()  # local time now
    assert abs((logger.clock() - datetime.now()).total_seconds()) < 3


# Settings the logger cannot report back: the request packet must carry the value.
WRITES = [
    ("set_led", (0xA5,), bytes([0x23, 0, 0x00, 0, 1, 0, 0xA5])),
    ("set_serial_number", (0x12345678,), bytes([0x23, 0, 0x02, 0, 4, 0, 0x78, 0x56, 0x34, 0x12])),
    ("set_qc_led_flag", (1,), bytes([0x23, 0, 0x03, 0, 1, 0, 1])),
    ("reset", (), bytes([0x3A, 0, 0xE0, 0, 0, 0])),
]


@pytest.mark.parametrize("method, arguments, packet", WRITES)
def test_write_only_settings_reach_the_logger(plugged, logger, method, arguments, packet):
    drain_reports(plugged)
    getattr(logger, method)(*arguments)
    sent = []

    def sent_packet():
        report = sim.take_received(plugged)
        if report is not None:
            sent.append(report[0][1:1 + len(packet)])
        return packet in sent

    eventually(sent_packet, what=f"the packet of {method}")


def test_reset_restores_the_port_settings(logger):
    logger.set_op_mode(1, 7, 7)
    logger.reset()
    assert logger.op_mode(1) == (1, 0)


def test_scan_lists_loggers_in_library_order_and_find_resolves_them():
    sim.reset()
    sim.plug(0x0C42, 0x00000002)
    sim.plug(0x0C41, 0x0000ABCD)
    listed = quorix_kelpo.scan()
    assert listed == [quorix_kelpo.Device(0x0C41, 0xABCD), quorix_kelpo.Device(0x0C42, 2)]
    for choice, expected in [(None, listed[0]), (1, listed[1]), ("1", listed[1]), ("abcd", listed[0]),
                             ("0x2", listed[1]), ("00000002", listed[1]), (listed[1], listed[1])]:
        assert quorix_kelpo.find(choice) == expected, choice
    sim.reset()
    with pytest.raises(LookupError, match="listed none"):
        quorix_kelpo.find()
    sim.plug(0x0C42, 0x00000002)
    sim.plug(0x0C41, 0x0000ABCD)
    for choice, error in [(2, LookupError), ("0x3", LookupError), ("123456789", ValueError), ("12g4", ValueError),
                          (quorix_kelpo.Device(0x0C41, 9), LookupError), (1.0, TypeError)]:
        with pytest.raises(error):
            quorix_kelpo.find(choice)


# ---- errors -------------------------------------------------------------------------------

def test_refusal_raises_kelpo_error_with_status_byte_and_text(plugged, logger):
    sim.set_answer(plugged, sim.ANSWER_REFUSE, 0x42)
    with pytest.raises(KelpoError) as caught:
        logger.firmware_version()
    assert caught.value.code == 0x42
    assert caught.value.function == "KELPO_GetFwVer"
    assert caught.value.text == quorix_kelpo.result_text(0x42) == quorix_kelpo.result_text(7)
    assert "0x42" in str(caught.value)


@pytest.mark.parametrize("call, code", [
    (lambda lg: lg.baud_sw(3), quorix_kelpo.RC_BAD_PORT),
    (lambda lg: lg.receive(0x7, 0), quorix_kelpo.RC_BAD_PORT),
    (lambda lg: lg.send(0, Frame(0x123)), quorix_kelpo.RC_BAD_PORT),
    (lambda lg: quorix_kelpo.Logger(0x0C41, SERIAL), quorix_kelpo.RC_LINK_BASE + quorix_kelpo.LINK_IN_USE),
    (lambda lg: quorix_kelpo.Logger(0x0C41, 0x77), quorix_kelpo.RC_LINK_BASE + quorix_kelpo.LINK_NO_DEVICE),
])
def test_library_results_raise_kelpo_error(logger, call, code):
    with pytest.raises(KelpoError) as caught:
        call(logger)
    assert caught.value.code == code
    assert caught.value.text == quorix_kelpo.result_text(code)
    assert caught.value.text not in ("", "unknown result")


def test_unanswered_command_times_out(plugged, logger):
    sim.set_answer(plugged, sim.ANSWER_SILENT)
    with pytest.raises(KelpoError) as caught:
        logger.module_status()
    assert caught.value.code == quorix_kelpo.RC_TIMEOUT


@pytest.mark.parametrize("call", [
    lambda lg: lg.baud_sw(257),             # would reach port 1 if cut to 8 bits
    lambda lg: lg.set_led(0x1A5),
    lambda lg: lg.set_op_mode(1, 0x10000, 0),
    lambda lg: lg.send(1, Frame(0x800, extended=False)),
    lambda lg: lg.send(1, Frame(0x20000000, extended=True)),
    lambda lg: lg.send(1, Frame(0x123, bytes(9))),
    lambda lg: lg.send(1, Frame(0x123, bytes(2), dlc=4)),
])
def test_values_that_do_not_fit_are_refused_not_cut(plugged, logger, call):
    drain_reports(plugged)
    with pytest.raises(ValueError):
        call(logger)
    time.sleep(0.05)
    assert sim.take_received(plugged) is None
    assert sim.take_transmitted(plugged, 1) == []


def test_closed_logger_raises_and_its_slot_is_free_again(plugged):
    first = quorix_kelpo.open()
    first.close()
    first.close()  # a second close does nothing
    for call in (first.firmware_version, lambda: first.take(1), lambda: first.wait(1, 0)):
        with pytest.raises(KelpoError) as caught:
            call()
        assert caught.value.code == quorix_kelpo.RC_LINK_BASE + quorix_kelpo.LINK_NOT_OPEN
    with quorix_kelpo.open() as again:
        assert again.firmware_version() == 0x0103


def test_close_wakes_a_thread_waiting_for_frames(logger):
    outcome = []

    def receive():
        try:
            outcome.append(logger.receive(2, None))
        except KelpoError as error:
            outcome.append(error.code)

    waiting = threading.Thread(target=receive)
    waiting.start()
    time.sleep(0.2)
    assert waiting.is_alive()
    logger.close()
    waiting.join(5)
    assert not waiting.is_alive()
    assert outcome == [quorix_kelpo.RC_LINK_BASE + quorix_kelpo.LINK_NOT_OPEN]


def test_dropped_logger_is_closed_by_its_finalizer(plugged):
    quorix_kelpo.open()  # not kept
    with quorix_kelpo.open() as again:
        assert again.slot == 0


# ---- frames -------------------------------------------------------------------------------

FRAMES = [
    Frame(0x123, bytes.fromhex("DEADBEEF")),
    Frame(0x1F334455, bytes.fromhex("1122")),
    Frame(0x7FF, bytes(range(8))),
    Frame(0x10, b"", extended=True),
    Frame(0x456, remote=True, dlc=4),
    Frame(0x000),
]


def test_frames_sent_on_one_port_are_received_on_the_other(logger):
    for frame in FRAMES:
        logger.send(1, frame)
    received = [logger.receive(2, 2.0) for _ in FRAMES]
    for sent, got in zip(FRAMES, received):
        assert (got.identifier, got.extended, got.remote, got.dlc, got.data, got.port) == (
            sent.identifier, sent.extended, sent.remote, sent.dlc, sent.data if not sent.remote else bytes(4), 2)
    assert logger.receive(2, 0) is None
    assert logger.receive(1, 0) is None


def test_received_frame_fields_as_the_logger_forwards_them(plugged, logger):
    stamp_minute = 2030 << 20 | 1 << 16 | 2 << 11 | 3 << 6 | 4
    forwarded = [Frame(0x1ABCDEF0, bytes(range(1, 9)), True, False, 12, aux=0x9C, stamp_minute=stamp_minute,
                       stamp_second=5 << 24 | 654321),
                 Frame(0x7, bytes(3), remote=False, aux=1)]
    sim.receive(plugged, 1, forwarded)
    got = [logger.receive(0, 2.0), logger.receive(0, 2.0)]
    assert got == [Frame(f.identifier, f.data, f.extended, f.remote, f.dlc, 1, f.aux, f.stamp_minute,
                         f.stamp_second) for f in forwarded]
    assert quorix_kelpo.decode_stamp(got[0].stamp_minute, got[0].stamp_second) == (2030, 1, 2, 3, 4, 5, 654321)


def test_pending_clear_and_receive_from_either_port(plugged, logger):
    sim.receive(plugged, 1, [Frame(0x101, b"\x01")] * 3)
    sim.receive(plugged, 2, [Frame(0x202, b"\x02")] * 3)
    eventually(lambda: logger.pending(1) == 3 and logger.pending(2) == 3, what="six frames waiting")
    assert logger.wait(0, 0) and logger.wait(2, 0)
    ports = sorted(logger.receive(0).port for _ in range(4))
    assert ports == [1, 1, 2, 2]
    logger.clear_rx(1)
    assert logger.pending(1) == 0 and logger.wait(1, 0) is False
    assert logger.receive(0).port == 2
    assert logger.receive(0) is None


def test_lost_frames_are_counted_when_the_ring_is_full(plugged, logger):
    ring = 102399
    packets = ring // 42 + 3  # the last three packets of 42 find no room
    records = sim.rx_record(Frame(0x123, bytes(8))) * 42
    for _ in range(packets):
        sim.receive(plugged, 2, records)
    eventually(lambda: logger.lost_frames(2) == (packets * 42 - ring // 42 * 42), what="the lost count")
    assert logger.pending(2) == ring // 42 * 42
    logger.clear_rx(2)
    assert logger.lost_frames(2) == 126 and logger.lost_frames(1) == 0


def fill_transmit_buffer(logger, port):
    """With the logger's writes stalled: queues frames until the port's buffer stays full
    (the library first packs some into reports that wait behind the stalled write); returns
    the identifiers queued."""
    queued = []
    for identifier in range(0x700):
        try:
            logger.send(port, Frame(identifier))
        except KelpoError as error:
            assert error.code == quorix_kelpo.RC_TX_FULL
            time.sleep(0.05)
            try:
                logger.send(port, Frame(identifier))
            except KelpoError:
                return queued
        queued.append(identifier)
    raise AssertionError("the transmit buffer never filled")


def test_clear_tx_discards_frames_not_yet_sent(plugged, logger):
    sim.stall_writes(plugged, 1)
    queued = fill_transmit_buffer(logger, 1)
    logger.clear_tx(1)
    logger.send(1, Frame(0x7FF))  # room again
    sim.stall_writes(plugged, 0)
    got = []
    eventually(lambda: got.extend(iter(lambda: logger.take(2), None)) or got and got[-1].identifier == 0x7FF,
               what="the frame sent after the clear")
    # The 127 frames the buffer held are gone; those already packed into reports are sent.
    assert [f.identifier for f in got] == queued[:-127] + [0x7FF]


def test_wait_tx_room_returns_with_room_times_out_full_and_wakes_when_writes_go(plugged, logger):
    assert logger.wait_tx_room(1, None)
    sim.stall_writes(plugged, 1)
    fill_transmit_buffer(logger, 1)
    started = time.monotonic()
    assert not logger.wait_tx_room(1, 0.1)
    assert 0.09 <= time.monotonic() - started < 1.0
    threading.Timer(0.1, sim.stall_writes, (plugged, 0)).start()
    assert logger.wait_tx_room(1, 5.0)
    logger.send(1, Frame(0x7FF))


def test_full_transmit_buffer_raises_tx_full(plugged, logger):
    sim.stall_writes(plugged, 1)
    with pytest.raises(KelpoError) as caught:
        for identifier in range(400):
            logger.send(1, Frame(identifier))
    assert caught.value.code == quorix_kelpo.RC_TX_FULL
    assert identifier >= 127
    sim.stall_writes(plugged, 0)


@pytest.mark.parametrize("fail", [sim.fail_writes, sim.fail_write_completions])
def test_a_failed_write_is_reported_by_the_next_send(plugged, logger, fail):
    # Failing to start or failing once under way: either way the next send says so.
    fail(plugged, 1)
    logger.send(1, Frame(0x100))
    codes = []

    def next_send_fails():
        try:
            logger.send(1, Frame(0x101))
        except KelpoError as error:
            codes.append(error.code)
            return True
        return False

    eventually(next_send_fails, what="a send that reports the failed write")
    assert codes == [quorix_kelpo.RC_LINK_BASE + quorix_kelpo.LINK_WRITE_FAILED]


def test_a_failed_write_counts_its_frames_as_lost(plugged, logger):
    sim.fail_writes(plugged, 1)
    told = []

    def send(identifier):
        try:
            logger.send(1, Frame(identifier))
        except KelpoError as error:
            told.append(error.code)

    send(0x100)  # told with this frame when its report failed before the send returned
    eventually(lambda: logger.tx_lost_frames(1) == 1, what="the frame lost with the failed report")
    assert logger.tx_lost_frames(2) == 0
    send(0x200)
    send(0x201)
    # told once, with a frame that is queued all the same
    assert told == [quorix_kelpo.RC_LINK_BASE + quorix_kelpo.LINK_WRITE_FAILED]
    got = []
    eventually(lambda: got.extend(iter(lambda: logger.take(2), None)) or len(got) >= 2, what="the later frames")
    assert [f.identifier for f in got] == [0x200, 0x201]


# ---- a logger that goes away ---------------------------------------------------------------

def test_a_gone_logger_gives_its_frames_then_says_it_is_gone(plugged, logger):
    sim.set_wired(plugged, False)  # port 2 receives only what the test gives it
    sim.receive(plugged, 2, [Frame(0x10 + i) for i in range(5)])
    eventually(lambda: logger.pending(2) == 5, what="the frames before the loss")
    sim.stall_writes(plugged, 1)
    for identifier in range(130):  # into reports behind the stalled write, and waiting in the buffer
        try:
            logger.send(1, Frame(identifier))
        except KelpoError:
            break
    assert not logger.gone
    sim.unplug(plugged)
    eventually(lambda: logger.gone, what="the logger seen gone")
    assert [logger.receive(2).identifier for _ in range(5)] == list(range(0x10, 0x15))
    started = time.monotonic()
    calls = [lambda: logger.receive(2, None), lambda: logger.wait(0, 5.0), lambda: logger.send(1, Frame(1)),
             lambda: logger.wait_tx_room(1, 5.0), logger.firmware_version, lambda: logger.set_filter(1, 0, 0, 0)]
    for call in calls:
        with pytest.raises(KelpoError) as caught:
            call()
        assert caught.value.code == quorix_kelpo.RC_DEVICE_GONE
        assert "the logger has gone" in str(caught.value)
    assert time.monotonic() - started < 1.0, "a call on a gone logger waited"
    assert logger.tx_lost_frames(1) > 0  # what still waited to go
    logger.close()
    sim.plug(0x0C41, SERIAL)  # back, under the same serial number
    with quorix_kelpo.open(f"{SERIAL:08X}") as again:
        assert not again.gone and again.firmware_version() == 0x0103 and again.tx_lost_frames(1) == 0


# ---- finding the library ------------------------------------------------------------------

def test_explicit_path_then_environment_then_the_search(monkeypatch, tmp_path):
    assert _library.candidates("/x/libA.so") == ["/x/libA.so"]
    monkeypatch.setenv(_library.ENVIRONMENT_VARIABLE, "/y/libB.so")
    assert _library.candidates("/x/libA.so") == ["/x/libA.so"]
    assert _library.candidates() == ["/y/libB.so"]
    monkeypatch.delenv(_library.ENVIRONMENT_VARIABLE)
    # the loader's search path last, for the SONAME and the development link
    assert _library.candidates(simulated=True)[-2:] == ["libQUORIX_KELPO_sim.so.1", "libQUORIX_KELPO_sim.so"]


def test_installed_prefix_and_package_directory_are_searched(monkeypatch, tmp_path):
    monkeypatch.delenv(_library.ENVIRONMENT_VARIABLE)
    # A copy of the module as if installed under tmp_path as prefix.
    package = tmp_path / "lib" / "python3" / "site-packages" / "quorix_kelpo"
    package.mkdir(parents=True)
    shutil.copy(_library.__file__, package / "_library.py")
    module_spec = importlib.util.spec_from_file_location("installed_library", package / "_library.py")
    installed = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(installed)
    bare = ["libQUORIX_KELPO_sim.so.1", "libQUORIX_KELPO_sim.so"]
    assert installed.candidates(simulated=True) == bare
    os.symlink(SIM_LIBRARY, tmp_path / "lib" / "libQUORIX_KELPO_sim.so.1")
    assert installed.candidates(simulated=True) == [str(tmp_path / "lib" / "libQUORIX_KELPO_sim.so.1")] + bare
    os.symlink(SIM_LIBRARY, package / "libQUORIX_KELPO_sim.so")
    assert installed.candidates(simulated=True) == [str(package / "libQUORIX_KELPO_sim.so"),
                                                    str(tmp_path / "lib" / "libQUORIX_KELPO_sim.so.1")] + bare
    assert installed.load(simulated=True).is_simulator


@pytest.mark.skipif(not os.path.exists(REAL_LIBRARY), reason="no real build beside the simulator build")
def test_load_refuses_what_is_not_the_wanted_library(tmp_path):
    with pytest.raises(OSError, match="cannot load"):
        _library.load(tmp_path / "missing.so")
    (tmp_path / "empty.so").write_bytes(b"")
    with pytest.raises(OSError):
        _library.load(tmp_path / "empty.so")
    with pytest.raises(OSError, match="not a KELPO library"):
        _library.load(ctypes.util.find_library("m"))
    real = _library.load(REAL_LIBRARY)
    try:
        assert not real.is_simulator and real.GetDllVersion() == 1000100
        with pytest.raises(OSError, match="not the simulator build"):
            _library.load(REAL_LIBRARY, simulated=True)
        with pytest.raises(RuntimeError, match="not the simulator build"):
            sim.reset()
    finally:
        _library.load(simulated=True)
    assert quorix_kelpo.dll_version() == 1000100
