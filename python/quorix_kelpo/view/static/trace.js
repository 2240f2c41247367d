// kelpo-view's page: the trace, live (the newest rows each update brings) or paused (the
// frames the view held at the pause, fetched from it as the trace is scrolled).
"use strict";

const TRACE_ROWS = 500;      // live trace rows kept on the page (a paused trace asks the view for more)
const ROW_HEIGHT = 18;       // px of a trace row (view.css), for scrolling a paused trace
const HISTORY_FETCH = 200;   // rows of a paused trace fetched at a time
const DIRECTIONS = { rx: "Rx", view: "Tx (this view)", tx: "Tx (other)" };

let paused = false, pausedAt = 0, traced = 0, search = "";
let lastTraceTime = null;
let held = { total: 0, offset: 0, rows: [] };   // the paused trace's rows in view
let fetching = false;

function traceCells([time, port, id, extended, remote, dlc, data, direction, delta]) {
  return [clock(time), delta == null ? "" : (delta * 1000).toFixed(3), DIRECTIONS[direction] || direction || "",
          port, idText(id, extended), remote ? `R${dlc}` : dlc, data.replace(/(..)(?!$)/g, "$1 ")];
}

function traceLine(body, cells, className) {
  const row = body.insertRow();
  if (className) row.className = className;
  for (const text of cells) row.insertCell().textContent = text;
  if (search && !row.textContent.toUpperCase().includes(search)) row.hidden = true;
  return row;
}

function applyTrace(trace, fresh) {
  if (paused) {
    $("trace-info").textContent = `paused at frame ${pausedAt}: ${held.total} frames held, ` +
      `${traced - pausedAt} newer not shown`;
    return;
  }
  const scroller = $("trace").parentElement;
  const atEnd = scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 4;
  const body = $("trace").tBodies[0];
  for (const frame of trace) {
    if (frame[8] == null && lastTraceTime !== null) frame[8] = frame[0] - lastTraceTime;
    lastTraceTime = frame[0];
    traceLine(body, traceCells(frame), frame[7] === "rx" ? "" : "sent");
  }
  while (body.rows.length > TRACE_ROWS) body.deleteRow(0);
  $("trace-info").textContent = fresh > trace.length ? `${fresh} frames, the newest ${trace.length} shown` : "";
  if (atEnd) scroller.scrollTop = scroller.scrollHeight;
}

function clearTrace() { $("trace").tBodies[0].innerHTML = ""; lastTraceTime = null; }

function spacer(body, rowsHigh) {
  const row = body.insertRow();
  row.className = "spacer";
  row.style.height = `${rowsHigh * ROW_HEIGHT}px`;
  row.insertCell().colSpan = 7;
}

function showHeld() {
  // a paused trace scrolls over every frame held: rows outside those fetched are spacers
  const body = $("trace").tBodies[0];
  body.innerHTML = "";
  spacer(body, held.offset);
  for (const frame of held.rows) traceLine(body, traceCells(frame), frame[7] === "rx" ? "" : "sent");
  spacer(body, held.total - held.offset - held.rows.length);
  applyTrace([], 0);
}

function fetchHeld(offset) {
  fetching = true;
  request({ type: "trace_history", until: pausedAt, offset, count: HISTORY_FETCH });
}

function scrolledHeld() {
  if (!paused || fetching) return;
  const scroller = $("trace").parentElement;
  const first = Math.floor(scroller.scrollTop / ROW_HEIGHT);
  const shown = Math.ceil(scroller.clientHeight / ROW_HEIGHT);
  if (first < held.offset || first + shown > held.offset + held.rows.length) {
    fetchHeld(Math.max(0, Math.min(first - (HISTORY_FETCH - shown) / 2, held.total - HISTORY_FETCH)) | 0);
  }
}

function setPaused(on) {
  paused = on;
  $("pause").textContent = paused ? "Resume" : "Pause";
  if (paused) {
    pausedAt = traced;
    held = { total: 0, offset: 0, rows: [] };
    fetchHeld(null);
  } else {
    request({ type: "trace_resume" });
    clearTrace();
    $("trace-info").textContent = "";
  }
}

function applySearch() {
  search = $("trace-search").value.trim().toUpperCase();
  for (const row of $("trace").tBodies[0].rows) {
    if (row.className !== "spacer") row.hidden = !!search && !row.textContent.toUpperCase().includes(search);
  }
}

