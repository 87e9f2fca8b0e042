// The slot settings page: the settings dialog of the desktop window as a form. The recorder
// owns every rule (lists, estimate, checks); this page shows what it says and sends the form.
"use strict";

(() => {
  const T = Tessaret;
  const $ = (id) => document.getElementById(id);
  const form = $("settings");
  const SWITCHES = ["16bit", "FlatFilenames", "NoAutoRotate", "CueSheet", "CleanupDaysEnabled", "CleanupSpaceEnabled"];
  const TEXTS = ["Name", "NominalLevel", "RecordDelay", "StreamURL", "Samplerate", "Folder", "Bitrate",
    "EncoderOptions", "EncoderFilename", "CleanupDays", "CleanupSpace"];
  const state = { slot: null, doc: null, devicesLoaded: false, estimateTimer: null, bitrateSerial: 0 };

  function option(value, text) {
    const o = document.createElement("option");
    o.value = value;
    o.textContent = text;
    return o;
  }

  function fillList(list, items) {
    list.replaceChildren(...items.map((item) => option(item, item)));
  }

  async function loadSlots() {
    const slots = await T.getJson("/ws/slots");
    const select = $("slot");
    select.replaceChildren(...slots.map((s) => option(String(s.ID), `${s.ID + 1}: ${s.Name}`)));
    if (!slots.length) {
      select.append(option("", "No slots"));
      return false;
    }
    const wanted = new URLSearchParams(location.hash.slice(1)).get("slot");
    state.slot = slots.some((s) => String(s.ID) === wanted) ? wanted : String(slots[0].ID);
    select.value = state.slot;
    return true;
  }

  async function loadDevices() {
    const devices = await T.getJson("/ws/devices");
    const select = $("Device");
    select.replaceChildren(option("", devices.length ? "(no device chosen)" : "(no capture devices found)"));
    for (const d of devices) select.append(option(d.Key, `${d.Name} (${d.Kind})`));
    state.devicesLoaded = true;
  }

  function setSource(value) {
    for (const radio of form.elements.Source) radio.checked = radio.value === value;
  }

  function showBitrates(list) {
    $("bitrate-unit").textContent = list.Unit;
    const message = $("format-message");
    message.textContent = list.Message;
    message.hidden = !list.Message;
    // As the dialog: the box keeps the rate it shows; only the offered list changes.
    fillList($("bitrates"), list.Items);
  }

  function fill(doc) {
    const s = doc.Settings;
    const select = (id, choices) => {
      $(id).replaceChildren(...choices.map((c) => option(c.Value, c.Caption)));
      $(id).value = s[id];
    };
    select("Format", doc.Formats);
    select("Mode", doc.Modes);
    fillList($("samplerates"), doc.Samplerates);
    for (const [name, range] of Object.entries(doc.Ranges)) {
      $(name).min = range.Min;
      $(name).max = range.Max;
    }
    for (const name of TEXTS) $(name).value = s[name];
    for (const name of SWITCHES) $(name).checked = s[name] === "on";
    $("Device").value = s.Device;
    setSource(s.Source);
    const missing = $("device-missing");
    missing.hidden = !doc.StoredDevice || doc.StoredDevice === s.Device;
    missing.textContent = missing.hidden ? "" :
      `The stored device ${doc.StoredDevice} is not on this machine now; saving leaves the slot without a device.`;
    showBitrates(doc.Bitrates);
    $("space-estimate").textContent = doc.SpaceEstimate;
    const editable = doc.Editable;
    for (const element of form.elements) if (element.id !== "EncoderFilename") element.disabled = !editable;
    $("readonly-note").hidden = editable;
    form.hidden = false;
  }

  async function loadSettings() {
    const doc = await T.getJson(`/ws/slot/${state.slot}/settings`);
    state.doc = doc;
    fill(doc);
    history.replaceState(null, "", `#slot=${state.slot}`);
  }

  async function refreshBitrates() {
    const serial = ++state.bitrateSerial;
    const query = new URLSearchParams({ format: $("Format").value, mode: $("Mode").value });
    try {
      const list = await T.getJson(`/ws/slot/${state.slot}/bitrates?${query}`);
      if (serial === state.bitrateSerial) showBitrates(list);
    } catch (e) {
      T.showError(`The bit rates could not be read: ${e.message}`);
    }
    refreshEstimate();
  }

  function refreshEstimate() {
    clearTimeout(state.estimateTimer);
    state.estimateTimer = setTimeout(async () => {
      const query = new URLSearchParams({ bitrate: $("Bitrate").value, format: $("Format").value, days: $("CleanupDays").value });
      try {
        const response = await fetch(`/ws/spaceestimate?${query}`, { cache: "no-store" });
        if (response.ok) $("space-estimate").textContent = await response.text();
      } catch {
        // The estimate is a hint; the next keystroke asks again.
      }
    }, 150);
  }

  function fields() {
    const body = new URLSearchParams();
    for (const name of TEXTS) body.set(name, $(name).value);
    for (const name of SWITCHES) body.set(name, $(name).checked ? "on" : "off");
    const source = [...form.elements.Source].find((r) => r.checked);
    body.set("Source", source ? source.value : "None");
    body.set("Device", $("Device").value);
    body.set("Format", $("Format").value);
    body.set("Mode", $("Mode").value);
    return body;
  }

  function say(text, failed) {
    const message = $("message");
    message.textContent = text;
    message.classList.toggle("failed", failed);
  }

  async function save(event) {
    event.preventDefault();
    const button = $("save");
    button.disabled = true;
    say("Saving...", false);
    try {
      const response = await fetch(`/ws/slot/${state.slot}/settings`, { method: "POST", body: fields() });
      const text = await response.text();
      if (!response.ok) {
        say(text || `${response.status} ${response.statusText}`, true);
        // The recorder names the field it refused first.
        const name = /^(\w+)/.exec(text)?.[1];
        if (name && $(name) && !$(name).disabled) $(name).focus();
        return;
      }
      const result = JSON.parse(text);
      const what = result.Changed.length ? `Saved: ${result.Changed.join(", ")}.` : "Nothing changed.";
      const effect = result.InputChanged ? " The input was opened anew." : "";
      const file = result.EncoderChanged ? " A new file was started." : "";
      const error = result.Error ? ` The slot reports: ${result.Error}` : "";
      say(`${what}${effect}${file}${error}`, Boolean(result.Error));
      $("slot-state").textContent = result.Recording ? "Recording" : "Not recording";
      await loadSlots();
      await loadSettings();
    } catch (e) {
      say(`Saving failed: ${e.message}`, true);
    } finally {
      button.disabled = !state.doc?.Editable;
    }
  }

  async function start() {
    try {
      if (!(await loadSlots())) return;
      await loadDevices();
      await loadSettings();
      T.showError("");
    } catch (e) {
      T.showError(`The recorder does not answer: ${e.message}`);
    }
  }

  // The dialog's links between controls: a device chosen selects the sound card, an address
  // typed selects the stream.
  $("Device").addEventListener("change", () => setSource("Soundcard"));
  $("StreamURL").addEventListener("input", () => setSource("Stream"));
  $("Format").addEventListener("change", refreshBitrates);
  $("Mode").addEventListener("change", () => {
    if ($("Format").value.startsWith("wma")) refreshBitrates();
  });
  $("Bitrate").addEventListener("input", refreshEstimate);
  $("CleanupDays").addEventListener("input", refreshEstimate);
  $("slot").addEventListener("change", async () => {
    state.slot = $("slot").value;
    say("", false);
    try {
      await loadSettings();
    } catch (e) {
      T.showError(`The settings could not be read: ${e.message}`);
    }
  });
  $("reset").addEventListener("click", () => {
    if (state.doc) fill(state.doc);
    say("", false);
  });
  form.addEventListener("submit", save);
  start();
})();
