// kelpo-view's page for capture files: the whole capture's rates, a span of it with its
// rates and signals (minimum and maximum per pixel column, from the view), the identifiers
// at the cursor with their signals, the trace around the cursor, export to CSV.
"use strict";

const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#17becf", "#8c564b", "#e377c2"];
const DIRECTIONS = { rx: "Rx", tx: "Tx" };
const $ = (id) => document.getElementById(id);
const stats = { windows: 0, last: null };   // read by the tests
window.kelpoFiles = stats;

let socket = null, capture = null;
let span = null, cursor = null;            // [t0, t1], seconds
const plotted = new Map();                 // "key|signal": {unit}
let asked = 0, overview = null, rates = null, signals = null, drag = null;

function hex(value, width) { return value.toString(16).toUpperCase().padStart(width, "0"); }
function idText(id, extended) { return extended ? hex(id, 8) : hex(id, 3); }
function clock(seconds) {
  const d = new Date(seconds * 1000);
  return d.toLocaleTimeString("en-GB", { hour12: false }) + "." + String(d.getMilliseconds()).padStart(3, "0");
}
function notice(text, bad) { const n = $("notice"); n.textContent = text; n.className = bad ? "error-text" : ""; }
function request(message) { if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message)); }

// ---- plots ----------------------------------------------------------------------------------

const cursorLine = {
  id: "cursor",
  afterDraw(chart) {
    if (cursor == null || chart === overview) return;
    const x = chart.scales.x.getPixelForValue(cursor);
    const { top, bottom } = chart.chartArea;
    chart.ctx.save();
    chart.ctx.strokeStyle = "#b00020";
    chart.ctx.beginPath(); chart.ctx.moveTo(x, top); chart.ctx.lineTo(x, bottom); chart.ctx.stroke();
    chart.ctx.restore();
  },
};

function timeAxis() {
  const label = (value, index, ticks) => {
    const range = ticks.length > 1 ? ticks[ticks.length - 1].value - ticks[0].value : 0;
    return range < 10 ? clock(value) : clock(value).substr(0, 8);
  };
  return { type: "linear", ticks: { callback: label, maxTicksLimit: 6, maxRotation: 0 } };
}

function makeChart(canvas, title, unit) {
  if (typeof Chart === "undefined") return null;
  return new Chart(canvas, {
    type: "line", data: { datasets: [] }, plugins: [cursorLine],
    options: { animation: false, parsing: false, normalized: true, responsive: true, aspectRatio: 3.2,
               elements: { point: { radius: 0 }, line: { borderWidth: 1.2 } },
               scales: { x: timeAxis(), y: { beginAtZero: true, display: "auto", title: { display: true, text: unit } } },
               plugins: { title: { display: true, text: title } } },
  });
}

function xOf(chart, event) { return chart.scales.x.getValueForPixel(event.offsetX); }

function dragToZoom(chart, onClick) {
  const canvas = chart.canvas;
  canvas.addEventListener("mousedown", (e) => { drag = { chart, from: xOf(chart, e) }; });
  canvas.addEventListener("mouseup", (e) => {
    if (!drag || drag.chart !== chart) return;
    const to = xOf(chart, e), from = drag.from;
    drag = null;
    if (Math.abs(chart.scales.x.getPixelForValue(to) - chart.scales.x.getPixelForValue(from)) < 4) {
      if (onClick) onClick(to);
      return;
    }
    show([Math.min(from, to), Math.max(from, to)], cursor);
  });
}

function axisFor(unit) {
  const id = `unit ${unit || "(none)"}`;
  const scales = signals.options.scales;
  if (!scales[id]) {
    const others = Object.keys(scales).filter((k) => k.startsWith("unit ")).length;
    scales[id] = { type: "linear", display: "auto", position: others % 2 ? "right" : "left",
                   title: { display: true, text: unit || "(no unit)" }, grid: { drawOnChartArea: others === 0 } };
  }
  return id;
}

