#!/usr/bin/python3
"""Benchmark of the python-can interface "kelpo" against the simulator build: frames per
second through bus.recv() beside python-can's own "virtual" interface in the same run
(from the start of a feed on another thread, the simulated logger's or a virtual bus's
send(), to the last frame's arrival; frames already waiting are timed too, unbounded), a
paced feed at the CAN bus ceiling that must lose no frame, and the latency from a frame's
arrival at the logger to recv() returning it. Prints one row per bound, each as the ratio
of what it measured to its bound (1.0 or less is within it); exits 1 when one is exceeded.

Arguments: the simulator build (default: that of the bench preset).
"""
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import can  # noqa: E402
import quorix_kelpo  # noqa: E402
from quorix_kelpo import Frame, sim  # noqa: E402
from quorix_kelpo.can_bus import KelpoBus  # noqa: E402

BUS_CEILING = 42553        # frames per second on a 1 Mbit/s bus with the shortest frames
RING = 102399 // 42 * 42   # whole packets of 42 the receive buffer holds
MEDIAN_LATENCY_BOUND = 0.002


def plugged_bus():
    sim.reset()
    device = sim.plug(0x0C41, 0x00000001)
    return device, KelpoBus(channel=2)


def packet_of_frames(first):
    return b"".join(sim.rx_record(Frame(0x100 + i % 0x600, (first + i).to_bytes(4, "little") + b"\0\0\0\0"))
                    for i in range(42))


def through(receiver, feed, count):
    """Frames per second through receiver.recv() while feed() runs on another thread, from
    the start of the feed to the last frame's arrival."""
    feeder = threading.Thread(target=feed)
    started = time.perf_counter()
    feeder.start()
    recv = receiver.recv
    for _ in range(count):
        if recv(2.0) is None:
            raise SystemExit("a frame did not arrive")
    elapsed = time.perf_counter() - started
    feeder.join()
    return count / elapsed


def from_buffer(receiver, count):
    """Frames per second that recv() hands out of frames already waiting."""
    recv = receiver.recv
    started = time.perf_counter()
    for _ in range(count):
        if recv(2.0) is None:
            raise SystemExit("a frame did not arrive")
    return count / (time.perf_counter() - started)


def kelpo_rates():
    """(through, from the buffer) for the simulated logger forwarding packets of 42 frames."""
    device, bus = plugged_bus()
    with bus:
        packet = packet_of_frames(0)

        def feed():
            for _ in range(RING // 42):
                sim.receive(device, 2, packet)

        rate = through(bus, feed, RING)
        feed()
        while len(bus._receiver._messages) < RING:  # taken by the port's reader into the bus's queue
            time.sleep(0.01)
        return rate, from_buffer(bus, RING)


def virtual_rates():
    """(through, from the buffer) for python-can's virtual interface, one bus sending to another."""
    with can.Bus(interface="virtual", channel="bench") as sender, \
            can.Bus(interface="virtual", channel="bench") as receiver:
        message = can.Message(arbitration_id=0x123, data=bytes(8), is_extended_id=False)

        def feed():
            for _ in range(RING):
                sender.send(message)

        rate = through(receiver, feed, RING)
        feed()
        return rate, from_buffer(receiver, RING)


def paced_feed(seconds=3.5):
    """Feeds frames at the bus ceiling while recv() takes them; returns (sent, received, lost)."""
    device, bus = plugged_bus()
    with bus:
        packets = int(seconds * BUS_CEILING / 42)
        done = threading.Event()

        def feed():
            interval = 42 / BUS_CEILING
            due = time.perf_counter()
            for number in range(packets):
                sim.receive(device, 2, packet_of_frames(number * 42))
                due += interval
                pause = due - time.perf_counter()
                if pause > 0:
                    time.sleep(pause)
            done.set()

        feeder = threading.Thread(target=feed)
        feeder.start()
        received = 0
        while True:
            if bus.recv(0.5) is not None:
                received += 1
            elif done.is_set():
                break
        feeder.join()
        return packets * 42, received, bus.lost_frames


def latencies(samples=400):
    """Seconds from handing a frame to the logger to recv() returning it, waiting in recv()."""
    device, bus = plugged_bus()
    with bus:
        record = sim.rx_record(Frame(0x321, b"\x01"))
        ready, returned = threading.Semaphore(0), []

        def receive():
            for _ in range(samples):
                ready.release()
                if bus.recv(2.0) is None:
                    raise SystemExit("a frame did not arrive")
                returned.append(time.perf_counter())

        receiver = threading.Thread(target=receive)
        receiver.start()
        sent = []
        for _ in range(samples):
            ready.acquire()
            time.sleep(0.002)  # the receiver is waiting in the library by then
            sent.append(time.perf_counter())
            sim.receive(device, 2, record)
        receiver.join()
        return [back - out for out, back in zip(sent, returned)]


def main():
    default = os.path.join(os.path.dirname(HERE), "build", "bench", "sim", "libQUORIX_KELPO_sim.so")
    quorix_kelpo.load(sys.argv[1] if len(sys.argv) > 1 else default, simulated=True)
    virtual, virtual_buffered = virtual_rates()
    kelpo, kelpo_buffered = kelpo_rates()
    sent, received, lost = paced_feed()
    waits = sorted(latencies())
    median, p99 = statistics.median(waits), waits[int(len(waits) * 0.99)]
    rows = [
        (f"python recv: {kelpo:,.0f} frames/s through, virtual {virtual:,.0f}", max(virtual, BUS_CEILING) / kelpo),
        (f"python recv at {BUS_CEILING:,} frames/s: {received:,} of {sent:,}, {lost} lost",
         0.0 if received == sent and lost == 0 else 1.0 + (sent - received)),
        (f"python recv latency median {median * 1e3:.3f} ms, p99 {p99 * 1e3:.3f} ms", median / MEDIAN_LATENCY_BOUND),
    ]
    print(f"(python recv of frames already waiting: kelpo {kelpo_buffered:,.0f} frames/s, "
          f"virtual {virtual_buffered:,.0f}; no bound)")
    for name, ratio in rows:
        print(f"{name:66} {ratio:8.3f}")
    return 0 if all(ratio <= 1.0 for _, ratio in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
