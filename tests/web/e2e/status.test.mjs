// The status page in headless Chromium: each of a slot's six states in its own words and
// colour, the silence only where detection is on, keyboard use, phone width, and rows that are
// updated in place without being redrawn.
//
// By default against web_test_host (WEB_TEST_HOST), whose slots 0 to 5 are in the six states.
// With TESSARET_URL (and TESSARET_ADMIN_USER, TESSARET_ADMIN_PASSWORD) against the real
// program, whose slots must be in the six states as well. SCREENSHOT_DIR, when set, receives
// status-desktop.png and status-phone.png.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, startHost, stopHost } from "./support.mjs";

const external = process.env.TESSARET_URL;
const admin = {
  username: process.env.TESSARET_ADMIN_USER || "admin",
  password: process.env.TESSARET_ADMIN_PASSWORD || "adminpw",
};
const shots = process.env.SCREENSHOT_DIR;
const WAIT = 15000;
const WORDS = {
  recording: "Recording",
  silent: "Silent",
  "no-input": "No input",
  "encoder-error": "Encoder error",
  stopped: "Stopped",
  disabled: "Disabled",
};

let base;
let host;
let browser;

before(async () => {
  if (external) base = external.replace(/\/$/, "");
  else ({ url: base, host } = await startHost());
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  stopHost(host);
});

async function statusPage(viewport) {
  const context = await browser.newContext({ httpCredentials: admin, baseURL: base, viewport });
  const p = await context.newPage();
  p.problems = [];
  p.on("pageerror", (e) => p.problems.push(e.message));
  p.on("console", (m) => m.type() === "error" && p.problems.push(m.text()));
  await p.goto("/status.html");
  return p;
}

async function statusDocument() {
  const auth = "Basic " + Buffer.from(`${admin.username}:${admin.password}`).toString("base64");
  const response = await fetch(`${base}/ws/status`, { headers: { Authorization: auth } });
  assert.equal(response.status, 200);
  return response.json();
}

// The page's rows once every slot shows the state the service gives it.
async function settledRows(p) {
  const slots = await statusDocument();
  await p.waitForFunction(
    (expected) =>
      expected.every(([id, state]) => document.querySelector(`#slots tr[data-slot="${id}"]`)?.classList.contains(`state-${state}`)),
    slots.map((s) => [s.ID, s.State]),
    { timeout: WAIT },
  );
  return slots;
}

test("each state in its own words and colour, silence only with detection on", async () => {
  const p = await statusPage({ width: 1100, height: 800 });
  const slots = await settledRows(p);
  assert.deepEqual([...new Set(slots.map((s) => s.State))].sort(), Object.keys(WORDS).sort(),
    "the slots are in all six states");
  const colours = new Map();
  for (const slot of slots) {
    const row = p.locator(`#slots tr[data-slot="${slot.ID}"]`);
    assert.equal(await row.locator(".state").textContent(), WORDS[slot.State], `slot ${slot.ID}`);
    assert.equal(await row.locator(".name").textContent(), slot.Name);
    // The input line is the window's, red where the input fails.
    assert.equal(await row.locator(".input").textContent(), slot.InputText);
    assert.equal(await row.locator(".input").evaluate((e) => e.classList.contains("failing")), slot.InputError);
    const silence = await row.locator(".silence").textContent();
    if (slot.SilenceDetection && slot.State !== "disabled") assert.match(silence, /^\d+:\d\d(:\d\d)?$/, `slot ${slot.ID}`);
    else assert.equal(silence, "–", `slot ${slot.ID}`);
    if (slot.File) assert.equal(await row.locator(".file-name").textContent(), slot.File);
    if (slot.State === "encoder-error")
      assert.equal(await row.locator(".detail").textContent(), slot.EncoderError);
    if (slot.Alarms.length)
      assert.equal(await row.locator(".alarms").textContent(), `Alarm: ${slot.Alarms.join(", ")}`);
    // Large enough to read from a distance.
    const size = await row.locator(".state").evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    assert.ok(size >= 18, `state text ${size}px`);
    const look = await row.locator(".state").evaluate((e) => {
      const s = getComputedStyle(e);
      return `${s.backgroundColor} ${s.color}`;
    });
    colours.set(slot.State, look);
  }
  // Good news, silence, failure and off each look different; the two failures may share red.
  const groups = [["recording"], ["silent"], ["no-input", "encoder-error"], ["stopped"], ["disabled"]];
  const looks = groups.map((g) => colours.get(g[0]));
  assert.equal(new Set(looks).size, groups.length, looks.join(" | "));
  assert.equal(colours.get("no-input"), colours.get("encoder-error"));
  const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `page ${overflow}px wider than the window`);
  if (shots) await p.screenshot({ path: `${shots}/status-desktop.png`, fullPage: true });
  assert.deepEqual(p.problems, []);
  await p.context().close();
});

test("updates in place: unchanged rows are not redrawn", async () => {
  const p = await statusPage({ width: 1280, height: 800 });
  const slots = await settledRows(p);
  const still = slots.find((s) => s.State === "disabled");
  // Count every change below the row of a slot that does not change, over three refreshes.
  await p.evaluate((id) => {
    window.mutations = 0;
    const row = document.querySelector(`#slots tr[data-slot="${id}"]`);
    window.watchedRow = row;
    new MutationObserver((list) => (window.mutations += list.length)).observe(row, {
      subtree: true, childList: true, characterData: true, attributes: true,
    });
  }, still.ID);
  const before = await p.evaluate(() => performance.getEntriesByType("resource").filter((r) => r.name.endsWith("/ws/status")).length);
  await p.waitForFunction(
    (n) => performance.getEntriesByType("resource").filter((r) => r.name.endsWith("/ws/status")).length >= n + 3,
    before,
    { timeout: WAIT },
  );
  assert.equal(await p.evaluate(() => window.mutations), 0);
  // The same element is still in the table.
  assert.ok(await p.evaluate((id) => document.querySelector(`#slots tr[data-slot="${id}"]`) === window.watchedRow, still.ID));
  await p.context().close();
});

test("keyboard reaches every command and phone width stacks the slots", async () => {
  const p = await statusPage({ width: 390, height: 844 });
  const slots = await settledRows(p);
  // No sideways scrolling at phone width.
  const overflow = await p.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  assert.ok(overflow <= 0, `page ${overflow}px wider than the screen`);
  const first = p.locator(`#slots tr[data-slot="${slots[0].ID}"]`);
  const firstBox = await first.boundingBox();
  const secondBox = await p.locator(`#slots tr[data-slot="${slots[1].ID}"]`).boundingBox();
  assert.ok(secondBox.y >= firstBox.y + firstBox.height, "slots stacked as cards");
  for (const label of ["State", "Silence", "File", "Level"])
    assert.equal(await first.locator(`td[data-label="${label}"]`).count(), 1);
  // Tab from the top reaches each visible Start and Stop in order.
  const expected = [];
  for (const slot of slots)
    if (slot.State !== "disabled") expected.push(`Start ${slot.Name}`, `Stop ${slot.Name}`);
  await p.locator("body").focus();
  const reached = [];
  for (let i = 0; i < expected.length + 6 && reached.length < expected.length; i++) {
    await p.keyboard.press("Tab");
    const label = await p.evaluate(() => document.activeElement?.getAttribute("aria-label"));
    if (label && /^(Start|Stop) /.test(label)) reached.push(label);
  }
  assert.deepEqual(reached, expected);
  if (shots) await p.screenshot({ path: `${shots}/status-phone.png`, fullPage: true });
  assert.deepEqual(p.problems, []);
  await p.context().close();
});
