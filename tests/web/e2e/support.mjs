// What the browser tests share: web_test_host (WEB_TEST_HOST) as a child process, and Debian's
// headless Chromium through playwright-core.
import { spawn } from "node:child_process";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

// Starts web_test_host; resolves with its base URL and the process once it listens. Every
// other line it prints goes to onLine.
export function startHost(onLine = () => {}) {
  return new Promise((resolve, reject) => {
    const program = process.env.WEB_TEST_HOST;
    if (!program) return reject(new Error("WEB_TEST_HOST is not set"));
    const host = spawn(program, [], { stdio: ["pipe", "pipe", "inherit"] });
    const timer = setTimeout(() => reject(new Error("web_test_host did not start within 60 s")), 60000);
    host.on("exit", (code) => reject(new Error(`web_test_host ended with ${code}`)));
    createInterface({ input: host.stdout }).on("line", (line) => {
      const port = /^PORT (\d+)$/.exec(line);
      if (port) {
        clearTimeout(timer);
        resolve({ url: `http://127.0.0.1:${port[1]}`, host });
      } else {
        onLine(line);
      }
    });
  });
}

// Ends web_test_host (closing its standard input ends it as well).
export function stopHost(host) {
  if (!host) return;
  host.removeAllListeners("exit");
  host.stdin.end();
  host.kill("SIGTERM");
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
    ],
    timeout: 60000,
  });
}
