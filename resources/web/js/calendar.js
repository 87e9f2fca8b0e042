// The recordings page: slot picker, week calendar, day list, clips and player.
"use strict";

(() => {
  const T = Tessaret;
  const DAY_NAMES = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"];
  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const $ = (id) => document.getElementById(id);

  const state = { slot: null, names: new Map(), week: T.weekStart(new Date()), day: null, playing: null, loadSerial: 0 };

  function readHash() {
    // #slot=0&week=2010-05-03&day=2010-05-04 keeps a view bookmarkable and survives reloads.
    const p = new URLSearchParams(location.hash.slice(1));
    const parseDay = (s) => {
      const m = /^(\d+)-(\d+)-(\d+)$/.exec(s || "");
      return m ? new Date(+m[1], m[2] - 1, +m[3]) : null;
    };
    return { slot: p.get("slot"), week: parseDay(p.get("week")), day: parseDay(p.get("day")) };
  }

  function writeHash() {
    const p = new URLSearchParams();
    if (state.slot !== null) p.set("slot", state.slot);
    p.set("week", T.isoDate(state.week));
    if (state.day) p.set("day", T.isoDate(state.day));
    history.replaceState(null, "", "#" + p.toString());
  }

  async function loadSlots() {
    const slots = await T.getJson("/ws/slots");
    const select = $("slot");
    select.replaceChildren();
    for (const slot of slots) {
      state.names.set(String(slot.ID), slot.Name);
      const option = document.createElement("option");
      option.value = String(slot.ID);
      option.textContent = slot.Name + (slot.Recording ? " (recording)" : "");
      select.append(option);
    }
    if (!slots.length) {
      const option = document.createElement("option");
      option.textContent = "No slots";
      option.disabled = true;
      select.append(option);
      state.slot = null;
      return;
    }
    const wanted = slots.find((s) => String(s.ID) === String(state.slot));
    state.slot = String(wanted ? wanted.ID : slots[0].ID);
    select.value = state.slot;
  }

  function buildGrid() {
    const hours = $("cal-hours");
    hours.replaceChildren();
    for (let h = 0; h < 24; h++) {
      const cell = document.createElement("div");
      cell.textContent = `${T.pad2(h)}:00`;
      hours.append(cell);
    }
  }

  function renderWeek() {
    const heads = $("cal-heads");
    const days = $("cal-days");
    heads.replaceChildren();
    days.replaceChildren();
    const today = T.isoDate(new Date());
    for (let i = 0; i < 7; i++) {
      const date = T.addDays(state.week, i);
      const head = document.createElement("button");
      head.type = "button";
      head.dataset.date = T.isoDate(date);
      head.textContent = `${DAY_NAMES[i]} ${date.getDate()} ${MONTHS[date.getMonth()]}`;
      head.setAttribute("aria-label", `Recordings of ${head.textContent} ${date.getFullYear()}`);
      if (head.dataset.date === today) head.classList.add("today");
      if (state.day && T.isoDate(state.day) === head.dataset.date) head.classList.add("selected");
      head.addEventListener("click", () => openDay(date));
      heads.append(head);
      const column = document.createElement("div");
      column.className = "cal-day";
      column.dataset.date = head.dataset.date;
      days.append(column);
    }
    const end = T.addDays(state.week, 6);
    $("week-label").textContent =
      `${state.week.getDate()} ${MONTHS[state.week.getMonth()]} – ${end.getDate()} ${MONTHS[end.getMonth()]} ${end.getFullYear()}`;
  }

  // Places one recording on the day columns it covers (a file may run past midnight).
  function placeEvent(event, start, end) {
    const columns = document.querySelectorAll(".cal-day");
    for (let i = 0; i < 7; i++) {
      const dayStart = T.addDays(state.week, i);
      const dayEnd = T.addDays(state.week, i + 1);
      const from = Math.max(start, dayStart);
      const to = Math.min(Math.max(end, start + 60000), dayEnd);
      if (from >= dayEnd || to <= dayStart) continue;
      const button = document.createElement("button");
      button.type = "button";
      button.className = "cal-event";
      button.dataset.id = String(event.id);
      button.style.top = `${((from - dayStart) / 864e5) * 100}%`;
      button.style.height = `${((to - from) / 864e5) * 100}%`;
      const label = `${T.formatTime(start)} – ${T.formatTime(end)}`;
      button.textContent = label;
      button.title = `${event.title}: ${label}`;
      button.setAttribute("aria-label", `Play ${event.title}, ${start.toDateString()} ${label}`);
      if (state.playing === event.id) button.classList.add("playing");
      button.addEventListener("click", () => play(event.id, start, (end - start) / 1000));
      columns[i].append(button);
    }
  }

  async function loadWeek() {
    renderWeek();
    writeHash();
    if (state.slot === null) return;
    const serial = ++state.loadSerial;
    const start = T.queryDate(state.week);
    const end = T.queryDate(T.addDays(state.week, 7));
    try {
      const events = await T.getJson(`/ws/slot/${state.slot}/weekcalendarevents?start=${start}&end=${end}`);
      if (serial !== state.loadSerial) return;  // a newer week is already on screen
      for (const event of events) {
        const from = T.parseUsTime(event.start);
        const to = T.parseUsTime(event.end);
        if (from && to) placeEvent(event, from, to);
      }
      T.showError("");
    } catch (e) {
      T.showError(`Could not load the recordings: ${e.message}`);
    }
  }

  async function openDay(date) {
    state.day = date;
    writeHash();
    for (const head of document.querySelectorAll(".cal-heads button"))
      head.classList.toggle("selected", head.dataset.date === T.isoDate(date));
    const panel = $("day-panel");
    panel.hidden = false;
    $("day-title").textContent = `Recordings of ${date.toDateString()}`;
    const body = document.querySelector("#daylist tbody");
    body.replaceChildren();
    $("day-empty").hidden = true;
    if (state.slot === null) return;
    try {
      const path = `/ws/slot/${state.slot}/list/${date.getFullYear()}/${date.getMonth() + 1}/${date.getDate()}`;
      const items = await T.getJson(path);
      items.sort((a, b) => (a.Time < b.Time ? -1 : a.Time > b.Time ? 1 : a.ID - b.ID));
      for (const item of items) body.append(dayRow(item));
      $("day-empty").hidden = items.length > 0;
      T.showError("");
    } catch (e) {
      T.showError(`Could not load the day list: ${e.message}`);
    }
  }

  function dayRow(item) {
    const start = T.parseIsoTime(item.Time);
    const row = document.createElement("tr");
    row.dataset.id = String(item.ID);
    if (state.playing === item.ID) row.classList.add("playing");
    const time = document.createElement("td");
    time.textContent = start ? T.formatTime(start) : item.Time;
    const length = document.createElement("td");
    length.textContent = item.Duration === null ? "unknown" : T.formatSeconds(item.Duration);
    const actions = document.createElement("td");
    actions.className = "actions";
    const playButton = document.createElement("button");
    playButton.type = "button";
    playButton.className = "play";
    playButton.textContent = "Play";
    playButton.setAttribute("aria-label", `Play the recording of ${time.textContent}`);
    playButton.addEventListener("click", () => play(item.ID, start, item.Duration));
    const clipButton = document.createElement("button");
    clipButton.type = "button";
    clipButton.className = "clip-from";
    clipButton.textContent = "Clip";
    clipButton.setAttribute("aria-label", `Make a clip from the recording of ${time.textContent}`);
    clipButton.addEventListener("click", () => fillClip(start, item.Duration));
    const download = document.createElement("a");
    download.className = "button download";
    download.href = fileUrl(item.ID);
    download.setAttribute("download", "");
    download.textContent = "Download";
    download.setAttribute("aria-label", `Download the recording of ${time.textContent}`);
    actions.append(playButton, " ", clipButton, " ", download);
    row.append(time, length, actions);
    return row;
  }

  function fileUrl(id) {
    return `/ws/slot/${state.slot}/getfile/${id}`;
  }

  // The clip form, filled with a recording's start and end; the times stay editable to the second.
  function fillClip(start, seconds) {
    if (!start) return;
    const end = new Date(start.getTime() + Math.max(1, Math.round(seconds || 3600)) * 1000);
    $("clip-from").value = clipTime(start);
    $("clip-to").value = clipTime(end);
    $("clip-form").hidden = false;
    updateClip();
    $("clip-from").focus();
  }

  function clipTime(date) {
    return `${T.isoDate(date)}T${T.formatTime(date)}`;
  }

  // A field's time as the service takes it (browsers leave ":00" seconds out of the value).
  function fieldTime(input) {
    const m = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2})(:\d{2})?/.exec(input.value || "");
    return m ? m[1] + (m[2] || ":00") : "";
  }

  // The clip's address (or its cue sheet's), or an error text for the fields as they are.
  function clipRequest(kind) {
    const from = fieldTime($("clip-from"));
    const to = fieldTime($("clip-to"));
    if (!from || !to) return { error: "Give the start and the end of the clip." };
    const seconds = (T.parseIsoTime(to) - T.parseIsoTime(from)) / 1000;
    if (seconds <= 0) return { error: "The end must come after the start." };
    if (seconds > 86400) return { error: "A clip may span at most 24 hours." };
    return { url: `/ws/slot/${state.slot}/${kind}?from=${from}&to=${to}`, from, to, seconds };
  }

  function updateClip() {
    const r = clipRequest("clip");
    for (const id of ["clip-download", "clip-cue"]) {
      const link = $(id);
      link.href = r.url ? clipRequest(id === "clip-cue" ? "clip.cue" : "clip").url : "#";
      link.setAttribute("aria-disabled", r.url ? "false" : "true");
    }
    $("clip-cue").hidden = true;
    showClipInfo(r.error || "", Boolean(r.error));
  }

  function showClipInfo(text, isError) {
    const info = $("clip-info");
    info.textContent = text;
    info.classList.toggle("error-text", isError);
  }

  // Asks the service for the clip and stops at its headers: the reason when it has none, what
  // is missing when it has gaps. The address of a clip that can be made, else null.
  async function checkClip() {
    const r = clipRequest("clip");
    if (r.error) {
      showClipInfo(r.error, true);
      return null;
    }
    const abort = new AbortController();
    try {
      const response = await fetch(r.url, { signal: abort.signal, cache: "no-store" });
      if (!response.ok) {
        showClipInfo(await response.text(), true);
        return null;
      }
      const seconds = Number(response.headers.get("X-Clip-Seconds"));
      const missing = response.headers.get("X-Clip-Missing");
      abort.abort();
      let text = `${T.formatSeconds(seconds)} of audio from ${r.from.replace("T", " ")} to ${r.to.replace("T", " ")}.`;
      if (missing)
        text += ` No recordings for ${missing.replaceAll("T", " ").replaceAll(".000", "").replaceAll("/", " to ")}.`;
      showClipInfo(text, false);
      $("clip-cue").hidden = response.headers.get("X-Clip-Cue") !== "yes";
      return { ...r, seconds };
    } catch (e) {
      if (e.name !== "AbortError") showClipInfo(`The clip could not be made: ${e.message}`, true);
      return null;
    }
  }

  async function playClip(event) {
    event.preventDefault();
    const clip = await checkClip();
    if (!clip) return;
    state.playing = null;
    for (const el of document.querySelectorAll(".cal-event, #daylist tr")) el.classList.remove("playing");
    $("player-panel").hidden = false;
    const name = state.names.get(String(state.slot)) || "";
    $("player-info").textContent = `${name}: clip ${clip.from.replace("T", " ")} to ${clip.to.replace("T", " ")}`;
    const player = $("player");
    player.dataset.id = "clip";
    player.src = clip.url;
    $("download").href = clip.url;
    player.play().catch(() => {
      // Autoplay may be refused; the controls stay usable.
    });
  }

  async function downloadClip(event) {
    event.preventDefault();
    const clip = await checkClip();
    if (clip) location.assign(clip.url);
  }

  function play(id, start, seconds) {
    state.playing = id;
    for (const el of document.querySelectorAll(".cal-event, #daylist tr"))
      el.classList.toggle("playing", el.dataset.id === String(id));
    const panel = $("player-panel");
    panel.hidden = false;
    const name = state.names.get(String(state.slot)) || "";
    const when = start ? `${start.toDateString()} ${T.formatTime(start)}` : "";
    const length = seconds === null || seconds === undefined ? "" : ` (${T.formatSeconds(seconds)})`;
    $("player-info").textContent = `${name}: ${when}${length}`;
    const player = $("player");
    player.dataset.id = String(id);
    player.src = fileUrl(id);
    $("download").href = fileUrl(id);
    player.play().catch(() => {
      // Autoplay may be refused; the controls stay usable.
    });
    player.focus();
  }

  function moveWeek(days) {
    state.week = days === 0 ? T.weekStart(new Date()) : T.addDays(state.week, days);
    loadWeek();
  }

  async function start() {
    const fromHash = readHash();
    state.slot = fromHash.slot;
    if (fromHash.week) state.week = T.weekStart(fromHash.week);
    buildGrid();
    try {
      await loadSlots();
    } catch (e) {
      T.showError(`Could not load the slots: ${e.message}`);
    }
    $("slot").addEventListener("change", () => {
      state.slot = $("slot").value;
      loadWeek();
      if (state.day) openDay(state.day);
    });
    $("prev-week").addEventListener("click", () => moveWeek(-7));
    $("next-week").addEventListener("click", () => moveWeek(7));
    $("this-week").addEventListener("click", () => moveWeek(0));
    $("clip-form").addEventListener("submit", playClip);
    $("clip-from").addEventListener("input", updateClip);
    $("clip-to").addEventListener("input", updateClip);
    $("clip-download").addEventListener("click", downloadClip);
    $("player").addEventListener("error", () => {
      if ($("player").getAttribute("src")) T.showError("The recording could not be played.");
    });
    // Scroll to the morning so that a working day is in view.
    document.querySelector(".calendar-wrap").scrollTop = 7 * 38;
    await loadWeek();
    if (fromHash.day) openDay(fromHash.day);
  }

  start();
})();
