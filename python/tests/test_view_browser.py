"""kelpo-view in a real browser: headless Chromium driven by Selenium, against the
simulator build's logger with its two ports wired and a small database made here. The
screenshots are kept under build/view-screenshots/ (printed at the end)."""
import os
import shutil
import time

import can
import pytest

pytest.importorskip("aiohttp", reason="kelpo-view needs aiohttp (Debian: python3-aiohttp)")
pytest.importorskip("canmatrix", reason="kelpo-view needs canmatrix (Debian: python3-canmatrix)")
pytest.importorskip("selenium", reason="the browser tests need Selenium (Debian: python3-selenium)")
CHROMIUM, DRIVER = shutil.which("chromium"), shutil.which("chromedriver")
if not (CHROMIUM and DRIVER):
    pytest.skip("the browser tests need Chromium and its driver (Debian: chromium, chromium-driver)",
                allow_module_level=True)

from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from quorix_kelpo import Frame, logfiles, sim  # noqa: E402
from quorix_kelpo.can_bus import KelpoBus  # noqa: E402
from quorix_kelpo.view.decode import Databases  # noqa: E402
from conftest import REPO  # noqa: E402
from view_helpers import ENGINE_DATA, RunningView, write_dbc  # noqa: E402

SCREENSHOTS = os.path.join(REPO, "build", "view-screenshots")


@pytest.fixture(scope="module")
def browser(tmp_path_factory, request):
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1400,1500", f"--user-data-dir={tmp_path_factory.mktemp('chromium')}"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root with its sandbox
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    os.makedirs(SCREENSHOTS, exist_ok=True)
    driver.saved = request.config.view_screenshots = []  # printed at the end (conftest)
    yield driver
    driver.quit()


def screenshot(driver, name):
    path = os.path.join(SCREENSHOTS, name + ".png")
    assert driver.save_screenshot(path), path
    driver.saved.append(path)


def wait(driver, condition, what, timeout=10):
    return WebDriverWait(driver, timeout).until(lambda d: condition(d), message=f"the page never showed {what}")


def text_of(driver, selector):
    found = driver.find_elements(By.CSS_SELECTOR, selector)
    return found[0].text if found else None


def open_page(driver, url):
    driver.get(url)
    wait(driver, lambda d: text_of(d, "#connection") == "connected", "a connection")


@pytest.fixture
def view(plugged, tmp_path):
    databases = Databases()
    databases.load(write_dbc(tmp_path))
    with RunningView(KelpoBus(channel=[1, 2]), ["1", "2"], {"1": 1, "2": 2}, databases, str(tmp_path),
                     wakes_on_shutdown=True) as running:
        yield running, plugged


