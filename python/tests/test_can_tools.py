"""python-can's own programs with the "kelpo" interface: can.logger as a child process
writing a BLF file, and can.player replaying a candump log onto the logger."""
import os
import signal
import subprocess
import sys
import time

import can
import can.player
import pytest

from conftest import same_frame

HERE = os.path.dirname(os.path.abspath(__file__))


def test_can_logger_writes_a_blf_file_of_what_the_logger_receives(tmp_path):
    blf = tmp_path / "x.blf"
    environment = dict(os.environ, KELPO_TEST_INJECT="2",
                       PYTHONPATH=os.pathsep.join([os.path.join(HERE, "injector"), os.environ.get("PYTHONPATH", "")]))
    # --active and a bit rate, as python-can's examples give them: taken, the rate with a warning
    logger = subprocess.Popen([sys.executable, "-m", "can.logger", "-i", "kelpo", "-c", "2", "-b", "500000", "--active",
                               "-v", "-f", str(blf)],
                              env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(1.0)
    logger.send_signal(signal.SIGINT)
    out, err = logger.communicate(timeout=20)
    assert logger.returncode == 0, err
    assert "Connected to KelpoBus: QUORIX KELPO 0x0C41 serial 00000001, port 2" in out
    assert "bitrate= is not set" in err
    with can.BLFReader(str(blf)) as reader:
        messages = list(reader)
    numbers = [int.from_bytes(m.data[:4], "little") for m in messages]
    assert len(messages) >= 20, err
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))  # none lost, none twice
    for message in messages:
        assert (message.arbitration_id, message.is_extended_id, message.dlc, message.channel) == (0x3A5, False, 5, 2)
        assert message.data[4] == 0xA5


def run_can_logger(path, extra, environment, seconds):
    logger = subprocess.Popen([sys.executable, "-m", "can.logger", "-i", "kelpo", "-c", "2", *extra, "-f", str(path)],
                              env=environment, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        logger.wait(seconds)
    except subprocess.TimeoutExpired:
        logger.send_signal(signal.SIGINT)
    out, err = logger.communicate(timeout=20)
    return logger.returncode, out, err


def numbers_in(path):
    return [int.from_bytes(m.data[:4], "little") for m in can.LogReader(str(path))]


# The logger unplugged 1 s after the start and plugged back 2 s after: without --reconnect
# can.logger ends with the error, its file closed whole; with it the capture goes on.
@pytest.mark.parametrize("reconnect", [False, True])
def test_can_logger_across_an_unplugged_logger(tmp_path, reconnect):
    log = tmp_path / "x.log"
    environment = dict(os.environ, KELPO_TEST_INJECT="2", KELPO_TEST_UNPLUG="1.0", KELPO_TEST_REPLUG="2.0",
                       PYTHONPATH=os.pathsep.join([os.path.join(HERE, "injector"), os.environ.get("PYTHONPATH", "")]))
    status, _, err = run_can_logger(log, ["--reconnect=true"] if reconnect else [], environment, 4.5)
    numbers = numbers_in(log)
    assert numbers and numbers == sorted(set(numbers)), err
    # The frames before the loss, and after the return: each run without a hole.
    steps = [i for i in range(1, len(numbers)) if numbers[i] != numbers[i - 1] + 1]
    assert len(steps) <= 1, f"holes after {[numbers[i - 1] for i in steps]}"
    before = numbers[:steps[0]] if steps else numbers
    assert len(before) >= 20
    assert "logger 00000001 gone at " in err
    if not reconnect:
        assert status == 1 and "CanOperationError: logger 00000001: the logger has gone" in err, err
        assert numbers == before
    else:
        assert status == 0, err
        after = numbers[len(before):]
        assert len(after) >= 30 and after[0] - before[-1] > 50, err  # a second of frames or so missed
        assert "logger 00000001 back at " in err


def test_can_player_replays_a_candump_log_onto_the_logger(plugged, tmp_path, monkeypatch, capsys):
    frames = ["123#DEADBEEF", "1F334455#1122", "7FF#R", "000#", "456#0102030405060708"] * 4
    log = tmp_path / "session.log"
    log.write_text("".join(f"({1700000000 + i * 0.001:.6f}) can1 {frame}\n" for i, frame in enumerate(frames)))
    expected = list(can.CanutilsLogReader(str(log)))
    with can.Bus(interface="kelpo", channel=2) as receiver:
        monkeypatch.setattr(sys, "argv", ["can.player", "-i", "kelpo", "-c", "1", str(log)])
        can.player.main()  # its bus shares the logger with the receiver
        got = list(iter(lambda: receiver.recv(1.0), None))
    assert len(got) == len(expected)
    for sent, arrived in zip(expected, got):
        assert same_frame(arrived, sent), (arrived, sent)
