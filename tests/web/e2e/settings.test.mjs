// The slot settings page in headless Chromium against the real program (started by
// test_web_setup_e2e, which sets what follows): TESSARET_URL, the administrator's and the
// reader's credentials, the slot recording from the sound card (TESSARET_CARD_SLOT, device key
// TESSARET_DEVICE_KEY) and the stream slot (TESSARET_STREAM_SLOT, address TESSARET_STREAM_URL).
// TESSARET_SCREENSHOT names the file for a picture of the form.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const env = process.env;
const base = (env.TESSARET_URL || "").replace(/\/$/, "");
const admin = { username: env.TESSARET_ADMIN_USER, password: env.TESSARET_ADMIN_PASSWORD };
const reader = { username: env.TESSARET_READER_USER, password: env.TESSARET_READER_PASSWORD };
const WAIT = 15000;

let browser;

before(async () => {
  assert.ok(base, "TESSARET_URL is not set (this script runs against the real program)");
  browser = await chromium.launch({
    executablePath: env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
  });
});

after(async () => {
  await browser?.close();
});

async function open(credentials, slot) {
  const context = await browser.newContext({ httpCredentials: credentials, viewport: { width: 1000, height: 1400 } });
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(e.message));
  await page.goto(`${base}/settings.html#slot=${slot}`);
  await page.locator("#settings").waitFor({ state: "visible", timeout: WAIT });
  return { context, page, problems };
}

test("the form shows each slot as stored and takes a change as the dialog would", async () => {
  const { context, page, problems } = await open(admin, env.TESSARET_STREAM_SLOT);
  try {
    assert.equal(await page.locator("#source-stream").isChecked(), true);
    assert.equal(await page.inputValue("#StreamURL"), env.TESSARET_STREAM_URL);

    await page.selectOption("#slot", env.TESSARET_CARD_SLOT);
    await page.waitForFunction((key) => document.getElementById("Device").value === key,
      env.TESSARET_DEVICE_KEY, { timeout: WAIT });
    assert.equal(await page.locator("#source-soundcard").isChecked(), true);
    const kinds = await page.locator("#Device option").allTextContents();
    assert.ok(kinds.some((k) => k.endsWith("(PulseAudio)")), kinds.join(" | "));

    // A refusal names the field, stores nothing and leaves the cursor there.
    await page.fill("#Folder", "recordings");
    await page.click("#save");
    await page.locator("#message.failed").waitFor({ timeout: WAIT });
    assert.match(await page.textContent("#message"), /^Folder/);
    assert.equal(await page.evaluate(() => document.activeElement.id), "Folder");
    await page.click("#reset");

    // The format's bit rates and the space estimate come from the recorder as the form changes.
    await page.selectOption("#Format", "ogg");
    await page.fill("#Bitrate", "128");
    await page.check("#CleanupDaysEnabled");
    await page.fill("#CleanupDays", "30");
    // 128 kbit/s for 30 days; the form opened with 365 days.
    await page.waitForFunction(() => document.getElementById("space-estimate").textContent === "days (~39 GB)",
      null, { timeout: WAIT });
    assert.ok((await page.locator("#bitrates option").count()) > 5);
    await page.click("#reset");

    await page.fill("#Name", "Studio A");
    await page.click("#save");
    await page.waitForFunction(() => /^Saved: Name\./.test(document.getElementById("message").textContent),
      null, { timeout: WAIT });
    await page.waitForFunction(() => document.getElementById("slot").selectedOptions[0].textContent.endsWith("Studio A"),
      null, { timeout: WAIT });
    if (env.TESSARET_SCREENSHOT) await page.screenshot({ path: env.TESSARET_SCREENSHOT, fullPage: true });
    assert.deepEqual(problems, []);
  } finally {
    await context.close();
  }
});

test("a reader sees the settings and cannot send them", async () => {
  const { context, page } = await open(reader, env.TESSARET_CARD_SLOT);
  try {
    assert.equal(await page.locator("#readonly-note").isVisible(), true);
    assert.equal(await page.locator("#save").isDisabled(), true);
    assert.equal(await page.locator("#Name").isDisabled(), true);
    assert.equal(await page.inputValue("#Name"), "Studio A");
  } finally {
    await context.close();
  }
});
