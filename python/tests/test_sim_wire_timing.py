"""sim.set_wire_timing: a wired logger's frames take their time on the bus, shown by the
stamps of what the other port hears (each the time a frame left the bus)."""
import quorix_kelpo
from quorix_kelpo import sim

from conftest import eventually


def _stamp_us(frame):
    minutes = (frame.stamp_minute >> 6 & 31) * 60 + (frame.stamp_minute & 63)
    return (minutes * 60 + (frame.stamp_second >> 24)) * 1000000 + (frame.stamp_second & 0xFFFFFF)


def _heard(logger, count):
    frames = []

    def enough():
        while (frame := logger.take(2)) is not None:
            frames.append(frame)
        return len(frames) >= count

    eventually(enough, what=f"{count} frames heard on port 2")
    return frames


def _send(logger, count):
    for n in range(count):
        while True:
            try:
                logger.send(1, quorix_kelpo.Frame(0x100 + n))
                break
            except quorix_kelpo.KelpoError:
                logger.wait_tx_room(1, 1.0)


def test_frames_keep_to_the_bus_rate_only_with_wire_timing(plugged, logger):
    logger.set_bit_rate_words(1, 1000000, 800)
    _send(logger, 60)
    untimed = {_stamp_us(f) for f in _heard(logger, 60)}
    assert len(untimed) < 10, "without wire timing a report's frames are heard at once"

    sim.set_wire_timing(plugged, True)
    _send(logger, 200)
    stamps = [_stamp_us(f) for f in _heard(logger, 200)]
    gaps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert min(gaps) >= 54, "55 bits a frame at 1 Mbit/s, stamps in whole microseconds"