// ---- the span and the cursor -----------------------------------------------------------------

function show(newSpan, newCursor) {
  if (!capture || !capture.span) return;
  const [first, last] = capture.span;
  let [t0, t1] = newSpan;
  const width = Math.max(t1 - t0, 1e-6);
  t0 = Math.max(first, Math.min(t0, last - width)); t1 = Math.min(last + 1e-6, t0 + width);
  span = [t0, t1];
  cursor = newCursor == null || newCursor < t0 || newCursor > t1 ? (t0 + t1) / 2 : newCursor;
  asked += 1;
  const columns = Math.max(50, Math.min(4000, Math.round(signals ? signals.chartArea.width || 600 : 600)));
  request({ type: "window", id: asked, t0, t1, cursor, columns,
            signals: [...plotted.keys()].map((k) => k.split("|")) });
  $("span-text").textContent = `${clock(t0)} to ${clock(t1)} (${(t1 - t0).toFixed(3)} s)`;
  const query = new URLSearchParams(location.search);
  query.set("t0", t0); query.set("t1", t1);
  for (const key of plotted.keys()) query.append("signal", key);
  $("export").href = `export.csv?${query}`;
}

function showWindow(m) {
  stats.windows += 1; stats.last = m;
  $("cursor-text").textContent = clock(m.cursor);
  if (rates) {
    rates.data.datasets = Object.entries(m.rates).map(([port, points], i) => ({
      label: `port ${port} frames/s`, borderColor: COLOURS[i % COLOURS.length],
      data: points.map(([x, y]) => ({ x, y })) }));
    rates.options.scales.x.min = m.t0; rates.options.scales.x.max = m.t1;
    rates.update("none");
  }
  if (signals) {
    signals.data.datasets = Object.entries(m.signals).map(([id, s], i) => ({
      label: `${id.replace("|", " ")} (min and max per pixel` +
        `${s.partial ? "; only the span's first 200,000 frames decoded: zoom in for the rest" : ""})`,
      borderColor: COLOURS[i % COLOURS.length],
      yAxisID: axisFor(s.unit), data: s.points.flatMap(([x, low, high]) => [{ x, y: low }, { x, y: high }]) }));
    signals.options.scales.x.min = m.t0; signals.options.scales.x.max = m.t1;
    signals.update("none");
  }
  showTable(m.table);
  showTrace(m.trace);
}

function showTable(rows) {
  const body = $("cursor-table").tBodies[0];
  body.innerHTML = "";
  for (const row of rows) {
    const line = body.insertRow();
    line.dataset.key = row.key;
    for (const text of [row.port, idText(row.id, row.extended), row.count, row.data.replace(/(..)(?!$)/g, "$1 ")]) {
      line.insertCell().textContent = text;
    }
    const cell = line.insertCell();
    if (!row.decoded) continue;
    if (row.decoded.error) { cell.textContent = `${row.decoded.frame}: ${row.decoded.error}`; continue; }
    for (const [name, value, unit, text] of row.decoded.signals) {
      const label = document.createElement("label");
      label.className = "signal";
      label.dataset.signal = name;
      label.innerHTML = '<input type="checkbox"> <span class="name"></span> = <span class="value"></span> ' +
        '<span class="unit"></span>; ';
      label.querySelector(".name").textContent = name;
      label.querySelector(".value").textContent = text != null ? `${text} (${value})` : String(value);
      label.querySelector(".unit").textContent = unit;
      const box = label.querySelector("input");
      box.checked = plotted.has(`${row.key}|${name}`);
      box.addEventListener("change", () => {
        if (box.checked) plotted.set(`${row.key}|${name}`, { unit }); else plotted.delete(`${row.key}|${name}`);
        show(span, cursor);
      });
      cell.appendChild(label);
    }
  }
}

