// kelpo-view's page: keeps the tables, plots and panels in step with the view's WebSocket
// (a "hello" with the whole picture, then at most ten "update"s a second); the trace is
// trace.js's, the buses' sections and banner buses.js's.
"use strict";

const PLOT_POINTS = 600;     // points kept per plotted line
const RATE_SECONDS = 300;    // the rate and load plots show the last five minutes
const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2"];

const $ = (id) => document.getElementById(id);
const stats = { updates: 0, intervals: [], last: null, rows: 0 };  // read by the tests and the benchmark
window.kelpoView = stats;

let socket = null;
let pageNumber = null;
let sortBy = "id", sortDown = false, sortedAt = 0;
let lost = 0, txLost = 0;
const tables = new Map();     // port: tbody
const rows = new Map();       // row key: {row, signals}
const plotted = new Map();    // "key|signal": Chart.js dataset
const bitrates = new Map();   // port: bit/s
let history = [];             // [time, {port: [frames/s, bits/s]}]
let rateChart = null, loadChart = null, signalChart = null;

function hex(value, width) { return value.toString(16).toUpperCase().padStart(width, "0"); }
function rowKey(port, id, extended) { return `${port}:${hex(id, 1)}:${extended ? "x" : "s"}`; }
function idText(id, extended) { return extended ? hex(id, 8) : hex(id, 3); }
function clock(seconds) {
  const d = new Date(seconds * 1000);
  return d.toLocaleTimeString("en-GB", { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0");
}
function notice(text, bad) { const n = $("notice"); n.textContent = text; n.className = bad ? "error-text" : ""; }
function request(message) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  else notice("not connected", true);
}

// ---- the per-port tables ----------------------------------------------------------------

function portTable(port) {
  let body = tables.get(port);
  if (body) return body;
  const section = document.createElement("div");
  section.className = "port";
  section.innerHTML = `<h2>Port ${port}</h2><div class="scroll"><table data-port="${port}"><thead><tr>` +
    '<th data-sort="id">id</th><th data-sort="len">len</th><th>data</th><th data-sort="count">count</th>' +
    '<th data-sort="period">period ms</th></tr></thead><tbody></tbody></table></div>';
  busSection(busIndex(port)).appendChild(section);
  body = section.querySelector("tbody");
  for (const th of section.querySelectorAll("th[data-sort]")) {
    th.title = "sort by this column (again: the other way)";
    th.addEventListener("click", () => {
      sortDown = sortBy === th.dataset.sort ? !sortDown : th.dataset.sort !== "id";
      sortBy = th.dataset.sort;
      sortAll();
    });
  }
  tables.set(port, body);
  addBitrate(port);
  return body;
}

function dataCells(data, mask) {
  const bytes = [];
  for (let i = 0; i < data.length; i += 2) {
    const changed = mask & (1 << (i / 2)) ? " changed" : "";
    bytes.push(`<span class="byte${changed}">${data.substr(i, 2)}</span>`);
  }
  return bytes.join(" ");
}

function sortValue(row) {
  const cells = row.cells;
  if (sortBy === "count") return Number(cells[3].textContent);
  if (sortBy === "period") return cells[4].textContent === "" ? Infinity : Number(cells[4].textContent);
  if (sortBy === "len") return parseInt(cells[1].textContent.replace("R", ""), 10);
  return Number(row.dataset.order);
}

function sortTable(body) {
  const pairs = [];
  for (const row of body.children) if (row.className !== "signals") pairs.push([sortValue(row), row]);
  pairs.sort((a, b) => (sortDown ? b[0] - a[0] : a[0] - b[0]) || a[1].dataset.order - b[1].dataset.order);
  for (const [, row] of pairs) {
    const signals = rows.get(row.dataset.key).signals;
    body.appendChild(row);
    body.appendChild(signals);
  }
}

function sortAll() {
  sortedAt = performance.now();
  for (const body of tables.values()) sortTable(body);
  for (const th of document.querySelectorAll("th[data-sort]")) {
    th.classList.toggle("sorted", th.dataset.sort === sortBy);
    th.classList.toggle("down", th.dataset.sort === sortBy && sortDown);
  }
}

function applyRow([port, id, extended, remote, dlc, data, mask, count, period]) {
  const key = rowKey(port, id, extended);
  let entry = rows.get(key);
  if (!entry) {
    const body = portTable(port);
    const row = document.createElement("tr");
    row.dataset.key = key;
    row.innerHTML = '<td class="id"></td><td class="len"></td><td class="data"></td><td class="count"></td>' +
      '<td class="period"></td>';
    row.cells[0].textContent = idText(id, extended);
    const signals = document.createElement("tr");
    signals.className = "signals";
    signals.dataset.key = key;
    signals.hidden = true;
    signals.innerHTML = '<td></td><td colspan="4"></td>';
    // keep the table in identifier order
    let before = null;
    for (const other of body.children) {
      if (other.className !== "signals" && Number(other.dataset.order) > id + (extended ? 2 ** 29 : 0)) {
        before = other; break;
      }
    }
    row.dataset.order = id + (extended ? 2 ** 29 : 0);
    body.insertBefore(row, before);
    body.insertBefore(signals, before);
    entry = { row, signals };
    rows.set(key, entry);
    stats.rows = rows.size;
  }
  const cells = entry.row.cells;
  cells[1].textContent = remote ? `R${dlc}` : dlc;
  cells[2].innerHTML = remote ? "" : dataCells(data, mask);
  cells[3].textContent = count;
  cells[4].textContent = period == null ? "" : (period * 1000).toFixed(1);
}

function applySignals(signals, time) {
  for (const [key, decoded] of Object.entries(signals)) {
    const entry = rows.get(key);
    if (!entry) continue;
    const cell = entry.signals.cells[1];
    entry.signals.hidden = false;
    if (decoded.error) {
      cell.innerHTML = `<span class="frame"></span>: <span class="error"></span>`;
      cell.querySelector(".frame").textContent = decoded.frame;
      cell.querySelector(".error").textContent = decoded.error;
      continue;
    }
    if (cell.dataset.frame !== decoded.frame || !cell.querySelector(".signal")) {
      cell.dataset.frame = decoded.frame;
      cell.innerHTML = "";
      const title = document.createElement("b");
      title.textContent = decoded.frame + " ";
      cell.appendChild(title);
      for (const [name] of decoded.signals) {
        const label = document.createElement("label");
        label.className = "signal";
        label.dataset.signal = name;
        label.innerHTML = '<input type="checkbox"> <span class="name"></span> = <span class="value"></span> ' +
          '<span class="unit"></span>; ';
        label.querySelector(".name").textContent = name;
        label.querySelector("input").checked = plotted.has(`${key}|${name}`);
        const unit = (decoded.signals.find((s) => s[0] === name) || [])[2] || "";
        label.querySelector("input").addEventListener("change", (e) => plotSignal(key, decoded.frame, name,
                                                                                 e.target.checked, unit));
        cell.appendChild(label);
      }
    }
    for (const [name, value, unit, text] of decoded.signals) {
      const label = cell.querySelector(`label[data-signal="${CSS.escape(name)}"]`);
      if (!label) continue;
      label.querySelector(".value").textContent = text != null ? `${text} (${value})` : String(value);
      label.querySelector(".unit").textContent = unit;
      const dataset = plotted.get(`${key}|${name}`);
      if (dataset) {
        dataset.data.push({ x: time, y: value });
        if (dataset.data.length > PLOT_POINTS) dataset.data.shift();
      }
    }
  }
}

// ---- plots --------------------------------------------------------------------------------

function timeAxis() {
  // whole seconds as HH:MM:SS; tenths only when the span is under ten seconds
  const label = (value, index, ticks) => {
    const span = ticks.length > 1 ? ticks[ticks.length - 1].value - ticks[0].value : 0;
    return span < 10 ? clock(value).substr(0, 10) : clock(value).substr(0, 8);
  };
  return { type: "linear", ticks: { callback: label, maxTicksLimit: 4, maxRotation: 0, autoSkip: true,
                                    autoSkipPadding: 24 } };
}

function makeChart(canvas, title, unit) {
  if (typeof Chart === "undefined") return null;
  return new Chart(canvas, {
    type: "line", data: { datasets: [] },
    options: { animation: false, parsing: false, normalized: true, responsive: true, maintainAspectRatio: true,
               aspectRatio: 1.4, elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
               scales: { x: timeAxis(), y: { beginAtZero: true, display: "auto", title: { display: true, text: unit } } },
               plugins: { title: { display: true, text: title } } },
  });
}

function axisFor(unit) {
  // one y axis per unit, so that a temperature and a counter each fill the plot
  const id = `unit ${unit || "(none)"}`;
  const scales = signalChart.options.scales;
  if (!scales[id]) {
    const others = Object.keys(scales).filter((k) => k.startsWith("unit ")).length;
    scales[id] = { type: "linear", display: "auto", position: others % 2 ? "right" : "left",
                   title: { display: true, text: unit || "(no unit)" }, grid: { drawOnChartArea: others === 0 } };
  }
  return id;
}

function plotSignal(key, frame, name, on, unit) {
  const id = `${key}|${name}`;
  if (!signalChart) { notice("plots need Chart.js (Debian: libjs-chart.js)", true); return; }
  if (on && !plotted.has(id)) {
    const dataset = { label: `${frame}.${name} (port ${key.split(":")[0]})`, data: [],
                      borderColor: COLOURS[plotted.size % COLOURS.length], yAxisID: axisFor(unit) };
    plotted.set(id, dataset);
    signalChart.data.datasets.push(dataset);
  } else if (!on && plotted.has(id)) {
    signalChart.data.datasets = signalChart.data.datasets.filter((d) => d !== plotted.get(id));
    plotted.delete(id);
  }
  signalChart.update("none");
}

function addBitrate(port) {
  if (bitrates.has(port)) return;
  const saved = Number(localStorage.getItem(`kelpo-view bitrate ${port}`)) || 500000;
  bitrates.set(port, saved);
  const label = document.createElement("label");
  label.innerHTML = `port ${port} bit rate <input size="8" value="${saved}"> bit/s `;
  label.querySelector("input").addEventListener("change", (e) => {
    const value = Number(e.target.value);
    if (!(value > 0)) { notice("a bit rate is a positive number of bit/s", true); return; }
    bitrates.set(port, value);
    localStorage.setItem(`kelpo-view bitrate ${port}`, String(value));
    drawRates();
  });
  $("bitrates").appendChild(label);
}

function drawRates() {
  if (!rateChart) return;
  const since = history.length ? history[history.length - 1][0] - RATE_SECONDS : 0;
  history = history.filter((p) => p[0] >= since);
  const ports = [...bitrates.keys()];
  rateChart.data.datasets = ports.map((port, i) => ({
    label: `port ${port}`, borderColor: COLOURS[i % COLOURS.length],
    data: history.filter((p) => p[1][port]).map((p) => ({ x: p[0], y: p[1][port][0] })) }));
  loadChart.data.datasets = ports.map((port, i) => ({
    label: `port ${port}`, borderColor: COLOURS[i % COLOURS.length],
    data: history.filter((p) => p[1][port]).map((p) => ({
      x: p[0], y: p[1][port][1] == null ? null : 100 * p[1][port][1] / bitrates.get(port) })) }));
  rateChart.update("none");
  loadChart.update("none");
}

// ---- messages from the view -----------------------------------------------------------------

function showRecording(state) {
  const recording = state && state.active;
  $("record-start").disabled = !!recording;
  $("record-stop").disabled = !recording;
  if (!state) { $("record-state").textContent = ""; return; }
  $("record-state").textContent = state.error ? state.error
    : `${state.name}: ${state.frames} frames${recording ? " so far" : " written"}`;
  $("record-state").className = state.error ? "error-text" : "";
}

function showLost(total, time) {
  if (total > lost) {
    if (!paused) {
      traceLine($("trace").tBodies[0], [clock(time), "", "", "", "", "",
                                        `${total - lost} frames lost (the receive buffer was full)`], "lost");
    }
    notice(`${total - lost} frames lost at ${clock(time)}`, true);
  }
  lost = total;
  $("lost").textContent = total;
}

function showTxLost(total, time) {
  if (total > txLost) {
    if (!paused) {
      traceLine($("trace").tBodies[0], [clock(time), "", "", "", "", "",
                                        `${total - txLost} frames to send lost on the way to the logger`], "lost");
    }
    notice(`${total - txLost} frames to send lost at ${clock(time)}`, true);
  }
  txLost = total;
  $("tx-lost").textContent = total;
  $("tx-lost").className = total ? "error-text" : "";
}

const handlers = {
  hello(m) {
    pageNumber = m.page;
    buses = m.buses;
    showBuses();
    $("bus").textContent = m.channel_info;
    for (const port of m.ports) portTable(port);
    $("send-port").innerHTML = "";
    for (const port of m.send_ports) $("send-port").add(new Option(port, port));
    if (m.send_ports.length > 1) $("send-port").value = m.send_ports[0];
    for (const row of m.rows) applyRow(row);
    applySignals(m.signals, Date.now() / 1000);
    history = m.history;
    drawRates();
    $("received").textContent = m.received;
    txLost = m.tx_lost;
    $("tx-lost").textContent = m.tx_lost;
    $("databases").textContent = m.databases.join(", ") || "none loaded";
    $("database-formats").textContent = m.readable.join(" ");
    $("record-formats").textContent = m.writable.join(" ");
    $("record-dir").textContent = m.record_dir;
    showRecording(m.recording);
    handlers.cyclic(m);
    traced = m.traced;
    if (paused) setPaused(false);
    clearTrace();
    applyTrace(m.trace, m.trace.length);
    if (m.error) notice(m.error, true);
    if (!m.chart) notice("plots need Chart.js (Debian: libjs-chart.js)", true);
    if (m.skipped) {
      stats.skipped = (stats.skipped || 0) + m.skipped;
      notice(`this page fell behind: ${m.skipped} updates skipped, showing the latest picture`, true);
    }
  },
  update(m) {
    const now = performance.now();
    if (stats.last !== null) { stats.intervals.push(now - stats.last); if (stats.intervals.length > 2000) stats.intervals.shift(); }
    stats.last = now;
    stats.updates += 1;
    for (const row of m.rows) applyRow(row);
    applySignals(m.signals, m.time);
    if (plotted.size && signalChart) signalChart.update("none");
    traced = m.traced;
    applyTrace(m.trace, m.trace_new);
    if (sortBy !== "id" && m.rows.length && performance.now() - sortedAt > 1000) sortAll();
    if (m.points.length) { history.push(...m.points); drawRates(); }
    $("received").textContent = m.received;
    showLost(m.lost, m.time);
    showTxLost(m.tx_lost, m.time);
    if (m.recording) showRecording(m.recording);
  },
  recording(m) { showRecording(m.recording); },
  bus(m) { busChanged(m.index, m.bus); },
  cyclic(m) {
    const list = $("cyclic");
    list.innerHTML = "";
    for (const [number, text, owner] of m.cyclic) {
      const item = document.createElement("li");
      item.textContent = `${text} (${owner === pageNumber ? "this page" : "another page"}) `;
      const stop = document.createElement("button");
      stop.textContent = "Stop";
      stop.addEventListener("click", () => request({ type: "stop_cyclic", number }));
      item.appendChild(stop);
      list.appendChild(item);
    }
  },
  databases(m) {
    $("databases").textContent = m.databases.join(", ");
    applySignals(m.signals, Date.now() / 1000);
    notice(`database loaded: ${m.databases[m.databases.length - 1]}`);
  },
  sent(m) { notice(`sent ${hex(m.id, 3)} on port ${m.port}`); },
  trace_filter(m) {
    notice(m.ids ? `trace: identifiers ${m.ids}` : "trace: every identifier");
    if (paused) fetchHeld(null); else clearTrace();
  },
  trace_history(m) {
    fetching = false;
    if (!paused || m.until !== pausedAt) return;
    const fromEnd = held.total === 0 || m.total !== held.total;
    held = { total: m.total, offset: m.offset, rows: m.rows };
    showHeld();
    const scroller = $("trace").parentElement;
    if (fromEnd) scroller.scrollTop = scroller.scrollHeight;
    scrolledHeld();
  },
  error(m) {
    if (m.request === "trace_history") fetching = false;
    notice(m.text, true);
  },
};

function connect() {
  socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws${location.search}`);
  socket.onopen = () => { $("connection").textContent = "connected"; $("connection").className = "good"; };
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    const handler = handlers[message.type];
    if (handler) handler(message);
  };
  socket.onclose = () => {
    $("connection").textContent = "disconnected"; $("connection").className = "bad";
    setTimeout(connect, 2000);
  };
}

// ---- the panels -------------------------------------------------------------------------------

function readDatabase(file) {
  const reader = new FileReader();
  reader.onload = () => {
    const bytes = new Uint8Array(reader.result);
    let text = "";
    for (let i = 0; i < bytes.length; i += 32768) text += String.fromCharCode(...bytes.subarray(i, i + 32768));
    request({ type: "load_database", name: file.name, content: btoa(text) });
  };
  reader.readAsArrayBuffer(file);
}

function defaultRecordName() {
  const d = new Date(), two = (n) => String(n).padStart(2, "0");
  return `kelpo-${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}` +
    `${two(d.getSeconds())}.log`;
}

document.addEventListener("DOMContentLoaded", () => {
  rateChart = makeChart($("rate-chart"), "frames per second", "frames/s");
  loadChart = makeChart($("load-chart"), "bus load (at the bit rates above)", "%");
  signalChart = makeChart($("signal-chart"), "decoded signals", "value");
  if (signalChart) { signalChart.options.scales.y.beginAtZero = false; signalChart.options.aspectRatio = 2.2; }
  $("pause").addEventListener("click", () => setPaused(!paused));
  $("trace").parentElement.addEventListener("scroll", () => requestAnimationFrame(scrolledHeld));
  $("trace-filter").addEventListener("change", (e) => request({ type: "trace_filter", ids: e.target.value }));
  $("trace-search").addEventListener("input", applySearch);
  $("send-button").addEventListener("click", () => {
    const remote = $("send-remote").checked;
    request({ type: "send", port: $("send-port").value, id: $("send-id").value, extended: $("send-extended").checked,
              remote, dlc: Number($("send-dlc").value), data: remote ? "" : $("send-data").value,
              period_ms: Number($("send-period").value) || 0 });
  });
  $("record-name").value = defaultRecordName();
  $("record-start").addEventListener("click", () => request({ type: "record_start", name: $("record-name").value }));
  $("record-stop").addEventListener("click", () => request({ type: "record_stop" }));
  $("database-file").addEventListener("change", (e) => { if (e.target.files.length) readDatabase(e.target.files[0]); });
  connect();
});
