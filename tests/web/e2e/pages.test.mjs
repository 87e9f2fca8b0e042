// The web pages in headless Chromium (Debian's /usr/bin/chromium driven by playwright-core).
//
// By default the script starts web_test_host (path in WEB_TEST_HOST), a real HTTPServer over a
// test host with a recorded slot. To run the same tests against the real program, set
// TESSARET_URL (for example http://127.0.0.1:5252), TESSARET_ADMIN_USER and
// TESSARET_ADMIN_PASSWORD, and optionally TESSARET_SLOT (default 0): that slot must be
// recording and have recordings in the current week.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, startHost, stopHost } from "./support.mjs";

const external = process.env.TESSARET_URL;
const admin = {
  username: process.env.TESSARET_ADMIN_USER || "admin",
  password: process.env.TESSARET_ADMIN_PASSWORD || "adminpw",
};
const slot = process.env.TESSARET_SLOT || "0";
const WAIT = 15000;

let base;
let host;
let posted = [];
let browser;

before(async () => {
  if (external) {
    base = external.replace(/\/$/, "");
  } else {
    ({ url: base, host } = await startHost((line) => {
      const message = /^POSTED (\S+) (-?\d+)$/.exec(line);
      if (message) posted.push([message[1], Number(message[2])]);
    }));
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  stopHost(host);
});

async function page(credentials = admin) {
  const context = await browser.newContext({ httpCredentials: credentials, baseURL: base });
  const p = await context.newPage();
  const problems = [];
  p.on("pageerror", (e) => problems.push(e.message));
  p.on("console", (m) => m.type() === "error" && problems.push(m.text()));
  p.problems = problems;
  return p;
}

// Today's finished recordings of the slot, longest first, as the day list reports them.
async function finishedToday() {
  const today = new Date();
  const auth = "Basic " + Buffer.from(`${admin.username}:${admin.password}`).toString("base64");
  const listing = await fetch(
    `${base}/ws/slot/${slot}/list/${today.getFullYear()}/${today.getMonth() + 1}/${today.getDate()}`,
    { headers: { Authorization: auth } },
  ).then((r) => r.json());
  const finished = listing.filter((item) => item.Duration !== null).sort((a, b) => b.Duration - a.Duration);
  assert.ok(finished.length > 0, "no finished recording today");
  return finished;
}

test("pages need credentials", async () => {
  if (external) return;  // the real program's anonymous level is its own
  const response = await fetch(`${base}/index.html`);
  assert.equal(response.status, 401);
  assert.equal(response.headers.get("www-authenticate"), 'Basic realm="Vorlisk Tessaret"');
});

test("the calendar shows the recordings, the day list opens and the player seeks", async () => {
  const p = await page();
  await p.goto(`/index.html#slot=${slot}`);
  await p.waitForSelector("#slot option", { state: "attached", timeout: WAIT });
  assert.equal(await p.$eval("#slot", (s) => s.value), slot);
  // The week calendar: at least the two recordings of today.
  await p.waitForFunction(() => document.querySelectorAll(".cal-event").length >= 2, null, { timeout: WAIT });
  // The longest finished recording of today, as the day list reports it (the real program's
  // first file of a run may be only seconds long).
  const finished = await finishedToday();
  const id = String(finished[0].ID);
  const event = p.locator(`.cal-event[data-id="${id}"]`).first();
  await event.waitFor({ timeout: WAIT });

  // The day list of the day that holds it, reached by keyboard.
  const date = await event.evaluate((e) => e.parentElement.dataset.date);
  await p.focus(`.cal-heads button[data-date="${date}"]`);
  await p.keyboard.press("Enter");
  await p.waitForSelector(`#daylist tbody tr[data-id="${id}"]`, { timeout: WAIT });
  assert.ok((await p.locator("#daylist tbody tr").count()) >= 1);
  const download = await p.locator(`#daylist tr[data-id="${id}"] a.download`).getAttribute("href");
  assert.equal(download, `/ws/slot/${slot}/getfile/${id}`);

  // Play it, then seek into it: the browser fetches the part it needs with a byte range.
  const ranges = [];
  p.on("request", (r) => r.url().includes("/getfile/") && ranges.push(r.headers()["range"] || ""));
  await p.click(`#daylist tr[data-id="${id}"] button.play`);
  await p.waitForFunction(
    () => {
      const a = document.getElementById("player");
      return a.readyState >= 1 && a.duration > 20;
    },
    null,
    { timeout: WAIT },
  );
  // 30 s in, or 60 % in for a shorter recording (the real program's first file of a run).
  const target = await p.$eval("#player", (a) => Math.min(30, a.duration * 0.6));
  const seeked = await p.evaluate(
    (to) =>
      new Promise((resolve, reject) => {
        const a = document.getElementById("player");
        const t = setTimeout(() => reject(new Error("no seeked event")), 10000);
        a.addEventListener("seeked", () => { clearTimeout(t); resolve(a.currentTime); }, { once: true });
        a.currentTime = to;
      }),
    target,
  );
  assert.ok(Math.abs(seeked - target) < 1.5, `seeked to ${seeked}, asked for ${target}`);
  assert.equal(await p.$eval("#player", (a) => a.error), null);
  assert.ok(ranges.some((r) => r.startsWith("bytes=")), `ranges asked: ${ranges.join(", ")}`);
  assert.equal(await p.getAttribute("#download", "href"), `/ws/slot/${slot}/getfile/${id}`);

  // The download link answers with the file as an attachment.
  const response = await p.request.get(download);
  assert.equal(response.status(), 200);
  assert.match(response.headers()["content-disposition"], /^attachment; filename=".+"$/);
  assert.ok((await response.body()).length > 1000);
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("a clip made from the day list plays and downloads", async () => {
  const p = await page();
  const today = new Date();
  const iso = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  const finished = await finishedToday();
  const id = String(finished[0].ID);
  await p.goto(`/index.html#slot=${slot}&day=${iso(today)}`);
  const row = p.locator(`#daylist tr[data-id="${id}"]`);
  await row.waitFor({ timeout: WAIT });

  // The row's Clip fills the form with the recording's times; they are edited to the second.
  await row.locator("button.clip-from").focus();
  await p.keyboard.press("Enter");
  const from = await p.inputValue("#clip-from");
  assert.match(from, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2})?$/);
  assert.equal(from.slice(0, 16), finished[0].Time.slice(0, 16));
  const seconds = Math.min(20, Math.floor(finished[0].Duration) - 2);
  const start = new Date(finished[0].Time);
  const end = new Date(start.getTime() + (seconds + 1) * 1000);
  const text = (d) => `${iso(d)}T${d.toTimeString().slice(0, 8)}`;
  await p.fill("#clip-from", text(new Date(start.getTime() + 1000)));
  await p.fill("#clip-to", text(end));
  await p.focus("#clip-to");
  await p.keyboard.press("Enter");  // submits: plays the clip
  await p.waitForFunction(
    (s) => {
      const a = document.getElementById("player");
      return a.getAttribute("src")?.includes("/clip?") && a.readyState >= 1 && Math.abs(a.duration - s) < 0.1;
    },
    seconds,
    { timeout: WAIT },
  );
  assert.equal(await p.$eval("#player", (a) => a.error), null);
  assert.match(await p.textContent("#clip-info"), /0:\d\d of audio from/);

  // One click downloads the same clip as an attachment.
  const [download] = await Promise.all([p.waitForEvent("download", { timeout: WAIT }), p.click("#clip-download")]);
  assert.match(download.suggestedFilename(), / to \d\d-\d\d-\d\d\.(mp3|mp2|ogg)$/);
  const path = await download.path();
  const { statSync } = await import("node:fs");
  assert.ok(statSync(path).size > 10000, "the clip's bytes");

  assert.deepEqual(p.problems, []);

  // What cannot be a clip is said so beside the form.
  await p.fill("#clip-to", text(start));
  assert.equal(await p.textContent("#clip-info"), "The end must come after the start.");
  const night = new Date(today.getFullYear(), today.getMonth(), today.getDate(), 3, 0, 0);
  await p.fill("#clip-from", text(night));
  await p.fill("#clip-to", text(new Date(night.getTime() + 60000)));
  await p.click("#clip-play");
  if (!external) {
    await p.waitForSelector('#clip-info:has-text("No recordings of")', { timeout: WAIT });
    assert.deepEqual(p.problems, ["Failed to load resource: the server responded with a status of 404 (Not Found)"]);
  }
  await p.context().close();
});

test("the status page shows the slot and an administrator's Stop stops it", async () => {
  const p = await page();
  await p.goto("/status.html");
  const row = p.locator(`#slots tr[data-slot="${slot}"]`);
  await row.waitFor({ timeout: WAIT });
  const name = (await row.locator(".name").textContent()).trim();
  assert.ok(name.length > 0);
  await p.waitForFunction(
    (s) => document.querySelector(`#slots tr[data-slot="${s}"] .state`)?.textContent === "Recording",
    slot,
    { timeout: WAIT },
  );
  if (!external) {
    assert.equal(await row.locator(".name").textContent(), "Studio");
    assert.equal(await row.locator(".input").textContent(), "Line 1");
    const stream = p.locator('#slots tr[data-slot="1"]');
    assert.equal(await stream.locator(".title").textContent(), "Artist – Title");
    assert.equal(await stream.locator(".state").textContent(), "Stopped");
    // Silent since 42 s before the host started: m:ss counting up from there.
    const [minutes, seconds] = (await stream.locator(".silence").textContent()).split(":").map(Number);
    assert.ok(minutes * 60 + seconds >= 42, "silence shown");
    const width = await row.locator(".meter span").first().evaluate((e) => parseFloat(e.style.width));
    assert.ok(width > 50 && width < 100, `level bar at ${width}%`);
  }

  await row.locator("button.stop").click();
  await p.waitForFunction(
    (s) => document.querySelector(`#slots tr[data-slot="${s}"] .state`)?.textContent === "Stopped",
    slot,
    { timeout: WAIT },
  );
  if (!external) assert.deepEqual(posted.at(-1), ["0x402", Number(slot)]);
  await p.waitForSelector(`#message:has-text("Slot ${Number(slot) + 1} stopped.")`, { timeout: WAIT });

  // Start again by keyboard, which also leaves the recorder as it was.
  await row.locator("button.start").focus();
  await p.keyboard.press("Enter");
  await p.waitForFunction(
    (s) => document.querySelector(`#slots tr[data-slot="${s}"] .state`)?.textContent === "Recording",
    slot,
    { timeout: WAIT },
  );
  if (!external) assert.deepEqual(posted.at(-1), ["0x401", Number(slot)]);
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("a read-only user's Stop changes nothing", async () => {
  if (external) return;  // needs the test host's read-only account
  const p = await page({ username: "reader", password: "readpw" });
  await p.goto("/status.html");
  const row = p.locator('#slots tr[data-slot="0"]');
  await row.waitFor({ timeout: WAIT });
  const before = posted.length;
  await row.locator("button.stop").click();
  await p.waitForSelector("#message:has-text('did not stop')", { timeout: WAIT });
  assert.equal(await row.locator(".state").textContent(), "Recording");
  assert.equal(posted.length, before);
  await p.context().close();
});