function showTrace(rows) {
  const body = $("trace").tBodies[0];
  body.innerHTML = "";
  for (const [time, port, id, extended, remote, dlc, data, direction, delta] of rows) {
    const line = body.insertRow();
    if (time > cursor && (!line.previousElementSibling || line.previousElementSibling.dataset.time <= cursor)) {
      line.className = "after-cursor";
    }
    line.dataset.time = time;
    for (const text of [clock(time), delta == null ? "" : (delta * 1000).toFixed(3), DIRECTIONS[direction], port,
                        idText(id, extended), remote ? `R${dlc}` : dlc, data.replace(/(..)(?!$)/g, "$1 ")]) {
      line.insertCell().textContent = text;
    }
  }
}

function showCapture(c) {
  capture = c;
  $("indexing").hidden = true;
  const bad = c.files.filter((f) => f.error);
  $("files").textContent = c.files.map((f) => `${f.name} (${f.frames} frames)`).join(", ");
  if (bad.length) notice(bad.map((f) => f.error).join("; "), true);
  if (!c.span) return;
  overviewRequest();
}

function overviewRequest() { request({ type: "window", id: "overview", t0: capture.span[0], t1: capture.span[1] + 1e-6,
                                       cursor: capture.span[0], columns: 600, signals: [] }); }

const handlers = {
  hello(m) {
    if (!m.chart) notice("plots need Chart.js (Debian: libjs-chart.js)", true);
    if (m.capture) showCapture(m.capture); else $("progress").value = m.progress;
  },
  progress(m) { $("progress").value = m.progress; $("percent").textContent = `${Math.floor(m.progress * 100)}%`; },
  capture(m) { showCapture(m); },
  window(m) {
    if (m.id === "overview") {
      if (overview) {
        overview.data.datasets = Object.entries(m.rates).map(([port, points], i) => ({
          label: `port ${port} frames/s`, borderColor: COLOURS[i % COLOURS.length],
          data: points.map(([x, y]) => ({ x, y })) }));
        overview.options.scales.x.min = m.t0; overview.options.scales.x.max = m.t1;
        overview.update("none");
      }
      if (!span) show([m.t0, m.t1], m.t0);
      return;
    }
    if (m.id === asked) showWindow(m);
  },
  error(m) { notice(m.text, true); },
};

function connect() {
  socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws${location.search}`);
  socket.onopen = () => { $("connection").textContent = "connected"; $("connection").className = "good"; };
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (handlers[message.type]) handlers[message.type](message);
  };
  socket.onclose = () => {
    $("connection").textContent = "disconnected"; $("connection").className = "bad";
    setTimeout(connect, 2000);
  };
}

document.addEventListener("DOMContentLoaded", () => {
  overview = makeChart($("overview-chart"), "frames per second, the whole capture", "frames/s");
  rates = makeChart($("rate-chart"), "frames per second in the span", "frames/s");
  signals = makeChart($("signal-chart"), "decoded signals", "value");
  if (overview) dragToZoom(overview, (t) => show([t - (span[1] - span[0]) / 2, t + (span[1] - span[0]) / 2], t));
  for (const chart of [rates, signals]) if (chart) dragToZoom(chart, (t) => show(span, t));
  const around = (factor) => {
    const width = (span[1] - span[0]) * factor;
    show([cursor - width / 2, cursor + width / 2], cursor);
  };
  $("zoom-in").addEventListener("click", () => around(0.5));
  $("zoom-out").addEventListener("click", () => around(2));
  $("pan-left").addEventListener("click", () => { const w = span[1] - span[0]; show([span[0] - w / 2, span[1] - w / 2], cursor - w / 2); });
  $("pan-right").addEventListener("click", () => { const w = span[1] - span[0]; show([span[0] + w / 2, span[1] + w / 2], cursor + w / 2); });
  $("whole").addEventListener("click", () => show([capture.span[0], capture.span[1] + 1e-6], cursor));
  connect();
});
