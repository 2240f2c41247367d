// kelpo-view's page: the buses, a section each when there are several, and the banner for
// a bus that has gone (with a gap in the plots from the time it went).
"use strict";

let buses = [];               // each bus's {label, ports, state, since, text, logger}

function busIndex(port) {
  const index = buses.findIndex((b) => b.ports.includes(port) || (b.label && port.startsWith(`${b.label}/`)));
  return index < 0 ? 0 : index;
}

function busSection(index) {
  const bus = buses[index];
  if (!bus || bus.label == null) return $("ports");
  let section = document.querySelector(`#ports > .bus[data-bus="${index}"]`);
  if (!section) {
    section = document.createElement("div");
    section.className = "bus";
    section.dataset.bus = index;
    section.innerHTML = '<h2 class="bus-title"><span class="label"></span> <span class="bus-state"></span></h2>';
    section.querySelector(".label").textContent = bus.label;
    $("ports").appendChild(section);
  }
  return section;
}

function goneText(bus) {
  const what = bus.logger ? `logger ${bus.logger}` : bus.label || "the bus";
  return `${what} gone since ${clock(bus.since).substr(0, 8)}`;
}

function showBuses() {
  const gone = [];
  buses.forEach((bus, index) => {
    const section = busSection(index);
    const state = section.querySelector(".bus-state");
    if (bus.state === "gone") gone.push(goneText(bus));
    if (state) {
      state.textContent = bus.state === "receiving" ? "" : bus.state === "gone" ? goneText(bus) : bus.text;
      state.className = `bus-state ${bus.state === "receiving" ? "" : "error-text"}`;
    }
  });
  const banner = $("banner");
  banner.hidden = gone.length === 0;
  banner.textContent = gone.length ? `${gone.join("; ")}: reopened when it returns` : "";
}

function busChanged(index, bus) {
  const before = buses[index];
  buses[index] = bus;
  if (bus.state === "gone") {
    // the plots break at the time it went
    for (const [id, dataset] of plotted) {
      if (bus.ports.includes(id.split(":")[0])) dataset.data.push({ x: bus.since, y: null });
    }
    if (signalChart) signalChart.update("none");
  } else if (bus.state === "receiving" && before && before.state === "gone") {
    notice(`${(bus.logger ? `logger ${bus.logger}` : bus.label) || "the bus"} back at ${clock(bus.since).substr(0, 8)}`);
  }
  showBuses();
}

