// The status page: every slot's state from /ws/status, refreshed every second, with Start
// and Stop for an administrator.
"use strict";

(() => {
  const T = Tessaret;
  const REFRESH_MS = 1000;
  const SILENCE_WARNING = 10;
  const rows = new Map();
  let timer = null;

  function cell(row, className) {
    const td = document.createElement("td");
    td.className = className;
    row.append(td);
    return td;
  }

  function createRow(slot) {
    const row = document.createElement("tr");
    row.dataset.slot = String(slot.ID);
    const name = document.createElement("th");
    name.scope = "row";
    name.className = "name";
    row.append(name);
    const parts = {
      row,
      name,
      source: cell(row, "source"),
      state: cell(row, "state"),
      silence: cell(row, "silence"),
      title: cell(row, "title"),
      level: cell(row, "level"),
      actions: cell(row, "actions"),
    };
    const meter = document.createElement("div");
    meter.className = "meter";
    meter.setAttribute("role", "img");
    parts.bars = ["left", "right"].map(() => {
      const track = document.createElement("div");
      const bar = document.createElement("span");
      track.append(bar);
      meter.append(track);
      return bar;
    });
    parts.meter = meter;
    parts.level.append(meter);
    parts.start = button("Start", "start", slot);
    parts.stop = button("Stop", "stop", slot);
    parts.actions.append(parts.start, " ", parts.stop);
    return parts;
  }

  function button(label, className, slot) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = className;
    b.textContent = label;
    b.addEventListener("click", () => command(slot.ID, label.toUpperCase(), b));
    return b;
  }

  const latest = new Map();  // slot ID -> its last status document

  async function command(id, verb, b) {
    const message = document.getElementById("message");
    const word = verb === "START" ? "Start" : "Stop";
    b.disabled = true;
    try {
      // Commands count slots from 1.
      const body = new URLSearchParams({ command: `SLOT ${id + 1} ${verb}` });
      const response = await fetch("/execute", { method: "POST", body });
      if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
      message.textContent = `${word} sent to slot ${id + 1}.`;
      // The recorder answers every command alike; whether it took effect shows in the state.
      const wanted = verb === "START";
      for (let i = 0; i < 4; i++) {
        await refresh();
        if (latest.get(id)?.Recording === wanted) {
          message.textContent = `Slot ${id + 1} ${wanted ? "started" : "stopped"}.`;
          return;
        }
        await new Promise((resolve) => setTimeout(resolve, 1000));
      }
      message.textContent =
        `Slot ${id + 1} did not ${word.toLowerCase()}. Start and Stop need the administrator's account.`;
    } catch (e) {
      T.showError(`The command failed: ${e.message}`);
    } finally {
      b.disabled = false;
    }
  }

  function percent(peak) {
    // A dB scale from -60 to 0 shows quiet programme as well as loud.
    if (!(peak > 0)) return 0;
    const db = 20 * Math.log10(Math.min(peak, 1));
    return Math.max(0, Math.min(100, ((db + 60) / 60) * 100));
  }

  function update(parts, slot) {
    parts.name.textContent = slot.Name;
    parts.source.textContent = slot.Source || "none";
    parts.state.textContent = slot.Recording ? "Recording" : "Stopped";
    parts.state.classList.toggle("recording", slot.Recording);
    parts.silence.textContent = T.formatSeconds(slot.Silence);
    parts.silence.classList.toggle("long", slot.Recording && slot.Silence >= SILENCE_WARNING);
    parts.title.textContent = slot.CurrentTitle;
    parts.bars[0].style.width = `${percent(slot.PeakLeft)}%`;
    parts.bars[1].style.width = `${percent(slot.PeakRight)}%`;
    const db = (p) => (p > 0 ? `${(20 * Math.log10(p)).toFixed(0)} dB` : "silent");
    parts.meter.setAttribute("aria-label", `Level left ${db(slot.PeakLeft)}, right ${db(slot.PeakRight)}`);
    parts.start.setAttribute("aria-label", `Start ${slot.Name}`);
    parts.stop.setAttribute("aria-label", `Stop ${slot.Name}`);
  }

  async function refresh() {
    try {
      const slots = await T.getJson("/ws/status");
      const body = document.querySelector("#slots tbody");
      const seen = new Set();
      for (const slot of slots) {
        seen.add(slot.ID);
        latest.set(slot.ID, slot);
        let parts = rows.get(slot.ID);
        if (!parts) {
          // Rows are built once and then updated in place, so keyboard focus stays put.
          parts = createRow(slot);
          rows.set(slot.ID, parts);
          body.append(parts.row);
        }
        update(parts, slot);
      }
      for (const [id, parts] of rows)
        if (!seen.has(id)) {
          parts.row.remove();
          rows.delete(id);
        }
      document.getElementById("no-slots").hidden = slots.length > 0;
      T.showError("");
    } catch (e) {
      T.showError(`The recorder does not answer: ${e.message}`);
    }
  }

  async function loop() {
    await refresh();
    timer = setTimeout(loop, REFRESH_MS);
  }

  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      clearTimeout(timer);
    } else {
      clearTimeout(timer);
      loop();
    }
  });
  loop();
})();
