#!/usr/bin/python3
"""Benchmark of kelpo-view at the two ports' ceiling: the simulated logger forwards 42,553
frames a second (21,276 on each port, in packets of 42) for a few seconds to a view on
both ports, with a page open in headless Chromium. Prints, as ratios to their bounds:
the frames the view lost (bound 0), the median interval between updates at the page
(bound 150 ms), and the CPU of the view process (bound half a core: the whole process,
the library's threads and the simulated logger's among them, less the feeding thread).
Exits 1 when a bound is exceeded; without Chromium it says so and measures nothing.

Arguments: the simulator build (default: that of the bench preset).
"""
import asyncio
import os
import shutil
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import quorix_kelpo  # noqa: E402
from quorix_kelpo import Frame, sim  # noqa: E402
from quorix_kelpo.can_bus import KelpoBus  # noqa: E402

BUS_CEILING = 42553        # frames per second on the two ports, each a 1 Mbit/s bus of the shortest frames
SECONDS = 5.0
INTERVAL_BOUND = 0.150
CPU_BOUND = 0.5


def packet(port, number):
    """42 receive records: 16 identifiers per port, a counter in the data."""
    return b"".join(sim.rx_record(Frame(0x100 * port + i % 16, (number * 42 + i).to_bytes(4, "little")))
                    for i in range(42))


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     f"--user-data-dir={tempfile.mkdtemp(prefix='kelpo-view-bench-')}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)


def main():
    default = os.path.join(os.path.dirname(HERE), "build", "bench", "sim", "libQUORIX_KELPO_sim.so")
    if not (shutil.which("chromium") and shutil.which("chromedriver")):
        print("kelpo-view benchmark skipped: it needs Chromium and its driver (Debian: chromium, chromium-driver)")
        return 0
    from quorix_kelpo.view import View
    quorix_kelpo.load(sys.argv[1] if len(sys.argv) > 1 else default, simulated=True)
    sim.reset()
    device = sim.plug(0x0C41, 0x00000001)
    loop = asyncio.new_event_loop()
    server = threading.Thread(target=loop.run_forever, daemon=True)
    server.start()
    view = View(KelpoBus(channel=[1, 2]), ["1", "2"], {"1": 1, "2": 2}, wakes_on_shutdown=True)
    asyncio.run_coroutine_threadsafe(view.start(), loop).result(10)
    page = browser()
    try:
        page.get(view.url)
        deadline = time.monotonic() + 10
        while page.execute_script("return document.getElementById('connection').textContent") != "connected":
            if time.monotonic() > deadline:
                raise SystemExit("the page did not connect")
            time.sleep(0.05)
        packets = int(SECONDS * BUS_CEILING / 84)   # a packet for each port per turn
        feeder_cpu = []

        def feed():
            interval, due = 84 / BUS_CEILING, time.perf_counter()
            for number in range(packets):
                sim.receive(device, 1, packet(1, number))
                sim.receive(device, 2, packet(2, number))
                due += interval
                pause = due - time.perf_counter()
                if pause > 0:
                    time.sleep(pause)
            feeder_cpu.append(time.thread_time())

        page.execute_script("kelpoView.intervals = []")
        feeder = threading.Thread(target=feed)
        cpu, wall = time.process_time(), time.perf_counter()
        feeder.start()
        feeder.join()
        sent = packets * 84
        deadline = time.monotonic() + 10
        while view.aggregator.received < sent and time.monotonic() < deadline:
            time.sleep(0.01)
        cpu, wall = time.process_time() - cpu - feeder_cpu[0], time.perf_counter() - wall
        rate = sent / wall
        intervals = page.execute_script("return kelpoView.intervals")
        lost = view.bus.lost_frames
    finally:
        page.quit()
        asyncio.run_coroutine_threadsafe(view.close(), loop).result(10)
        loop.call_soon_threadsafe(loop.stop)
    received = view.aggregator.received
    median = statistics.median(intervals) / 1000 if intervals else float("inf")
    rows = [
        (f"view at {rate:,.0f} frames/s: {received:,} of {sent:,} counted, {lost} lost",
         0.0 if received == sent and lost == 0 else 1.0 + (sent - received) + lost),
        (f"view update interval at the page: median {median * 1e3:.0f} ms over {len(intervals)}",
         median / INTERVAL_BOUND),
        (f"view process CPU: {cpu / wall * 100:.0f}% of a core", cpu / wall / CPU_BOUND),
    ]
    for name, ratio in rows:
        print(f"{name:66} {ratio:8.3f}")
    return 0 if all(ratio <= 1.0 for _, ratio in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
