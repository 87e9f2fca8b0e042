// Helpers shared by the pages of the Tessaret web interface.
"use strict";

const Tessaret = {
  // GET a JSON document of the web service; throws with the server's message on failure.
  async getJson(path) {
    const response = await fetch(path, { cache: "no-store" });
    if (!response.ok) {
      const text = await response.text().catch(() => "");
      throw new Error(text || `${response.status} ${response.statusText}`);
    }
    return response.json();
  },

  showError(message) {
    const box = document.getElementById("error");
    if (!box) return;
    box.textContent = message || "";
    box.hidden = !message;
  },

  pad2(n) {
    return String(n).padStart(2, "0");
  },

  // 3725 -> "1:02:05"; shorter than an hour -> "2:05".
  formatSeconds(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = this.pad2(s % 60);
    return h > 0 ? `${h}:${this.pad2(m)}:${rest}` : `${m}:${rest}`;
  },

  formatTime(date) {
    return `${this.pad2(date.getHours())}:${this.pad2(date.getMinutes())}:${this.pad2(date.getSeconds())}`;
  },

  // The query form the calendar service takes: 2010-5-3.
  queryDate(date) {
    return `${date.getFullYear()}-${date.getMonth() + 1}-${date.getDate()}`;
  },

  isoDate(date) {
    return `${date.getFullYear()}-${this.pad2(date.getMonth() + 1)}-${this.pad2(date.getDate())}`;
  },

  // "05/03/2010 14:00:00" (the calendar's form) as a local date.
  parseUsTime(text) {
    const m = /^(\d+)\/(\d+)\/(\d+) (\d+):(\d+):(\d+)/.exec(text);
    return m ? new Date(+m[3], m[1] - 1, +m[2], +m[4], +m[5], +m[6]) : null;
  },

  // "2010-05-03T14:00:00" (the day list's form) as a local date.
  parseIsoTime(text) {
    const m = /^(\d+)-(\d+)-(\d+)T(\d+):(\d+):(\d+)/.exec(text);
    return m ? new Date(+m[1], m[2] - 1, +m[3], +m[4], +m[5], +m[6]) : null;
  },

  // Monday 00:00 of the week that holds date.
  weekStart(date) {
    const d = new Date(date.getFullYear(), date.getMonth(), date.getDate());
    d.setDate(d.getDate() - ((d.getDay() + 6) % 7));
    return d;
  },

  addDays(date, days) {
    const d = new Date(date.getFullYear(), date.getMonth(), date.getDate());
    d.setDate(d.getDate() + days);
    return d;
  },
};
