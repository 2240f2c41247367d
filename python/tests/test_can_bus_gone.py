"""A logger that goes away under the python-can interface: the frames before, then
CanOperationError naming it (a Notifier ends with it); reconnect=True waits and goes on
when it is back; frames queued to send that the library lost."""
import logging
import threading
import time

import can
import pytest

import quorix_kelpo
from quorix_kelpo import Frame, sim
from conftest import SERIAL, eventually

GONE = quorix_kelpo.RC_DEVICE_GONE


def kelpo_warnings(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "can.kelpo" and r.levelno == logging.WARNING]


def test_recv_and_send_raise_naming_the_gone_logger(plugged):
    with can.Bus(interface="kelpo", channel=2) as bus, can.Bus(interface="kelpo", channel="1,2") as both:
        sim.receive(plugged, 2, [Frame(0x10 + i) for i in range(3)])
        assert bus.recv(2.0).arbitration_id == 0x10  # one taken, two left in the queue
        failures = []

        def wait_on_port_1():
            try:
                both.recv(None) and both.recv(None) and both.recv(None) and both.recv(None)
            except can.CanOperationError as error:
                failures.append(error)

        waiter = threading.Thread(target=wait_on_port_1)
        waiter.start()
        eventually(lambda: len(both._receiver._messages) == 0, what="the waiter taking its three frames")
        time.sleep(0.1)
        sim.unplug(plugged)
        waiter.join(2.0)
        assert not waiter.is_alive(), "a recv waiting when the logger went still waits"
        assert [bus.recv(0).arbitration_id for _ in range(2)] == [0x11, 0x12]  # received before it went
        started = time.monotonic()
        for call in (lambda: bus.recv(5.0), lambda: bus.send(can.Message(arbitration_id=1), timeout=5.0),
                     lambda: both.recv(0)):
            with pytest.raises(can.CanOperationError, match="logger 00000001: the logger has gone") as caught:
                call()
            assert caught.value.error_code == GONE
        assert failures and failures[0].error_code == GONE
        assert time.monotonic() - started < 1.0


class Recorder(can.Listener):
    def __init__(self):
        self.messages, self.errors = [], []

    def on_message_received(self, msg):
        self.messages.append(msg)

    def on_error(self, exc):
        self.errors.append(exc)


def test_a_notifier_ends_with_the_gone_logger_and_says_so(plugged):
    with can.Bus(interface="kelpo", channel=2) as bus:
        recorder = Recorder()
        notifier = can.Notifier(bus, [recorder], timeout=0.1)
        try:
            sim.receive(plugged, 2, [Frame(0x10 + i) for i in range(5)])
            eventually(lambda: len(recorder.messages) == 5, what="the frames before the loss")
            sim.unplug(plugged)
            eventually(lambda: recorder.errors, what="the Notifier's error")
        finally:
            notifier.stop()
        assert isinstance(recorder.errors[0], can.CanOperationError) and recorder.errors[0].error_code == GONE
        assert notifier.exception is recorder.errors[0]
        assert [m.arbitration_id for m in recorder.messages] == list(range(0x10, 0x15))


def test_with_reconnect_the_bus_waits_and_goes_on_when_the_logger_is_back(plugged, caplog):
    caplog.set_level(logging.WARNING, logger="can.kelpo")
    with can.Bus(interface="kelpo", channel=2, reconnect="true", bit_rate_words=(0x1234, 7)) as bus, \
            can.Bus(interface="kelpo", channel=2) as plain:
        sim.receive(plugged, 2, [Frame(0x10)])
        assert bus.recv(2.0).arbitration_id == 0x10
        sim.unplug(plugged)
        assert plain.recv(2.0).arbitration_id == 0x10
        with pytest.raises(can.CanOperationError, match="has gone"):
            plain.recv(2.0)  # a bus without reconnect is told
        assert bus.recv(0.5) is None  # this one waits
        sent = []
        sender = threading.Thread(target=lambda: sent.append(bus.send(can.Message(arbitration_id=0x77), timeout=10)))
        sender.start()
        time.sleep(0.3)
        assert not sent, "a send went out to a gone logger"
        returned = sim.plug(0x0C41, SERIAL)
        sender.join(5.0)
        assert sent == [None], "the waiting send did not go once the logger was back"
        sim.receive(returned, 2, [Frame(0x20)])
        assert bus.recv(5.0).arbitration_id == 0x20
        assert bus._logger.bit_rate_words(2) == (0x1234, 7)  # set again on the reopened logger
        assert [f.identifier for f in eventually(lambda: sim.take_transmitted(returned, 2))] == [0x77]
        for call in (lambda: plain.recv(0), lambda: plain.send(can.Message(arbitration_id=1))):
            with pytest.raises(can.CanOperationError, match="has gone"):
                call()  # still told
    warnings = kelpo_warnings(caplog)
    assert any(w.startswith("logger 00000001 gone at ") for w in warnings), warnings
    back = [w for w in warnings if w.startswith("logger 00000001 back at ")]
    assert back and "s gone: frames of that gap were not received" in back[0], warnings


def test_a_gone_logger_that_does_not_return_ends_with_the_last_bus(plugged):
    bus = can.Bus(interface="kelpo", channel=1, reconnect=True)
    sim.unplug(plugged)
    eventually(lambda: [t for t in threading.enumerate() if t.name.endswith(" reconnect")], what="the reconnect")
    started = time.monotonic()
    with pytest.raises(can.CanOperationError, match="did not come back"):
        bus.send(can.Message(arbitration_id=1), timeout=0.3)
    assert 0.29 <= time.monotonic() - started < 1.5
    bus.shutdown()
    assert not [t for t in threading.enumerate() if t.name.startswith("kelpo ")], "a thread outlived the bus"


def test_frames_lost_sending_are_counted_and_warned_about(plugged, caplog):
    with can.Bus(interface="kelpo", channel=1) as bus, can.Bus(interface="kelpo", channel=2) as other, \
            caplog.at_level(logging.WARNING, logger="can.kelpo"):
        sim.fail_writes(plugged, 1)
        told = []

        def send(identifier):
            try:
                bus.send(can.Message(arbitration_id=identifier))
            except can.CanOperationError as error:
                told.append(str(error))

        send(0x100)  # told with this frame when its report failed before the send returned
        eventually(lambda: bus.tx_lost_frames == 1, what="the frame of the failed report")
        assert other.tx_lost_frames == 0
        send(0x101)
        send(0x102)
        assert len(told) == 1 and "this frame was queued" in told[0], told  # the failure is told once
        assert [m.arbitration_id for m in iter(lambda: other.recv(0.5), None)] == [0x101, 0x102]
        warnings = [w for w in kelpo_warnings(caplog) if "queued to send" in w]
        assert warnings == ["QUORIX KELPO 0x0C41 serial 00000001, port 1: 1 frames queued to send on port 1 lost "
                            "(1 in all on this bus): a report write failed or the logger went before they were sent"]