def test_the_table_fills_updates_highlights_changed_bytes_and_decodes_signals(browser, view):
    running, device = view
    open_page(browser, running.view.url)
    sim.receive(device, 1, [Frame(0x123, ENGINE_DATA), Frame(0x18FEF100, b"\x01\x02", extended=True)])
    row = 'tr[data-key="1:123:s"]'
    wait(browser, lambda d: text_of(d, row + " .count") == "1", "the first frame of 123")
    assert text_of(browser, row + " .data") == "A0 0F 64 02 00 00 00 00"
    # the two frames may reach the page in different updates
    wait(browser, lambda d: text_of(d, 'tr[data-key="1:18FEF100:x"] .id') == "18FEF100", "the row of 18FEF100")
    signals = 'tr.signals[data-key="1:123:s"] '
    assert text_of(browser, signals + 'label[data-signal="Speed"] .value') == "1000"
    assert text_of(browser, signals + 'label[data-signal="Speed"] .unit') == "rpm"
    assert text_of(browser, signals + 'label[data-signal="Gear"] .value') == "Second (2)"

    browser.find_element(By.CSS_SELECTOR, signals + 'label[data-signal="Speed"] input').click()
    changed = bytearray(ENGINE_DATA)
    changed[2] = 110  # Temp 70 degC
    sim.receive(device, 1, [Frame(0x123, bytes(changed))])
    wait(browser, lambda d: text_of(d, row + " .count") == "2", "the second frame of 123")
    highlighted = [b.text for b in browser.find_elements(By.CSS_SELECTOR, row + " .byte.changed")]
    assert highlighted == ["6E"], highlighted
    assert text_of(browser, signals + 'label[data-signal="Temp"] .value') == "70"
    assert text_of(browser, signals + 'label[data-signal="Temp"] .unit') == "degC"
    trace = [r.text for r in browser.find_elements(By.CSS_SELECTOR, "#trace tbody tr")]
    assert len(trace) == 3 and "18FEF100" in trace[1], trace

    # a picture with some life in it: speeds rising on 123, a counter on port 2
    for step in range(20):
        speed = (1000 + step * 150) * 4
        sim.receive(device, 1, [Frame(0x123, speed.to_bytes(2, "little") + bytes([100 + step, 2, 0, 0, 0, 0]))])
        sim.receive(device, 2, [Frame(0x200 + n, bytes([step, n])) for n in range(4)])
        browser.execute_script("return 0")  # a round trip: the frames arrive over a few updates
        wait(browser, lambda d, s=step: text_of(d, row + " .count") == str(3 + s), f"frame {step}")
    wait(browser, lambda d: d.execute_script("return kelpoView.rows") == 6, "six identifiers")
    screenshot(browser, "view")


def test_a_frame_sent_from_the_send_panel_arrives_on_the_other_port(browser, view):
    running, _ = view
    open_page(browser, running.view.url)
    for field, value in (("send-id", "321"), ("send-data", "CA FE 01")):
        element = browser.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)
    browser.find_element(By.CSS_SELECTOR, '#send-port option[value="1"]').click()
    browser.find_element(By.ID, "send-button").click()
    row = 'table[data-port="2"] tr[data-key="2:321:s"]'
    wait(browser, lambda d: text_of(d, row + " .data") == "CA FE 01", "the sent frame on port 2")
    assert "sent 321 on port 1" in text_of(browser, "#notice")
    screenshot(browser, "sent")


def test_a_recording_written_from_the_page_reads_back_with_python_can(browser, view, tmp_path):
    running, device = view
    open_page(browser, running.view.url)
    name = browser.find_element(By.ID, "record-name")
    name.clear()
    name.send_keys("from-page.asc")
    browser.find_element(By.ID, "record-start").click()
    wait(browser, lambda d: "so far" in text_of(d, "#record-state"), "the recording started")
    frames = [Frame(0x500 + n, bytes([n] * 3)) for n in range(5)]
    sim.receive(device, 2, frames)
    wait(browser, lambda d: text_of(d, "#received") == "5", "five frames")
    browser.find_element(By.ID, "record-stop").click()
    wait(browser, lambda d: "written" in text_of(d, "#record-state"), "the recording closed")
    assert text_of(browser, "#record-state") == "from-page.asc: 5 frames written"
    back = list(can.LogReader(str(tmp_path / "from-page.asc")))
    assert [(m.arbitration_id, bytes(m.data), m.channel) for m in back] == [
        (f.identifier, f.data, 1) for f in frames], "port 2 is the file's channel 2 (python-can counts from 0)"
    assert [m.channel for m in logfiles.LogReader(str(tmp_path / "from-page.asc"))] == [2] * 5


def test_the_token_is_required_on_a_non_local_address(browser, plugged):
    with RunningView(KelpoBus(channel=[1, 2]), ["1", "2"], {"1": 1, "2": 2}, listen="127.0.0.2",
                     wakes_on_shutdown=True) as running:
        browser.get(running.view.url.split("?")[0])
        assert "needs the token" in browser.find_element(By.TAG_NAME, "body").text
        open_page(browser, running.view.url)
        sim.receive(plugged, 1, [Frame(0x7, b"\x07")])
        wait(browser, lambda d: text_of(d, 'tr[data-key="1:7:s"] .count') == "1", "a frame with the token")


