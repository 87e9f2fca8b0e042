// The status page: every slot's state from /ws/status, refreshed every second, in words and
// colours that read from across a room, with Start and Stop for an administrator.
"use strict";

(() => {
  const T = Tessaret;
  const REFRESH_MS = 1000;
  // The words of each state; the row's class (state-<key>) gives its colour.
  const STATES = {
    recording: "Recording",
    silent: "Silent",
    "no-input": "No input",
    "encoder-error": "Encoder error",
    stopped: "Stopped",
    disabled: "Disabled",
  };
  const rows = new Map();
  const latest = new Map();  // slot ID -> its last status document
  let timer = null;

  // Changes only what differs, so that nothing is redrawn (or read out again) without need.
  function setText(element, text) {
    if (element.textContent !== text) element.textContent = text;
  }
  function setAttribute(element, name, value) {
    if (value === null) {
      if (element.hasAttribute(name)) element.removeAttribute(name);
    } else if (element.getAttribute(name) !== value) {
      element.setAttribute(name, value);
    }
  }
  function setHidden(element, hidden) {
    if (element.hidden !== hidden) element.hidden = hidden;
  }

  function cell(row, className) {
    const td = document.createElement("td");
    td.className = className;
    row.append(td);
    return td;
  }

  function line(parent, className) {
    const div = document.createElement("div");
    div.className = className;
    parent.append(div);
    return div;
  }

  function createRow(slot) {
    const row = document.createElement("tr");
    row.dataset.slot = String(slot.ID);
    const head = document.createElement("th");
    head.scope = "row";
    head.className = "slot";
    row.append(head);
    const parts = { row, state: null };
    parts.name = line(head, "name");
    parts.input = line(head, "input");
    const stateCell = cell(row, "state-cell");
    stateCell.dataset.label = "State";
    parts.badge = line(stateCell, "state");
    parts.detail = line(stateCell, "detail");
    parts.alarms = line(stateCell, "alarms");
    parts.silence = cell(row, "silence");
    parts.silence.dataset.label = "Silence";
    const fileCell = cell(row, "file");
    fileCell.dataset.label = "File";
    parts.file = line(fileCell, "file-name");
    parts.elapsed = line(fileCell, "elapsed");
    parts.title = cell(row, "title");
    parts.title.dataset.label = "Title";
    const level = cell(row, "level");
    level.dataset.label = "Level";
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
    level.append(meter);
    parts.actions = cell(row, "actions");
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
        const state = latest.get(id)?.State;
        if (state !== undefined && (state !== "stopped") === wanted) {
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
    const state = STATES[slot.State] ? slot.State : "disabled";
    if (parts.state !== state) {
      if (parts.state) parts.row.classList.remove(`state-${parts.state}`);
      parts.row.classList.add(`state-${state}`);
      parts.state = state;
    }
    setText(parts.name, slot.Name);
    setText(parts.input, slot.InputText);
    parts.input.classList.toggle("failing", slot.InputError);
    setText(parts.badge, STATES[state]);
    // Why the slot is not recording, where the state alone does not say.
    let detail = "";
    if (state === "encoder-error") detail = slot.EncoderError;
    else if (state === "silent") detail = `for ${T.formatSeconds(slot.Silence)}`;
    setText(parts.detail, detail);
    setText(parts.alarms, slot.Alarms.length ? `Alarm: ${slot.Alarms.join(", ")}` : "");
    // Without detection (or without a source) the silence time only counts from the start: not shown.
    const detection = slot.SilenceDetection && state !== "disabled";
    setText(parts.silence, detection ? T.formatSeconds(slot.Silence) : "–");
    setAttribute(parts.silence, "aria-label", detection ? null : "Silence detection off");
    parts.silence.classList.toggle("off", !detection);
    setText(parts.file, slot.File);
    setText(parts.elapsed, slot.File ? T.formatSeconds(slot.FileElapsed) : "");
    setText(parts.title, slot.CurrentTitle);
    const left = `${percent(slot.PeakLeft)}%`;
    const right = `${percent(slot.PeakRight)}%`;
    if (parts.bars[0].style.width !== left) parts.bars[0].style.width = left;
    if (parts.bars[1].style.width !== right) parts.bars[1].style.width = right;
    const db = (p) => (p > 0 ? `${(20 * Math.log10(p)).toFixed(0)} dB` : "silent");
    setAttribute(parts.meter, "aria-label", `Level left ${db(slot.PeakLeft)}, right ${db(slot.PeakRight)}`);
    setAttribute(parts.start, "aria-label", `Start ${slot.Name}`);
    setAttribute(parts.stop, "aria-label", `Stop ${slot.Name}`);
    // A slot without a source has nothing to start or stop.
    setHidden(parts.start, state === "disabled");
    setHidden(parts.stop, state === "disabled");
  }

  function summary(slots) {
    const active = slots.filter((s) => s.State !== "disabled" && s.State !== "stopped");
    const trouble = active.filter((s) => s.State !== "recording");
    const box = document.getElementById("summary");
    let text;
    if (active.length === 0) text = "No slot is recording.";
    else if (trouble.length === 0) text = `All ${active.length} recording slots are fine.`;
    else text = `${trouble.length} of ${active.length} recording slots need attention.`;
    setText(box, text);
    box.classList.toggle("bad", trouble.length > 0);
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
      summary(slots);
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
    clearTimeout(timer);
    if (!document.hidden) loop();
  });
  loop();
})();