@pytest.fixture
def virtual_view(tmp_path):
    databases = Databases()
    databases.load(write_dbc(tmp_path))
    channel = f"view-browser-{time.monotonic_ns()}"
    with can.Bus(interface="virtual", channel=channel) as other:
        with RunningView(can.Bus(interface="virtual", channel=channel), databases=databases,
                         record_dir=str(tmp_path)) as running:
            yield running, other, channel


def trace_rows(driver):
    """The trace's rows as lists of cell texts, spacers left out."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#trace tbody tr:not(.spacer)')]"
        ".map((r) => [...r.cells].map((c) => c.textContent))")


def test_a_paused_trace_scrolls_through_100000_frames_filtered_with_direction_delta_sorting_and_axes(
        browser, virtual_view):
    running, other, channel = virtual_view
    open_page(browser, running.view.url)
    total = 100_500
    for n in range(total):
        other.send(can.Message(arbitration_id=0x100 + n % 16, data=n.to_bytes(4, "little"), is_extended_id=False))
    for n in range(50):  # 10F the most frequent
        other.send(can.Message(arbitration_id=0x10F, data=b"\xff", is_extended_id=False))
    other.send(can.Message(arbitration_id=0x123, data=ENGINE_DATA, is_extended_id=False))
    wait(browser, lambda d: text_of(d, "#received") == str(total + 51), "every frame counted", timeout=60)
    for field, value in (("send-id", "321"), ("send-data", "CA FE")):
        element = browser.find_element(By.ID, field)
        element.clear()
        element.send_keys(value)
    browser.find_element(By.ID, "send-button").click()
    wait(browser, lambda d: any(r[2] == "Tx (this view)" and r[4] == "321" for r in trace_rows(d)),
         "the frame sent from the page, marked as sent")
    rows = trace_rows(browser)
    assert all(r[2] == "Rx" for r in rows if r[4] != "321")
    assert all(float(r[1]) >= 0 for r in rows[1:]), "each row has its time since the one above"

    browser.find_element(By.ID, "pause").click()
    wait(browser, lambda d: "100000 frames held" in text_of(d, "#trace-info"), "the paused trace's size")
    other.send(can.Message(arbitration_id=0x7FF, data=b"\x01", is_extended_id=False))
    wait(browser, lambda d: "1 newer not shown" in text_of(d, "#trace-info"), "the frame after the pause, held back")
    assert trace_rows(browser)[-1][4] == "321", "the newest row held is the one sent before the pause"
    browser.execute_script("document.getElementById('trace').parentElement.scrollTop = 0")
    # the oldest held: of the total + 51 + 1 frames traced, the 100,000 before the pause
    oldest = total + 52 - 100_000
    wait(browser, lambda d: trace_rows(d)[0][6] == " ".join(f"{b:02X}" for b in oldest.to_bytes(4, "little")),
         "the oldest frame held, at the top")
    screenshot(browser, "paused-trace")

    element = browser.find_element(By.ID, "trace-filter")
    element.send_keys("105")
    element.send_keys("\n")
    held = sum(1 for n in range(oldest, total) if n % 16 == 5)
    wait(browser, lambda d: f"{held} frames held" in text_of(d, "#trace-info"), "the filter applied while paused")
    assert {r[4] for r in trace_rows(browser)} == {"105"}
    browser.find_element(By.ID, "pause").click()
    wait(browser, lambda d: "paused" not in text_of(d, "#trace-info"), "the trace resumed")

    browser.find_element(By.CSS_SELECTOR, f'table[data-port="{channel}"] th[data-sort="count"]').click()
    first = browser.find_element(By.CSS_SELECTOR, f'table[data-port="{channel}"] tbody tr')
    assert first.find_element(By.CSS_SELECTOR, ".id").text == "10F", "the most frequent first"

    signals = f'tr.signals[data-key="{channel}:123:s"] '
    for name in ("Speed", "Temp"):
        wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, signals + f'label[data-signal="{name}"] input'),
             f"the signal {name}")
        browser.find_element(By.CSS_SELECTOR, signals + f'label[data-signal="{name}"] input').click()
    axes = browser.execute_script(
        "const s = signalChart.options.scales; return Object.keys(s).filter((k) => k.startsWith('unit '))"
        ".map((k) => [k, s[k].position])")
    assert sorted(axes) == [["unit degC", "right"], ["unit rpm", "left"]], axes
    screenshot(browser, "sorted-and-axes")


def test_several_buses_each_in_a_section_and_a_logger_that_goes_is_shown_and_reopened(browser, plugged):
    from quorix_kelpo.view.cli import open_sources, parse_arguments
    channel = f"view-browser-{time.monotonic_ns()}"
    arguments = parse_arguments(["--bus", "kelpo device=00000001 channel=1,2",
                                 "--bus", f"virtual channel={channel} name=bench", "--no-browser"])
    with can.Bus(interface="virtual", channel=channel) as other, \
            RunningView(sources=open_sources(arguments)) as running:
        assert running.view.ports == ["00000001/1", "00000001/2", "bench"]
        open_page(browser, running.view.url)
        sim.receive(plugged, 1, [Frame(0x123, ENGINE_DATA)])
        other.send(can.Message(arbitration_id=0x456, data=b"\x04\x05", is_extended_id=False))
        kelpo_row = '.bus[data-bus="0"] table[data-port="00000001/1"] tr[data-key="00000001/1:123:s"]'
        bench_row = '.bus[data-bus="1"] table[data-port="bench"] tr[data-key="bench:456:s"]'
        wait(browser, lambda d: text_of(d, kelpo_row + " .count") == "1", "the logger's frame in its section")
        wait(browser, lambda d: text_of(d, bench_row + " .count") == "1", "the virtual bus's frame in its section")
        assert [e.text for e in browser.find_elements(By.CSS_SELECTOR, ".bus-title .label")] == ["00000001", "bench"]

        sim.unplug(plugged)
        wait(browser, lambda d: "logger 00000001 gone since " in (text_of(d, "#banner") or ""), "the banner")
        since = browser.execute_script("return buses[0].since")
        assert abs(since - time.time()) < 5
        wait(browser, lambda d: d.execute_script(
            "return history.some((p) => p[1]['00000001/1'] && p[1]['00000001/1'][0] === null)"), "a gap in the rates")
        screenshot(browser, "logger-gone")
        # the other bus goes on meanwhile
        other.send(can.Message(arbitration_id=0x456, data=b"\x06", is_extended_id=False))
        wait(browser, lambda d: text_of(d, bench_row + " .count") == "2", "the virtual bus while the logger is gone")

        back = sim.plug(0x0C41, 1)
        wait(browser, lambda d: not d.find_element(By.ID, "banner").is_displayed(), "the banner gone", timeout=15)
        assert "logger 00000001 back at" in text_of(browser, "#notice")
        sim.receive(back, 1, [Frame(0x123, ENGINE_DATA)])
        wait(browser, lambda d: text_of(d, kelpo_row + " .count") == "2", "frames after the logger returned")
        screenshot(browser, "several-buses")


def test_a_capture_file_is_indexed_with_progress_then_zoomed_plotted_at_the_cursor_and_exported(browser, tmp_path):
    pytest.importorskip("numpy", reason="kelpo-view's files need numpy (Debian: python3-numpy)")
    import urllib.request
    from quorix_kelpo.view.file_view import Files, FileView
    from test_view_files import START, speed_at, write_capture
    path = tmp_path / "night.blf"
    write_capture(path)
    databases = Databases()
    databases.load(write_dbc(tmp_path))
    with RunningView(Files([str(path)], str(tmp_path)), databases, view_class=FileView) as running:
        open_page(browser, running.view.url)
        wait(browser, lambda d: not d.find_element(By.ID, "indexing").is_displayed(), "the index finished")
        assert "night.blf (2000 frames)" in text_of(browser, "#files")
        wait(browser, lambda d: d.execute_script("return kelpoFiles.windows") >= 1, "the first window")
        row = '#cursor-table tr[data-key="1:123:s"]'
        wait(browser, lambda d: d.find_elements(By.CSS_SELECTOR, row + ' label[data-signal="Speed"] input'),
             "the decoded signals at the cursor")
        browser.find_element(By.CSS_SELECTOR, row + ' label[data-signal="Speed"] input').click()
        wait(browser, lambda d: d.execute_script(
            "const s = kelpoFiles.last.signals['1:123:s|Speed']; return s && s.points.length > 0"), "Speed plotted")
        highest = browser.execute_script(
            "return Math.max(...kelpoFiles.last.signals['1:123:s|Speed'].points.map((p) => p[2]))")
        assert highest == 16000.0, "the one-frame spike is drawn at the whole capture's zoom"
        screenshot(browser, "files")

        before = browser.execute_script("return kelpoFiles.last.t1 - kelpoFiles.last.t0")
        browser.find_element(By.ID, "zoom-in").click()
        wait(browser, lambda d: d.execute_script("return kelpoFiles.last.t1 - kelpoFiles.last.t0") < before * 0.6,
             "half the span after zooming in")
        cursor = browser.execute_script("return kelpoFiles.last.cursor")
        count = int(browser.find_element(By.CSS_SELECTOR, row + " td:nth-child(3)").text)
        assert count == sum(1 for n in range(1000) if START + n * 0.01 <= cursor), "counted up to the cursor"
        href = browser.find_element(By.ID, "export").get_attribute("href")
        with urllib.request.urlopen(href, timeout=10) as response:
            lines = response.read().decode().splitlines()
        t0, t1 = browser.execute_script("return [kelpoFiles.last.t0, kelpoFiles.last.t1]")
        expected = [speed_at(n) for n in range(1000) if t0 <= START + n * 0.01 < t1]
        assert 200 < len(expected) < 800
        assert [float(line.split(",")[3]) for line in lines[1:]] == expected
        screenshot(browser, "files-zoomed")


def test_frames_lost_on_the_way_to_the_logger_are_shown(browser, tmp_path):
    from can.interfaces.virtual import VirtualBus

    class LossyBus(VirtualBus):
        """A bus that reports transmit losses, as the kelpo interface does."""
        lost_on_the_way = 0

        @property
        def tx_lost_frames(self):
            return self.lost_on_the_way

    bus = LossyBus(channel=f"view-lossy-{time.monotonic_ns()}")
    with RunningView(bus, record_dir=str(tmp_path)) as running:
        open_page(browser, running.view.url)
        assert text_of(browser, "#tx-lost") == "0"
        bus.lost_on_the_way = 3   # as a write to the logger that failed
        browser.find_element(By.ID, "send-button").click()
        wait(browser, lambda d: text_of(d, "#tx-lost") == "3", "the transmit losses")
        assert any("3 frames to send lost on the way to the logger" in r[6] for r in trace_rows(browser))
        assert "3 frames to send lost" in text_of(browser, "#notice")
        screenshot(browser, "tx-lost")


def test_a_failed_write_to_the_logger_shows_its_lost_frame(browser, view):
    running, device = view
    open_page(browser, running.view.url)
    sim.fail_writes(device, 1)
    browser.find_element(By.CSS_SELECTOR, '#send-port option[value="1"]').click()
    browser.find_element(By.ID, "send-button").click()
    # the frame was taken (sent 123), then its write failed: the view looks for it after a send
    wait(browser, lambda d: text_of(d, "#tx-lost") == "1", "the frame lost on the way to the logger")
    assert any("1 frames to send lost on the way to the logger" in r[6] for r in trace_rows(browser))
    screenshot(browser, "tx-lost-kelpo")
